// The one managed application state. Every part sits behind its own lock and
// is touched only for short in-memory work (and the saves of its own file).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/async_lock.hpp"
#include "app/installs.hpp"
#include "app/jobs.hpp"
#include "app/locked.hpp"
#include "app/phone.hpp"
#include "app/readings.hpp"
#include "app/sightings.hpp"
#include "app/wake.hpp"
#include "app/wireless.hpp"
#include "platform/mdns.hpp"
#include "tandril/util/storage.hpp"
#include "vz/async.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct PhoneNumber {
  uint32_t id = 0;
  std::string number;
  bool operator==(const PhoneNumber&) const = default;
};

struct SignInStatus {
  std::string state = "signedOut";  // signedOut, signingIn, needsCode, signedIn, failed
  std::optional<std::string> email;
  std::optional<std::string> message;
  std::vector<PhoneNumber> phoneNumbers;
  bool codeSentBySms = false;
  bool operator==(const SignInStatus&) const = default;
};

struct OpeningRequest {
  std::string appId;
  std::string name;
  std::chrono::steady_clock::time_point arrivedAt;
};

struct LanStatus {
  bool started = false;
  std::optional<uint16_t> port;
  std::optional<std::string> error;
  // Ends serving on purpose (at exit); set while the server listens.
  std::function<void()> stop;
};

// One nonce of a signed LAN request: when it was accepted (monotonic), the
// time the request was signed with, and the phone that signed it.
struct LanNonce {
  std::chrono::steady_clock::time_point at;
  int64_t signed_at = 0;
  std::string device;
};
struct LanNonceCache {
  // By nonce.
  std::map<std::string, LanNonce> nonces;
  // By phone: the latest signed time among its nonces that were let go while
  // still inside the time window; its requests signed at or before it are
  // taken for replays.
  std::map<std::string, int64_t> floors;
};

struct PendingLink {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::string state = "idle";
};

struct WaitingInstall {
  std::string appName;
  std::string deviceName;
  std::optional<std::string> wifiName;
  vz::UtcTime since{};
};

struct UpdaterStatus {
  std::string state = "idle";
  std::string message;
  std::optional<vz::UtcTime> lastCheckedAt;
  std::optional<std::string> lastDone;
  std::optional<std::string> problem;
  std::optional<std::string> renewalProblem;
  // The reason sentence inside renewalProblem, kept apart from the app's
  // name so that its problem code is found whatever the name holds.
  std::optional<std::string> renewalReason;
  std::vector<WaitingInstall> waiting;
};

struct AccountApp {
  std::string id;
  std::string name;
  std::string bundleId;
  bool built = false;
  std::optional<std::string> updatedAt;
};

// One app of the account on one phone as the service sees it; the library's
// updates list shows its first five fields.
struct RemoteInstall {
  std::string appId;
  std::string appName;
  std::string bundleId;
  std::string udid;
  bool updateAvailable = false;
  std::optional<std::string> buildId;
  std::optional<std::string> latestBuildId;
  std::optional<vz::UtcTime> expiresAt;
};

struct LibraryInstall {
  std::string appId;
  std::string appName;
  std::string bundleId;
  std::string udid;
  vz::UtcTime startedAt{};
  std::optional<std::string> failed;
};

struct LibraryState {
  std::optional<std::vector<AccountApp>> apps;
  std::vector<RemoteInstall> updates;
  std::optional<LibraryInstall> making;
};

struct VeltoAppNote {
  std::chrono::steady_clock::time_point at;
  uint8_t state = 0;
};

struct AppleSession;
struct PromptLine;

// Where the Apple sign-in reaches its peers. The built-in anisette servers
// are a setting of the build; tests point every address at loopback fakes.
struct AppleConfig {
  std::vector<std::string> anisette_servers = builtin_anisette_servers();
  std::string grandslam_base = "https://gsa.apple.com";
  std::string two_factor_base = "https://gsa.apple.com";
  std::string developer_services_base = "https://developerservices2.apple.com";
  // Further trust anchors (PEM) of the Apple-side clients: only code sets
  // them, for a test CA.
  std::vector<std::string> extra_trust_anchors;
  // Where the anisette state of a server (by its keychain service name) and
  // the signing key are kept; the keychain when empty.
  std::function<std::unique_ptr<tandril::util::storage::Storage>(const std::string& service)> storage;

  static std::vector<std::string> builtin_anisette_servers();
};

struct AppState {
  AppState(std::filesystem::path dir, vz::Executor ex)
      : data_dir(std::move(dir)), executor(ex), updater_wake(ex), doctor_wake(ex), presence_wake(ex) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Reads installs.json and wireless.json from the data folder. Never fails:
  // a missing file gives an empty part, a damaged one is kept aside first,
  // one that cannot be read gives an empty part and is never saved over.
  static std::shared_ptr<AppState> load(const std::filesystem::path& data_dir, vz::Executor ex);

  const std::filesystem::path data_dir;
  // The shared async run time on which tasks, jobs and servers run.
  const vz::Executor executor;

