// Keeping the user's apps on the phones without the user's help: the
// service's update records, the install of one account app from its device
// build with the report to the service, and the updater loop that carries out
// install requests, installs updates and renews apps before they run out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/installs.hpp"
#include "app/jobs.hpp"
#include "app/phone.hpp"
#include "app/service/velto.hpp"
#include "app/state.hpp"
#include "vz/async.hpp"
#include "vz/http_client.hpp"
#include "vz/result.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

inline constexpr std::string_view kUpdaterTarget = "velto_zozevadir_lib::updater";

// ---- the service's update records ---------------------------------------------

struct RemoteRequest {
  std::string appId;
  std::string appName;
  std::string udid;
  std::string bundleId;
  std::string requestedAt;
};

struct Updates {
  std::optional<uint64_t> pollSeconds;
  std::vector<RemoteInstall> installs;
  std::vector<RemoteRequest> requests;
};

struct AccountApps {
  std::vector<AccountApp> apps;
};

enum class RecordError { Unreadable };

// The whole answer or a reading error ("missing field `udid`", "duplicate
// field `appId`", ...): one bad element makes the whole answer unreadable.
vz::Result<Updates> parse_updates(std::string_view body);
vz::Result<AccountApps> parse_account_apps(std::string_view body);

// ---- the clock of the updater -------------------------------------------------

// Wall time for the keys and the waiting list, the monotonic time for the
// job waits, and the sleep of both; tests put a clock of their own here.
struct UpdaterClock {
  std::function<vz::UtcTime()> utc_now;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<vz::Task<void>(std::chrono::steady_clock::duration)> sleep;
  static UpdaterClock real();
};

// ---- device-build install and report ------------------------------------------

// The job poll's interval, and how long a job may run once it has left the
// install queue before the wait gives up: above the sum of the pipeline's
// step deadlines with both sign-in attempts and the copy's second try.
inline constexpr std::chrono::seconds kJobPoll{2};
inline constexpr std::chrono::seconds kJobRunLimit{7200};

// The app id under which the service names its own iPhone app.
inline constexpr std::string_view kVeltoAppId = "velto-app";
inline constexpr std::string_view kInstallTookTooLong =
    "The install took too long, so unlock your iPhone and try again.";

// The app id for the device-build path: A-Z, a-z, 0-9 and - . _ ~ stay,
// every other byte becomes "%XX".
std::string percent_encode_segment(std::string_view text);
// The sentence of a failed device-build request.
std::string device_build_failure(const vz::Error& e);

// Waits until the job has ended and answers its copy. It gives up (nothing)
// only when the job has run for kJobRunLimit after it left the install
// queue; waiting in the queue behind other installs never counts.
vz::Task<std::optional<InstallJob>> wait_for_job(std::shared_ptr<AppState> state, std::string job_id,
                                                 UpdaterClock clock);

// After a wait gave up: waits for the job's real end in the background and,
// when it ends done, reports the install (the job's expiresAt filled in).
void report_when_done(std::shared_ptr<AppState> state, std::shared_ptr<vz::http::Client> client,
                      std::string token, std::string job_id, InstallReport report, UpdaterClock clock);

// Installs one app of the account from its device build, waits for the job
// and reports the install; success or one user sentence (the error's message).
vz::Task<vz::Status> install_account_app(std::string token, std::string app_id, std::string app_name,
                                                      std::string udid, std::string bundle_id,
                                                      std::shared_ptr<AppState> state,
                                                      std::shared_ptr<vz::http::Client> client,
                                                      UpdaterClock clock = UpdaterClock::real());

// ---- the updater loop ---------------------------------------------------------

inline constexpr std::string_view kVeltoUnreachable =
    "Velto can't be reached right now, so updates wait until it can.";
inline constexpr std::string_view kSignedOutOfApple =
    "Velto Zozevadir on your computer is signed out of your Apple ID, so open it and sign in.";
inline constexpr std::string_view kNotOnSameWifi =
    "Your iPhone wasn't on the same Wi-Fi as your computer, so try again when it is.";
inline constexpr std::string_view kNoRecordOfApp =
    "Zozevadir has no record of this app on your iPhone, so install it from Velto again.";
