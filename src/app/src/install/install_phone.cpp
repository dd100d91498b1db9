// The installing phase: the copy of the signed app over AFC (with one more
// try that may finish over the Wi-Fi), the install through the installation
// proxy, the check that the phone lists the app, and the two optional steps
// on the same connection (signer trust, Wi-Fi connections).
#include <boost/asio/bind_cancellation_slot.hpp>

#include "app/host.hpp"
#include "app/install/install.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/pairing.hpp"
#include "app/phones/wifi_enable.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "ostrel/services/afc.hpp"
#include "ostrel/services/amfi.hpp"
#include "ostrel/services/heartbeat.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "vz/fs.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace afc = ostrel::services::afc;
namespace ip = ostrel::services::installation_proxy;
// Log target for the app list lookups in check_on_phone; the copy, the retry and the optional
// steps log under kInstallTarget.
constexpr std::string_view kPhoneTarget = "velto_zozevadir_lib::phone";

// A plain function, so the client lives in the coroutine's own frame.
// It holds its cancellation signal too, which must outlive the slot it feeds.
vz::Task<void> beat(std::shared_ptr<ostrel::HeartbeatClient> client,
                    std::shared_ptr<boost::asio::cancellation_signal> signal) {
  (void)co_await ostrel::services::heartbeat::heartbeat_loop(*client);
}

// The phone's heartbeat for one try: answered on its own task until the
// guard goes away.
class Heartbeat {
 public:
  // Not copyable, because two guards sharing one signal would let the first destructor end the
  // heartbeat of the other.
  Heartbeat() = default;
  Heartbeat(const Heartbeat&) = delete;
  ~Heartbeat() { stop(); }
  // A failed connect is not reported: the try goes on without a heartbeat and signal_ stays empty.
  // Call stop before starting again. A second start overwrites signal_, and the earlier task could
  // then no longer be cancelled through this guard.
  vz::Task<void> start(const ostrel::OstrelProvider& provider) {
    auto client = co_await ostrel::HeartbeatClient::connect(provider);
    if (!client) co_return;
    signal_ = std::make_shared<boost::asio::cancellation_signal>();
    auto holder = std::make_shared<ostrel::HeartbeatClient>(std::move(*client));
    // The task owns both the client and the signal, so it may outlive this guard and still unwind
    // on valid objects after stop has run.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, beat(std::move(holder), signal_),
                          boost::asio::bind_cancellation_slot(signal_->slot(), boost::asio::detached));
  }
  // Can be called more than once: the first call emits and drops the signal, later ones find it
  // empty. The retry calls it by hand and the destructor calls it again on every way out.
  void stop() {
    if (signal_) signal_->emit(boost::asio::cancellation_type::terminal);
    signal_.reset();
  }

 private:
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

