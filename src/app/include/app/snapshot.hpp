// The state snapshot: everything the window's page shows, built fresh from
// the managed state on every `get_state` call. Keys of every object are in
// ascending byte order (the JSON objects are ordered maps).
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "app/commands.hpp"
#include "app/jobs.hpp"
#include "app/phone_cache.hpp"
#include "app/state.hpp"
#include "app/window.hpp"
#include "vz/async.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

inline constexpr uint16_t kLocalApiPort = 47821;

// The two clocks a snapshot reads, taken once per snapshot.
struct SnapshotClock {
  vz::UtcTime utc;
  std::chrono::steady_clock::time_point mono;
  static SnapshotClock now();
};

// The command: opens the doctor's watch window while the window "main" is
// visible, then answers the snapshot. Never fails once the state exists.
vz::Task<CommandResult> get_state(AppHandle app);

// The phone list (from the phone-list cache), then the snapshot.
vz::Task<vz::Json> state_snapshot(AppState& state);
// The snapshot from a phone list that was already read.
vz::Json build_snapshot(AppState& state, const PhoneList& phones, const SnapshotClock& now);

// Pieces of the snapshot that the local API's status answer shares.
vz::Json snapshot_devices(AppState& state, const std::vector<Phone>& phones,
                          const std::vector<InstallRecord>& records, vz::UtcTime now);
vz::Json snapshot_restarting(AppState& state, const std::vector<Phone>& phones);
vz::Json snapshot_apple(AppState& state, const SignInStatus& sign_in);
vz::Json snapshot_paired(const Wireless& w);
// The phones of wireless.json that `setUpDevices` names (then those of the
// install records): the window's snapshot takes only those stamped set up,
// since a phone has its Wi-Fi connections on right after Trust, long before
// it is ready for installs; the status answer keeps naming those too.
enum class SetUpFrom { SetUpTime, SetUpTimeOrWifi };
vz::Json snapshot_set_up(const Wireless& w, const std::vector<InstallRecord>& records, SetUpFrom from);

// Parts of the snapshot, for tests.
vz::Json job_json(const InstallJob& job);
vz::Json short_job_json(const InstallJob& job);
// The five latest jobs by start time, latest first.
std::vector<InstallJob> latest_jobs(std::vector<InstallJob> jobs);
// The running job started last, else the job finished last within 600 s.
std::optional<InstallJob> current_job(const std::vector<InstallJob>& jobs, vz::UtcTime now);

}  // namespace velto_zozevadir_lib