  Locked<SignInStatus> sign_in_state;
  Locked<JobTable> job_table;
  Locked<std::vector<InstallRecord>> install_records;
  Locked<Wireless> wireless_list;
  // Why installs.json or wireless.json could not be read at start, if so:
  // that file is left as it is and not saved over in this run. Set by load
  // before the state is shared, never changed afterwards.
  std::optional<std::string> installs_unreadable;
  std::optional<std::string> wireless_unreadable;
  Locked<std::set<std::string>> once_keys;
  Locked<std::optional<OpeningRequest>> opening_request;
  Locked<std::optional<std::string>> local_api_status;
  Locked<LanNonceCache> lan_nonces;
  Locked<LanStatus> lan_status;
  Locked<PendingLink> pending_link;
  Locked<UpdaterStatus> updater_status;
  Locked<LibraryState> library_state;
  Locked<std::map<std::string, VeltoAppNote>> velto_app_notes;
  WakeSignal updater_wake;
  WakeSignal doctor_wake;
  // Ends the presence heartbeat's wait (sign-in, link, phones, jobs changed).
  WakeSignal presence_wake;

  // The Apple session slot: at most one signed-in session, touched only by
  // the holder of its lock, who may wait on Apple while holding it.
  AsyncLock apple_session_lock{executor};
  // Lets one install pipeline run at a time, waiting jobs in arrival order.
  AsyncLock install_lock{executor};
  std::shared_ptr<AppleSession> apple_session;
  // The answer channel of the code prompt that waits, if any.
  Locked<std::shared_ptr<PromptLine>> pending_prompt;
  AppleConfig apple;

  // The doctor's readings and schedule (the doctor only ever tries install_lock).
  DoctorState doctor;

  // Hooks the later subsystems fill in at start-up.
  // The install task of a job (the install pipeline).
  std::function<void(std::shared_ptr<AppState>, std::string, InstallRequest)> run_install_job;
  // Starts the LAN server once per run (after the service's own app was installed).
  std::function<void(AppState&)> ensure_lan_server;
  // What an install tells the doctor: a change to a phone's reading (made on
  // a new reading when none is kept), the Apple team kind (none keeps the
  // kept one) with the App ID figures, and a phone just installed to.
  std::function<void(AppState&, const std::string& udid, const std::function<void(PhoneReading&)>& change)>
      doctor_update_phone;
  std::function<void(AppState&, std::optional<TeamKind> kind, const AppIdQuota& quota)> doctor_note_apple;
  std::function<void(AppState&, const std::string& udid)> doctor_mark_recent;
  // Starts the Wi-Fi phone browse when it is not running yet.
  std::function<void(AppState&)> start_wifi_browse;
  // Empties the doctor's reading of the Apple account (at sign-out).
  std::function<void()> clear_apple_reading;
  // The saved Apple ID password for an e-mail, from the keychain: the
  // password, nothing when none is saved, or the error of a keychain that
  // cannot tell (a locked keyring).
  std::function<vz::Result<std::optional<std::string>>(const std::string&)> load_saved_password;

  // The phone list: its short-lived cache, the lock that lets one read run
  // at a time, when the read in flight began (on the phone clock), and the
  // Developer Mode maps (RESTARTING_PHONES is locked before REVEAL_REQUESTS
  // when both are held).
  Locked<std::optional<PhoneCacheEntry>> phone_cache;
  AsyncLock phone_refresh{executor};
  Locked<std::optional<std::chrono::steady_clock::time_point>> phone_read_since;
  Locked<std::map<std::string, RevealRequest>> reveal_requests;
  Locked<std::map<std::string, RestartingPhone>> restarting_phones;

  // The shared multicast-DNS daemon (created on first use by
  // shared_mdns_daemon; none when it could not start), the Wi-Fi browse's
  // sightings, whether the browse runs, and what its cache keeps first.
  std::once_flag mdns_once;
  std::shared_ptr<vz::platform::mdns::Daemon> mdns_daemon;
  std::shared_ptr<WifiSightings> wifi_sightings = std::make_shared<WifiSightings>();
  std::mutex wifi_browse_mu;
  bool wifi_browse_started = false;
  // The marks of the phones whose pairing records were read, by udid
  // (locked after wifi_browse_mu when both are held).
  Locked<std::map<std::string, PairedPhoneMarks>> paired_phone_marks;
};

SignInStatus sign_in_status(AppState& state);
void set_sign_in_status(AppState& state, SignInStatus status);
std::optional<std::string> apple_id_email(AppState& state);
// Why apple_id_email gives nothing when only the keychain is to blame: no
// Apple ID signed in, one remembered, and its saved password in a keyring
// that is locked or not running. Where the user acts, this sentence asks to
// unlock or start the keyring, not to sign in.
std::optional<std::string> apple_id_kept_away(AppState& state);
bool note_once(AppState& state, const std::string& key);
void set_api_status(AppState& state, std::optional<std::string> failure);
// The one multicast-DNS responder and browser of the process; none for the
// whole run when it could not start.
std::shared_ptr<vz::platform::mdns::Daemon> shared_mdns_daemon(AppState& state);
void note_velto_app(AppState& state, const std::string& udid, uint8_t app_state);
std::optional<std::pair<std::chrono::steady_clock::duration, uint8_t>> velto_app_status(
    AppState& state, const std::string& udid);

}  // namespace velto_zozevadir_lib