// One full try: clear the staging folder, upload the app, then ask the installation proxy to
// install from there. The first step that fails ends the try with its own error, which
// copy_install_check uses to decide on a repeat. The provider comes by reference and must stay
// alive until the task ends.
vz::Task<vz::Status> copy_once(AppState& state, std::string job_id, const PhoneProvider& provider,
                               std::filesystem::path app_dir) {
  VZ_CO_TRY(afc::AfcClient client, co_await afc::AfcClient::connect(provider));
  std::filesystem::path dir = app_dir;
  // A path ending in a slash has no filename. For "out/Demo.app/" the parent path is
  // "out/Demo.app", so the staging folder still gets the name Demo.app.
  if (!dir.has_filename()) dir = dir.parent_path();
  std::string staging = std::string(afc::kStagingDir) + "/" + dir.filename().string();
  // An unknown total leaves the progress where it is during the copy.
  auto size = afc::tree_size(dir);
  uint64_t total = size ? *size : 0;
  // Clears what an earlier, broken copy may have left, so old files do not mix with the new ones.
  // Nothing to delete is the normal case, so ObjectNotFound passes; any other error ends the try.
  auto removed = co_await client.remove_path_and_contents(staging);
  if (!removed && afc::afc_error_of(removed.error()) != afc::AfcError::ObjectNotFound) co_return removed.error();
  uint64_t sent = 0;
  // Named, not temporaries in the awaited expressions (which this compiler
  // may destroy twice).
  AppState* s = &state;
  // Both callbacks hold the job id by value and the state by pointer, so the state must outlive
  // the whole copy.
  const afc::UploadProgress on_copy = [s, job_id](double f) { copy_progress(*s, job_id, f); };
  const std::function<void(uint64_t)> on_install = [s, job_id](uint64_t p) {
    set_job_progress(*s, job_id, static_cast<float>(ip::install_job_progress(p)));
  };
  VZ_CO_TRY_STATUS(co_await afc::upload_directory_tree(client, dir, staging, total, sent, on_copy));
  // Opened only once the upload is complete, so the connection does not sit idle during a long
  // copy.
  VZ_CO_TRY(ostrel::InstallationProxyClient proxy, co_await ostrel::InstallationProxyClient::connect(provider));
  co_return co_await proxy.install(staging, on_install);
}

// Asks the phone up to twice whether it lists the app. A list that cannot be opened is not passed
// on as an error: it gives the same default AppPresence that the caller falls back to when the
// check times out.
vz::Task<vz::Result<AppPresence>> check_on_phone(const PhoneProvider& provider, std::string id) {
  auto proxy = co_await ostrel::InstallationProxyClient::connect(provider);
  if (!proxy) {
    vz::log::warn(kPhoneTarget, "could not open the iPhone's app list: {}", proxy.error().message());
    co_return AppPresence{};
  }
  AppPresence out;
  // An app that is found ends the loop at once. Otherwise the second answer replaces the first:
  // Missing followed by a failed lookup ends as the default value, not as Missing.
  for (int i = 0; i < 2; ++i) {
    if (i > 0) co_await vz::sleep_for(phone_clock::scaled(std::chrono::seconds(2)));
    std::vector<std::string> ids;
    ids.push_back(id);
    auto found = co_await lookup_installed_apps(*proxy, std::move(ids));
    if (!found) {
      vz::log::warn(kPhoneTarget, "could not look the app up on the iPhone: {}", found.error().message());
      out = AppPresence{};
    } else if (found->empty()) {
      out = AppPresence{AppPresence::Missing, std::nullopt};
    } else {
      out = AppPresence{AppPresence::OnPhone, found->front().version};
      break;
    }
  }
  co_return out;
}

vz::Task<vz::Result<bool>> trust_signer(const PhoneProvider& provider, std::string uuid) {
  VZ_CO_TRY(ostrel::AmfiClient amfi, co_await ostrel::AmfiClient::connect(provider));
  co_return co_await amfi.trust_app_signer(std::move(uuid));
}

