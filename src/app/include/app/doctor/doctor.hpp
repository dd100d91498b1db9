// The doctor: what it last learned about each phone, the Apple account and
// this computer, the watch window that decides how busy it is, the one
// problem line, and the background loop with its checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.hpp"
#include "app/locked.hpp"
#include "app/phone.hpp"
#include "app/phones/network.hpp"
#include "app/phones/phone_facts.hpp"
#include "app/readings.hpp"
#include "vz/async.hpp"
#include "vz/json.hpp"
#include "vz/result.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct AppState;
struct InstallRecord;
class PhoneProvider;

inline constexpr std::string_view kDoctorTarget = "velto_zozevadir_lib::doctor";

// ---- Problem line ----

// The one thing that is wrong right now, or none.
std::optional<Problem> current_problem(AppState& state);

// ---- iPhone checks ----

// The time of a crash report of `executable` named `file_name`, or none.
std::optional<vz::UtcTime> parse_crash_name(std::string_view executable, std::string_view file_name);
// The lifetime in days of a profile of one of the service's apps, or none.
std::optional<int64_t> velto_profile_days(const ProfileSummary& profile);

struct AppLookup {
  std::vector<std::string> looked_up;
  std::vector<InstalledApp> found;
};
// Looks up the apps the companion follows on the phone (at most 20).
vz::Task<vz::Result<AppLookup>> lookup_velto_apps(AppState& state, const PhoneProvider& provider,
                                                  std::string udid, std::vector<ProfileSummary> profiles);
// The full check: storage, profiles, apps and (when asked) crash reports.
vz::Task<vz::Result<PhoneReading>> check_iphone(AppState& state, Phone phone, bool read_crashes);
// The light check: only the service's apps.
vz::Task<vz::Result<PhoneReading>> apps_only_check(AppState& state, Phone phone);

// A check failure's text: the phone error's own text, else the message.
std::string check_failure_text(const vz::Error& e);

// How one phone check ended: a reading, a failure text, or out of time.
struct CheckOutcome {
  std::optional<PhoneReading> reading;
  std::string failure;
  bool timed_out = false;
};
// Stores the reading, brings the phone's install records' absentAt in line
// with it and logs the apps that left; true when the round changed.
bool handle_check_result(AppState& state, const std::string& udid, CheckOutcome outcome);

// ---- Apple account reading ----

// Reads the developer team (at most every 600 s, only when the session is
// free and signed in); true when the stored reading changed.
vz::Task<bool> read_apple_account(AppState& state);

// ---- Loop and computer checks ----

// Where the computer checks reach: the Apple probe is the developer
// services' host, the service probe its /api/health, then TCP connections.
struct ProbeTargets {
  std::string apple_url;
  std::string velto_url;
  std::vector<std::pair<std::string, uint16_t>> tcp;  // host, port
};
ProbeTargets probe_targets(AppState& state);
// Internet, Apple and the service, through the 30-second cache.
vz::Task<ComputerCheck> check_connectivity(ProbeTargets targets);
// Tests: forget the cached check.
void forget_connectivity_for_tests();

// One round of the loop (everything after the wait).
vz::Task<void> doctor_round(AppState& state);
// The loop: waits 3 s (or a wake-up), then runs a round; never returns.
vz::Task<void> doctor_task(std::shared_ptr<AppState> state);

}  // namespace velto_zozevadir_lib
