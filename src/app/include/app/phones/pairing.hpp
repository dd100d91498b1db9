// Pairing and Trust: makes a phone on the cable trust this computer and keeps
// the pairing record in the multiplexer. Every failure is one user sentence
// (a UserError).
#pragma once

#include <optional>
#include <string>

#include "app/phone.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

struct AppState;

// Checks the existing record and asks Trust when the phone refuses it (at
// most two deletions per run). With a job id it reports in the job's message.
// Runs for the same phone wait for each other.
vz::Task<vz::Status> pair_and_trust(AppState& state, std::string udid, std::optional<std::string> job_id);

// The install job's Trust step (200 s for a cable phone; a Wi-Fi phone is
// decided from its record).
vz::Task<vz::Status> ensure_trusted(AppState& state, std::string job_id, Phone phone);

// Body of the `pair_device` command (argument `udid`).
vz::Task<vz::Status> pair_device(AppState& state, std::string udid);

// Deletes the multiplexer's record of the phone; failures are only logged.
vz::Task<void> delete_stale_pair_record(std::string udid);

}  // namespace velto_zozevadir_lib