// Returns nothing because the app is already confirmed on the phone by now: a failure in here is
// logged or marked on the phone, and the install still counts as done.
vz::Task<void> after_install(AppState& state, const PhoneProvider& provider, const Phone& phone,
                             const std::filesystem::path& app_dir, bool over_wifi) {
  // Signer trust is opt-in: a setting that is absent counts as off. A profile that cannot be read,
  // or one without a UUID, skips the step silently.
  if (Settings::load(state.data_dir).amfiTrustSigner.value_or(false)) {
    auto profile = vz::read_file(app_dir / "embedded.mobileprovision");
    auto summary = profile ? profile_summary(*profile) : std::nullopt;
    if (summary && !summary->uuid.empty()) {
      // The result has three layers: an empty r means the time ran out, an error in *r means the
      // request failed, and **r is the phone's answer. The log line in the else branch tells the
      // first two apart.
      auto r = co_await vz::with_timeout(trust_signer(provider, summary->uuid), phone_clock::scaled(std::chrono::seconds(8)));
      if (r && *r) {
        vz::log::info(kInstallTarget, "asked the iPhone to trust the app's signer (AMFI action 4): status {}", **r);
      } else {
        vz::log::info(kInstallTarget, "the iPhone did not trust the app's signer by itself (AMFI action 4): {}",
                      r ? r->error().message() : std::string("it did not answer in time"));
      }
    }
  }
  // A copy that ended over Wi-Fi shows that the phone is already reachable that way, so there is
  // nothing to turn on.
  if (over_wifi) co_return;
  auto on = co_await enable_wifi_connections(provider, phone_clock::scaled(std::chrono::seconds(15)));
  // An answer of false and an error both mark the phone as refused; only the log text differs.
  if (on && *on) {
    mark_wifi_enabled(state, phone.udid, phone.name);
  } else if (on) {
    vz::log::info(kInstallTarget, "the iPhone kept Wi-Fi connections off");
    mark_wifi_refused(state, phone.udid, phone.name);
  } else {
    vz::log::warn(kInstallTarget, "could not turn on Wi-Fi connections: {}", on.error().message());
    mark_wifi_refused(state, phone.udid, phone.name);
  }
}

const char* copy_message(bool over_wifi) {
  return over_wifi ? "Copying the app to your iPhone over Wi-Fi" : "Copying the app to your iPhone";
}

}  // namespace

// Maps the copy onto the first 70 percent of the job, in whole percent steps: 0.5 gives 35 / 100 =
// 0.35, and 0.333 gives floor(23.31) / 100 = 0.23. Negative values and NaN fail the comparison and
// become 0.
void copy_progress(AppState& state, const std::string& job_id, double fraction) {
  double f = fraction > 0 ? fraction : 0;
  set_job_progress(state, job_id, static_cast<float>(std::floor(f * 70) / 100));
}