inline constexpr std::string_view kRenewalTookTooLong =
    "The renewal took too long, so unlock your iPhone and press Reinstall in Velto Zozevadir.";

// How long an attempted action is held back, how early a renewal is due, and
// when a failed renewal warns that the app stops opening.
inline constexpr std::chrono::seconds kSeenFor{1800};
inline constexpr std::chrono::seconds kRenewBefore{172800};
inline constexpr std::chrono::seconds kWarnBefore{86400};
inline constexpr std::chrono::seconds kFirstWait{20};

struct InstallView {
  std::string bundleId;
  std::string udid;
  std::string appName;
  vz::UtcTime expiresAt{};
  bool ipaExists = false;
};

struct UpdaterAction {
  enum Kind { Update, Refresh, Request } kind = Update;
  std::string appId;  // empty for Refresh
  std::string appName;
  std::string udid;
  std::string bundleId;
  std::string key;
};

using SeenKeys = std::map<std::string, vz::UtcTime>;

// What the task keeps between cycles, in memory only.
struct UpdaterMemory {
  std::optional<uint64_t> pollSeconds;
  uint32_t failures = 0;
  SeenKeys seen_keys;
  std::set<std::string> warned_keys;
  std::map<std::string, vz::UtcTime> waiting_since;
};

// The seams of the loop: the clock, the notifier, the phone list and the
// Wi-Fi reach (current_phones and find_phone_on_wifi in the program).
struct UpdaterEnv {
  UpdaterClock clock = UpdaterClock::real();
  std::function<void(const std::string&)> notify;
  std::function<vz::Task<std::vector<Phone>>(AppState&)> phones;
  std::function<vz::Task<vz::Result<Phone>>(std::string, AppState&)> reach;
  static UpdaterEnv real(std::function<void(const std::string&)> notify);
};

std::string request_key_text(const RemoteRequest& r);
std::string update_key(const RemoteInstall& i);
std::string refresh_key(std::string_view bundle_id, std::string_view udid);
// Whether `seen` holds the key with a time less than kSeenFor before `now`.
bool is_seen(const SeenKeys& seen, const std::string& key, vz::UtcTime now);
// Builds the request's key; true when it is new (not seen).
bool request_key(const SeenKeys& seen, vz::UtcTime now, const RemoteRequest& r);

std::vector<InstallView> install_views(const std::vector<InstallRecord>& records);
std::vector<UpdaterAction> plan_updater_actions(const std::vector<std::string>& phones,
                                                const std::vector<InstallView>& views,
                                                const std::vector<RemoteInstall>& installs,
                                                const std::vector<RemoteRequest>& requests, const SeenKeys& seen,
                                                vz::UtcTime now, bool auto_update, bool has_apple_id);

// The wait after a cycle: the base interval (pollSeconds held to 30 .. 3,600,
// 60 without one) doubled per failure up to 900 s, never below the base.
std::chrono::seconds updater_wait(std::optional<uint64_t> poll_seconds, uint32_t failures);

std::string renewal_problem_text(std::string_view app_name, std::string_view reason);
std::string unlinked_problem();
void set_unlinked_problem(AppState& state);
// "Renewed {} on your iPhone for another 7 days" for a week's profile; the
// days the renewed profile really lasts otherwise.
std::string renewal_done_text(std::string_view app_name, std::optional<vz::UtcTime> expires_at, vz::UtcTime now);

// One cycle; false when the updates call failed (Unavailable or Refused).
vz::Task<bool> updater_poll(std::shared_ptr<AppState> state, std::shared_ptr<vz::http::Client> client,
                            UpdaterEnv env, UpdaterMemory& memory);
// The loop for the life of the process; it ends only when the HTTP client
// cannot be built.
vz::Task<void> updater_task(std::shared_ptr<AppState> state, UpdaterEnv env);
// The same with the program's clock, phone list and Wi-Fi reach, and
// `notify_user` showing the notifications.
vz::Task<void> updater_task(std::shared_ptr<AppState> state, std::function<void(const std::string&)> notify_user);

}  // namespace velto_zozevadir_lib
