// The JSON forms of the state's parts that the window's snapshot, the local
// API's status answer and the presence heartbeat share: the phones with their
// apps, the Apple account, the phones set up for Wi-Fi, and the install jobs.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "app/installs.hpp"
#include "app/jobs.hpp"
#include "app/phone.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

// The two clocks a snapshot reads, taken once per snapshot.
struct SnapshotClock {
  vz::UtcTime utc;
  std::chrono::steady_clock::time_point mono;
  static SnapshotClock now();
};

// Each listed phone with its apps as the page's `devices` shows it.
vz::Json snapshot_devices(AppState& state, const std::vector<Phone>& phones,
                          const std::vector<InstallRecord>& records, vz::UtcTime now);
// The Apple account: sign-in state, team, App ID quota, certificate verdict.
vz::Json snapshot_apple(AppState& state, const SignInStatus& sign_in);
// The phones with Wi-Fi connections on, as {name, udid} objects.
vz::Json snapshot_paired(const Wireless& w);
// The phones of wireless.json that `setUpDevices` names (then those of the
// install records): the window's snapshot takes only those stamped set up,
// since a phone has its Wi-Fi connections on right after Trust, long before
// it is ready for installs; the status answer keeps naming those too.
enum class SetUpFrom { SetUpTime, SetUpTimeOrWifi };
vz::Json snapshot_set_up(const Wireless& w, const std::vector<InstallRecord>& records, SetUpFrom from);

// A job in full, and in the short form of the current job.
vz::Json job_json(const InstallJob& job);
vz::Json short_job_json(const InstallJob& job);
// The five latest jobs by start time, latest first.
std::vector<InstallJob> latest_jobs(std::vector<InstallJob> jobs);
// The running job started last, else the job finished last within 600 s.
std::optional<InstallJob> current_job(const std::vector<InstallJob>& jobs, vz::UtcTime now);
// The sign-in status as the page's `signIn`.
vz::Json sign_in_json(const SignInStatus& s);

}  // namespace velto_zozevadir_lib