// Runs copy_once at most twice, then check_on_phone, then after_install. Success is reported only
// when the phone itself lists the app, with the expected build if one is given. The returned phone
// is the one last used, so after a retry its connection may differ from the input.
vz::Task<vz::Result<CopyOutcome>> copy_install_check(AppState& state, std::string job_id, CopyInput in) {
  Phone phone = in.phone;
  bool over_wifi = phone.connection != kUsb;
  set_job_state(state, job_id, JobState::Installing, copy_message(over_wifi));
  std::optional<PhoneProvider> provider;
  // Declared after the provider, so it is destroyed first and the heartbeat is cancelled before
  // the provider goes away.
  Heartbeat heartbeat;
  for (int attempt = 1;; ++attempt) {
    // A provider that cannot be opened ends the job at once; the repeat below covers only the copy
    // itself.
    auto opened = co_await provider_for_phone(phone);
    if (!opened) co_return std::move(opened).error();
    provider.emplace(std::move(*opened));
    co_await heartbeat.start(*provider);
    // The deadline is applied afresh to each try. An empty result means it ran out, while a filled
    // one carries the status of copy_once.
    auto copied = co_await vz::with_timeout(copy_once(state, job_id, *provider, in.signed_app_dir),
                                            phone_clock::scaled(step_deadline(InstallStep::Copy)));
    if (copied && *copied) break;
    bool timed_out = !copied;
    if (!timed_out) {
      // The error from the phone library may sit below wrappers, so the whole chain of causes is
      // searched for it.
      for (const vz::Error* e = &copied->error(); e; e = e->cause())
        if (e->kind<ostrel::OstrelError>()) note_mux_error(*e);
    }
    // timed_out must be tested first: after a timeout copied is empty and has no error to read.
    // Only a timeout or a dropped socket on the first try is repeated; other errors would likely
    // come back the same.
    bool repeat = attempt == 1 && (timed_out || is_socket_drop(copied->error()));
    if (!repeat) {
      if (timed_out) co_return user_error(Sentence::CopyTimeout);
      co_return user_error(explain_phone_error(copied->error(), over_wifi));
    }
    if (timed_out) vz::log::warn(kInstallTarget, "the copy to the iPhone ran out of time; trying once more");
    else log_operation_failed(copied->error());
    // The old heartbeat and provider belong to the broken connection, so both go before the phone
    // is looked up again.
    heartbeat.stop();
    provider.reset();
    set_job_message(state, job_id, "Your iPhone stopped answering for a moment, so Zozevadir is trying again");
    set_job_progress(state, job_id, 0);
    co_await vz::sleep_for(phone_clock::scaled(std::chrono::seconds(3)));
    // Searches by the same udid, so the retry cannot switch to another phone. The result may be a
    // Wi-Fi route if the cable is gone, which is why trust is checked again and over_wifi is set
    // anew.
    auto again = co_await find_phone_step(state, phone.udid);
    if (!again) co_return std::move(again).error();
    VZ_CO_TRY_STATUS(co_await ensure_trusted(state, job_id, *again));
    if (again->connection != kUsb) {
      if (!over_wifi) vz::log::info(kInstallTarget, "the cable dropped; finishing the copy over the Wi-Fi");
      over_wifi = true;
    } else {
      over_wifi = false;
    }
    set_job_message(state, job_id, copy_message(over_wifi));
    phone = std::move(*again);
  }

  set_job_message(state, job_id, "Checking the app is on your iPhone");
  auto checked = co_await vz::with_timeout(check_on_phone(*provider, in.lookup_id),
                                           phone_clock::scaled(std::chrono::seconds(30)));
  AppPresence presence = checked && *checked ? **checked : AppPresence{};
  // With an expected build of "42" and a phone that reports "41", the app is listed but this is
  // still a failure, and the user is told about an older version. Without an expected build, being
  // listed is enough.
  bool on_phone = presence.kind == AppPresence::OnPhone && (!in.expected_build || presence.build == in.expected_build);
  if (!on_phone) {
    vz::log::warn(kInstallTarget, "the copy finished but the iPhone's app list says {} (expected build {})",
                  presence.kind == AppPresence::OnPhone
                      ? fmt::format("OnPhone({})", presence.build ? "Some(\"" + *presence.build + "\")" : "None")
                      : app_presence_name(presence.kind),
                  in.expected_build.value_or(""));
    note_mac_update_sign("the copy finished but the app is not on the iPhone");
    // An outdated Mac is the more useful explanation, so it is tried before the three sentences
    // about the phone.
    if (check_host(phone.iosVersion))
      co_return user_error(fail_job(state, job_id, failure_code(FailureKind::MacNeedsUpdate), sentence(Sentence::MacNeedsUpdate)));
    Sentence s = presence.kind == AppPresence::OnPhone ? Sentence::PhoneHasOlderVersion
                 : presence.kind == AppPresence::Missing ? Sentence::PhoneDidNotKeepApp
                                                         : Sentence::CouldNotCheckApp;
    co_return user_error(fail_job(state, job_id, failure_code(FailureKind::NotOnPhone), sentence(s)));
  }
  // The doctor learns of the app on the phone and looks at the phone more often for a while.
  if (state.doctor_update_phone) {
    InstalledApp found{in.lookup_id, presence.build, std::nullopt};
    state.doctor_update_phone(state, phone.udid, [&found](PhoneReading& r) {
      // Drops an earlier entry for the same bundle id first, so the list holds the app once, with
      // the new build.
      std::erase_if(r.apps, [&](const InstalledApp& a) { return a.bundleId == found.bundleId; });
      r.apps.push_back(found);
    });
  }
  if (state.doctor_mark_recent) state.doctor_mark_recent(state, phone.udid);
  co_await after_install(state, *provider, phone, in.signed_app_dir, over_wifi);
  co_return CopyOutcome{phone};
}

}  // namespace velto_zozevadir_lib
