// The install job task and its pipeline: queue, find the phone, Trust, get the
// package, check the phone against it, sign in and sign, keep the package,
// copy, install and check, and record the install.
#include "app/install/install_job.hpp"

#include <atomic>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/apple/apple.hpp"
#include "app/host.hpp"
#include "app/install/account.hpp"
#include "app/install/capabilities.hpp"
#include "app/install/velto_app.hpp"
#include "app/installs.hpp"
#include "app/phones/heartbeat_keeper.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/pairing.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/text.hpp"
#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/devices.hpp"
#include "tandril/error.hpp"
#include "tandril/sideload/application.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "tandril/util/vfs.hpp"
#include "vz/pool_task.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tandril::dev::DeveloperTeam;

constexpr const char* kWaiting = "Waiting for the previous install to finish";
constexpr const char* kDownloading = "Downloading the app from Velto";
constexpr const char* kNoCopy = "Zozevadir no longer has a copy of this app, so press Install on iPhone in Velto again.";
constexpr const char* kNotSignedIn = "Sign in with your Apple ID in Velto Zozevadir first.";
constexpr const char* kCouldNotUnpack = "Zozevadir could not unpack the app.";
constexpr const char* kFreeAppLimit =
    "A free Apple ID can keep only 3 of your own apps on a phone, so delete one from the iPhone and try again.";
// Seven days of 86400 seconds, the assumed life of a signature when the profile's own expiry
// cannot be read.
constexpr std::chrono::seconds kWeek{604800};

// The package reads, the unpacking and the removal of work folders.
asio::thread_pool& file_pool() {
  static vz::ProcessPool pool(2);
  return pool.get();
}

struct RemoveJob {
  std::atomic<bool> cancelled{false};
  fs::path path;
  void run() {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present. A
    // failed removal is ignored and does not change the outcome of the install.
    if (fs::exists(fs::symlink_status(path, ec))) (void)tandril::util::vfs_remove_dir_all(path);
  }
};

// `out` stays empty when no minimum version is found, and check_phone then skips the version test.
struct MinimumOsJob {
  std::atomic<bool> cancelled{false};
  fs::path ipa;
  std::optional<std::string> out;
  void run() { out = read_minimum_os_version(ipa); }
};

// `out` has three states: empty after an exception, an error when the package was refused, and the
// unpacked app otherwise. install_pipeline tells them apart in that order.
struct UnpackJob {
  std::atomic<bool> cancelled{false};
  fs::path ipa, work;
  std::optional<std::string> requested;
  // Empty when the unpacking died.
  std::optional<vz::Result<UnpackedApp>> out;
  void run() {
    try {
      auto unpacked = unpack_ipa(ipa, work, requested);
      // Every check of the app as a whole comes before anything at Apple.
      if (unpacked) {
        // A failed shape check replaces the unpacked app with its error, so the caller sees one
        // refusal whichever check made it.
        if (vz::Status shape = check_app_shape(unpacked->app_dir); !shape) unpacked = std::move(shape).error();
      }
      out.emplace(std::move(unpacked));
    } catch (const std::exception& e) {
      vz::log::error(kInstallTarget, "unpacking the app died: {}", e.what());
    }
  }
};

// Hands fail_job the exact code along with the sentence. run_install_job prefers a code found on
// the job to one guessed from the message.
vz::Error fail_with(AppState& state, const std::string& job_id, FailureKind kind, std::string sentence) {
  return user_error(fail_job(state, job_id, failure_code(kind), std::move(sentence)));
}

// The package this job downloaded, deleted when the job fails before it is kept.
class DownloadedIpa {
 public:
  DownloadedIpa() = default;
  // Two holders of one path would both delete the file.
  DownloadedIpa(const DownloadedIpa&) = delete;
  ~DownloadedIpa() {
    if (!path_) return;
    std::error_code ec;
    fs::remove(*path_, ec);
  }
  // Called only on the download branch of get_ipa, so a saved package is never deleted by this
  // class.
  void hold(fs::path p) { path_ = std::move(p); }
  // Forgets the path, which turns the destructor into a no-op; the file then stays whatever
  // happens to the job.
  void keep() { path_.reset(); }

 private:
  std::optional<fs::path> path_;
};

// Gets the package: its path, or the sentence why not.
vz::Task<vz::Result<fs::path>> get_ipa(AppState& state, std::string job_id, InstallRequest request,
                                       DownloadOptions options, DownloadedIpa& downloaded) {
  if (auto* saved = std::get_if<IpaSource::Saved>(&request.source.from)) {
    // Only a package kept in the data folder's own `ipas` folder is used.
    auto inside = ipa_path_inside_ipas(state.data_dir, saved->path.string());
    std::error_code ec;
    // The status is taken without following links, so a symbolic link in place of the package is
    // refused just like a missing file.
    if (!inside || !fs::is_regular_file(fs::symlink_status(*inside, ec))) co_return user_error(kNoCopy);
    co_return *inside;
  }
  const std::string url = std::get<IpaSource::Download>(request.source.from).url;
  set_job_state(state, job_id, JobState::Downloading, kDownloading);
  // The job id in the name keeps the downloads of different jobs apart.
  fs::path target = state.data_dir / "ipas" / ("download-" + job_id + ".ipa");
  // Held before the transfer starts, so any exit from here on, an exception included, removes what
  // was downloaded.
  downloaded.hold(target);
  auto failure = co_await download_ipa(state, job_id, url, target, options);
  // One repeat at most, after a scaled pause of three seconds and with the progress back at 0. A
  // failure of the second try is final, retryable or not.
  if (failure && failure->retryable) {
    set_job_message(state, job_id, "The download stopped, so Zozevadir is trying once more");
    set_job_progress(state, job_id, 0);
    co_await vz::sleep_for(phone_clock::scaled(std::chrono::seconds(3)));
    failure = co_await download_ipa(state, job_id, url, target, options);
    if (!failure) set_job_message(state, job_id, kDownloading);
  }
  if (failure) co_return user_error(failure->sentence);
  co_return target;
}

// An empty field means the phone could not be asked, which differs from an empty profile list;
// later checks skip what is empty.
struct PhoneCheck {
  std::optional<uint64_t> free_mib;
  std::optional<std::vector<ProfileSummary>> profiles;
};

// The iOS version and free space checks; the phone's facts go to the doctor.
vz::Task<vz::Result<PhoneCheck>> check_phone(AppState& state, std::string job_id, Phone phone, fs::path ipa) {
  auto min = std::make_shared<MinimumOsJob>();
  min->ipa = ipa;
  co_await vz::run_on_pool(file_pool(), min);
  if (min->out && version_is_below(phone.iosVersion, *min->out)) {
    vz::log::info(kInstallTarget, "the app needs iOS {} and the iPhone has {}", *min->out, phone.iosVersion);
    co_return fail_with(state, job_id, FailureKind::IosTooOld, sentence(Sentence::IosTooOld));
  }
  std::error_code ec;
  uint64_t size = fs::file_size(ipa, ec);
  // A size of 0 lets the free space check below pass, so an unreadable size does not stop the
  // install.
  if (ec) size = 0;

  PhoneCheck out;
  auto provider = co_await provider_for_phone(phone);
  // Failing to reach the phone here is no reason to fail the job: the result is simply empty.
  if (!provider) co_return out;
  // Kept in a local so that it lives through both phone reads below.
  auto heartbeat = co_await start_heartbeat(*provider);
  auto facts = co_await read_phone_facts(phone_clock::scaled(std::chrono::seconds(10)), *provider);
  if (facts) out.free_mib = *facts;
  auto listed = co_await list_phone_profiles(phone_clock::scaled(std::chrono::seconds(10)), *provider);
  if (listed) out.profiles = std::move(*listed);
  if (state.doctor_update_phone) {
    const PhoneCheck& seen = out;
    // The callback refers to the local `out`, so it must run before this function returns. Only
    // values that were read are written, and older readings stand otherwise.
    state.doctor_update_phone(state, phone.udid, [&seen](PhoneReading& r) {
      if (seen.free_mib) r.free_storage_mib = seen.free_mib;
      if (seen.profiles) r.profiles = *seen.profiles;
    });
  }
  // The phone needs twice the package size: a 1000 MiB package with 1999 MiB free fails and with
  // 2000 passes. The two bounds prevent overflow, since free space below 2^44 MiB still fits 64
  // bits in bytes and a size below 2^63 can be doubled.
  if (out.free_mib && *out.free_mib < (uint64_t{1} << 44) &&
      (size >= (uint64_t{1} << 63) || *out.free_mib * 1048576 < 2 * size)) {
    vz::log::info(kInstallTarget, "the iPhone has {} MB free for a {}-byte app", *out.free_mib, size);
    co_return fail_with(state, job_id, FailureKind::PhoneFull, sentence(Sentence::PhoneFull));
  }
  co_return out;
}

// Apple ended the sign-in between two attempts: the session goes, and the
// status says so.
vz::Task<std::string> end_sign_in(AppState& state) {
  // Declared outside the block so that the session is destroyed, if this was its last owner, after
  // the slot has been unlocked.
  std::shared_ptr<AppleSession> removed;
  {
    AppleSlotGuard slot = co_await lock_apple_slot(state);
    removed = std::move(slot->session());
    slot->session().reset();
  }
  std::string ended = sentence(Sentence::AppleEndedSignIn);
  // The address comes from the removed session, or from the last status when there was none. With
  // neither, a blank status is set.
  std::optional<std::string> email = removed ? std::optional(removed->email) : sign_in_status(state).email;
  SignInStatus status;
  if (email) {
    status.state = "failed";
    status.email = email;
    status.message = ended;
  }
  set_sign_in_status(state, std::move(status));
  co_return ended;
}

// The free Apple ID look-ahead of the first attempt. A failed look-up only
// skips checks; the error is the limit that was reached.
vz::Task<std::optional<vz::Error>> free_account_checks(AppState& state, std::string job_id,
                                                       std::shared_ptr<AppleSession> session, const UnpackedApp& app,
                                                       std::optional<std::vector<ProfileSummary>> profiles) {
  // Uses the session while install_pipeline holds the Apple slot. An empty return means no
  // objection was found, not that every check ran.
  auto& sideloader = *session->sideloader;
  // A team chosen just now came with Apple's team list: it is not asked for twice.
  std::optional<vz::PlistDict> teams;
  auto team = co_await sideloader.select_team(&teams);
  if (!team) co_return std::nullopt;
  const auto& dev = sideloader.session();
  std::optional<TeamKind> listed;
  // Asked only when select_team did not fill in the list. If this fails too, the kind is worked
  // out from the two remaining hints.
  if (!teams) {
    auto asked = co_await tandril::dev::developer_session::send_developer_request(
        dev,
        tandril::dev::developer_session::developer_services_url(dev, "listTeams", tandril::dev::DeveloperDeviceType::Any),
        std::nullopt);
    if (asked) teams = std::move(*asked);
  }
  if (teams) listed = apple_team_kind(*teams, team->team_id);
  auto ids = co_await tandril::dev::app_ids::list_app_ids(dev, *team);
  if (!ids) co_return std::nullopt;
  vz::UtcTime now = vz::utc_now();
  AppIdQuota quota = next_app_id_free_at(*ids, now);
  std::optional<int64_t> life;
  // The first profile of the service's own apps that states its remaining days supplies a further
  // hint for the team kind.
  if (profiles) {
    for (const auto& p : *profiles) {
      auto id = bundle_id_from_app_identifier(p);
      auto days = days_left(p);
      if (id && id->starts_with("one.velto.") && days) {
        life = days;
        break;
      }
    }
  }
  std::optional<TeamKind> kind = resolve_team_kind(listed, quota.app_ids_max, life);
  if (state.doctor_note_apple) state.doctor_note_apple(state, kind, quota);

  // Built the same way as signed_id in install_pipeline: bundle "com.example.app" and team "AB12"
  // give "com.example.app.AB12".
  std::string new_main = app.bundle_id + "." + team->team_id;
  // An undecided kind compares unequal to Free, so the limit is applied only to an account known
  // to be free and a phone whose profiles were read.
  if (kind == TeamKind::Free && profiles && free_app_limit_reached(*profiles, new_main, now))
    co_return fail_with(state, job_id, FailureKind::FreeAppLimit, kFreeAppLimit);
  // The same bundles that signing registers App IDs for, nested ones included;
  // an app that signing would refuse is left to the Sign step's own check.
  auto needed = tandril::sideload::signing_bundle_identifiers(app.app_dir, team->team_id);
  if (!needed) co_return std::nullopt;
  size_t missing = count_missing_app_ids(quota.app_id_identifiers, *needed);
  // With 3 identifiers missing and 2 left the install stops here; 2 missing and 2 left goes on.
  // The test for a negative count comes before the cast, which would turn it into a huge number.
  if (quota.app_ids_left && *quota.app_ids_left >= 0 && missing > static_cast<uint64_t>(*quota.app_ids_left)) {
    vz::log::info(kInstallTarget, "{} App IDs needed, Some({}) left", missing, *quota.app_ids_left);
    co_return user_error(fail_app_id_limit(state, job_id, app_id_limit_message(quota.next_app_id_at)));
  }
  co_return std::nullopt;
}

// The developer-services lists of one attempt: while the attempt holds the
// Apple session, each list is asked for once until something changes it.
class AttemptLists {
 public:
  explicit AttemptLists(std::shared_ptr<tandril::sideload::Sideloader> sideloader) : sideloader_(std::move(sideloader)) {
    // A new cache for every attempt, so the second one does not work with lists fetched before the
    // failure.
    sideloader_->keep_lists(std::make_shared<tandril::dev::developer_session::ListCache>());
  }
  AttemptLists(const AttemptLists&) = delete;
  // Takes the cache off again however the attempt ends. The shared pointer keeps the sideloader
  // alive until then.
  ~AttemptLists() { sideloader_->keep_lists(nullptr); }

 private:
  std::shared_ptr<tandril::sideload::Sideloader> sideloader_;
};

// The team travels with the signed app because install_pipeline needs its id to form the signed
// bundle id.
struct SignedFor {
  tandril::sideload::SignedApp app;
  DeveloperTeam team;
};

// The Sign step: team, device, capabilities and the signature.
vz::Task<vz::Result<SignedFor>> sign_step(AppState* state, std::string job_id, std::shared_ptr<AppleSession> session,
                                          UnpackedApp app, Phone phone) {
  auto& sideloader = *session->sideloader;
  VZ_CO_TRY(DeveloperTeam team, co_await sideloader.select_team());
  // What can be checked comes before anything is registered or revoked: the
  // app's new identifiers, whether its Info.plists take what the
  // capabilities step writes, and the App ID quota for the identifiers.
  VZ_CO_TRY(std::vector<std::string> identifiers,
            tandril::sideload::signing_bundle_identifiers(app.app_dir, team.team_id));
  if (capabilities_mode() != CapabilitiesMode::Off)
    VZ_CO_TRY_STATUS(check_capabilities_fit(app.app_dir, app.bundle_id, team.team_id));
  VZ_CO_TRY_STATUS(co_await tandril::sideload::check_app_id_quota(sideloader.session(), team, identifiers));
  // From here on the step changes things at Apple, so the checks above have to stay in front of
  // it.
  VZ_CO_TRY_STATUS(co_await tandril::dev::devices::ensure_device_registered(sideloader.session(), team, phone.udid,
                                                                            phone.name));
  // Must precede the signature, because a change to the bundle after signing would invalidate it.
  if (capabilities_mode() != CapabilitiesMode::Off)
    VZ_CO_TRY_STATUS(
        co_await apply_capabilities(app.app_dir, app.bundle_id, app.display_name, sideloader.session(), team));
  tandril::sideload::SignOptions options;
  // Passes on the team chosen above, so that signing uses the same one the identifiers and the
  // quota were checked for.
  options.team = team;
  options.progress = [state, job_id](float f) { set_job_progress(*state, job_id, f); };
  options.device_udid = phone.udid;
  auto signing = sideloader.sign_application(app.app_dir, std::move(options));
  VZ_CO_TRY(tandril::sideload::SignedApp signed_app, co_await std::move(signing));
  co_return SignedFor{std::move(signed_app), std::move(team)};
}

std::string trimmed(const std::string& text) {
  // The cast is needed because isspace is undefined for negative char values, which UTF-8 text can
  // contain. Text made only of spaces gives an empty string.
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Compares the text of the codes and not their addresses. A null code matches nothing.
bool code_is_one_of(const char* code, std::initializer_list<FailureKind> kinds) {
  if (!code) return false;
  for (FailureKind k : kinds)
    if (std::string_view(code) == failure_code(k)) return true;
  return false;
}

}  // namespace

// Decides whether install_pipeline signs in again and makes its second attempt. A typed error is
// judged by its kind, anything else by its wording.
bool signing_may_retry(const vz::Error& failure) {
  if (const vz::Error* e = failure.find<tandril::SideloadError>()) {
    switch (*e->kind<tandril::SideloadError>()) {
      case tandril::SideloadError::DeveloperError: {
        const auto* detail = tandril::detail_of(*e);
        // Without a code from Apple nothing speaks against another try, so the answer is yes.
        if (!detail || !detail->code) return true;
        int64_t code = *detail->code;
        // These four codes end the job at the first attempt; any other code is tried again.
        return code != 35 && code != 1102 && code != 4550 && code != 7460;
      }
      case tandril::SideloadError::AuthWithMessage: return true;
      default: return false;
    }
  }
  // The whole chain is searched in lower case, so the words below must be lower case as well.
  // "Session expired" matches "session" and is retried; "disk full" matches nothing.
  std::string text = failure.chain_text();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"app ids", "401", "session", "token"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The result is the closing sentence for the user, or the error whose message explains the
// failure. The VZ_CO_TRY steps leave at the first error, and the local guards then release the
// lock and delete an unkept download.
vz::Task<vz::Result<std::string>> install_pipeline(AppHandle handle, std::string job_id, InstallRequest request,
                                                   fs::path work, InstallOptions options) {
  AppState& state = *handle.state;
  // 1. Queue.
  set_job_message(state, job_id, kWaiting);
  // The guard takes over the lock just acquired and holds it to the end of the pipeline, so
  // installs sharing this state run one after another. The waiting message is set first so it
  // shows during the wait.
  co_await state.install_lock.lock();
  AsyncLockGuard install_guard(state.install_lock);

  // 2. Find the phone, and record it on the job.
  set_job_state(state, job_id, JobState::Connecting, "Looking for your iPhone");
  VZ_CO_TRY(Phone phone, co_await find_phone_step(state, request.udid));
  // The job is looked up again under the table's lock, as it may no longer be there.
  // run_install_job uses this udid to find the phone after a failure.
  state.job_table.with([&](JobTable& table) {
    if (auto it = table.find(job_id); it != table.end()) it->second.deviceUdid = phone.udid;
  });

  // 4. This Mac, 5. Trust.
  if (check_host(phone.iosVersion))
    co_return fail_with(state, job_id, FailureKind::MacNeedsUpdate, sentence(Sentence::MacNeedsUpdate));
  VZ_CO_TRY_STATUS(co_await ensure_trusted(state, job_id, phone));

  // 6. The package.
  DownloadedIpa downloaded;
  VZ_CO_TRY(fs::path ipa, co_await get_ipa(state, job_id, request, options.download, downloaded));

  // 7. The phone against the app.
  VZ_CO_TRY(PhoneCheck checked, co_await check_phone(state, job_id, phone, ipa));

  // 8. Sign in, unpack and sign: at most two attempts.
  set_job_state(state, job_id, JobState::Signing, "Signing the app with your Apple ID");
  // These three are filled by the successful attempt. The loop ends only by its break or by
  // leaving the pipeline, so `unpacked` is set in every step after it.
  std::optional<UnpackedApp> unpacked;
  std::string signed_id;
  vz::UtcTime expires_at{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      auto email = Settings::load(state.data_dir).rememberedEmail;
      // Starts as a successful look-up that found nothing, so a missing email or a missing hook
      // ends the sign-in just like a password that was never saved.
      vz::Result<std::optional<std::string>> saved = std::optional<std::string>();
      if (email && state.load_saved_password) saved = state.load_saved_password(*email);
      // A password a locked or stopped keyring keeps is no reason to end the
      // sign-in.
      if (!saved)
        if (auto trouble = keychain_trouble(saved.error())) co_return user_error(*trouble);
      if (!saved || !*saved) co_return user_error(co_await end_sign_in(state));
    }
    // The slot belongs to one round of the loop and is released before the next. That matters
    // because the second round may call end_sign_in, which takes the same lock.
    VZ_CO_TRY(AppleSlotGuard slot, co_await with_step_deadline(InstallStep::SignIn, step_deadline(InstallStep::SignIn),
                                                               ensure_signed_in(handle, attempt == 1)));
    std::shared_ptr<AppleSession> session = slot->session();
    if (!session || !session->sideloader) co_return user_error(kNotSignedIn);
    // Declared after the slot, so it is destroyed first and the cache comes off while the slot is
    // still held.
    AttemptLists lists(session->sideloader);

    // Each attempt unpacks the package again, because a failed one may already have changed the
    // files in the app folder.
    auto unpack = std::make_shared<UnpackJob>();
    unpack->ipa = ipa;
    unpack->work = work;
    unpack->requested = request.bundleId;
    co_await vz::run_on_pool(file_pool(), unpack);
    if (!unpack->out) co_return user_error(kCouldNotUnpack);
    VZ_CO_TRY(UnpackedApp app, std::move(*unpack->out));
    if (is_velto_app_package(app)) VZ_CO_TRY_STATUS(velto_app_key_step(state, phone, app.app_dir));
    set_job_progress(state, job_id, 0.05f);

    // The second attempt skips this look-ahead; sign_step checks the App ID quota again by itself.
    if (attempt == 0) {
      auto limit = co_await free_account_checks(state, job_id, session, app, checked.profiles);
      if (limit) co_return std::move(*limit);
    }

    auto signing = co_await vz::with_timeout(sign_step(&state, job_id, session, app, phone),
                                             phone_clock::scaled(step_deadline(InstallStep::Sign)));
    // The outer value is empty when the time ran out, while the inner result carries a signing
    // error. A timeout ends the job without a second attempt.
    if (!signing) {
      vz::log::warn(kInstallTarget, "signing ran out of time after {} s", step_deadline(InstallStep::Sign).count());
      co_return user_error(Sentence::SignTimeout);
    }
    if (*signing) {
      // Identifier and expiry are read before the move below empties `app`.
      signed_id = app.bundle_id + "." + (*signing)->team.team_id;
      expires_at = profile_expires_at(app.app_dir).value_or(vz::utc_now() + kWeek);
      unpacked = std::move(app);
      break;
    }
    const vz::Error& failure = signing->error();
    // A step that already says it in a sentence (the capabilities') says it.
    std::string sentence_text = failure.kind<UserError>() ? failure.message() : explain_error(failure);
    vz::log::warn(kInstallTarget, "signing attempt {} failed", attempt + 1);
    // The second attempt ends the job whatever the error is; the first goes round again only for a
    // failure that a new sign-in might cure.
    if (attempt == 1 || !signing_may_retry(failure)) co_return user_error(std::move(sentence_text));
  }

  // 9. Keep the package for renewals.
  fs::path kept = state.data_dir / "ipas" / (unpacked->bundle_id + ".ipa");
  // A renewal may already start from the kept file, and then there is nothing to move.
  if (ipa != kept) {
    std::error_code ec;
    fs::rename(ipa, kept, ec);
    if (ec) {
      vz::log::warn(kInstallTarget, "could not keep the app for renewals: {}", ec.message());
      // If the rename fails the package stays under its present name, and the install record below
      // points there.
      kept = ipa;
    }
  }
  // Needed on both paths above. From here on a failed copy to the phone no longer deletes the
  // package.
  downloaded.keep();

  // 10. Copy, install and check.
  CopyInput copy{phone, unpacked->app_dir, signed_id.empty() ? unpacked->bundle_id : signed_id, unpacked->build};
  VZ_CO_TRY(CopyOutcome copied, co_await copy_install_check(state, job_id, std::move(copy)));

  // 11. The service's own app reaches this computer through the LAN server.
  if (is_velto_app_package(*unpacked) && state.ensure_lan_server) state.ensure_lan_server(state);

  // 12. The record.
  std::string app_name = trimmed(request.appName);
  // A name that is empty or only spaces in the request gives way to the app's own.
  if (app_name.empty()) app_name = unpacked->display_name;
  state.job_table.with([&](JobTable& table) {
    if (auto it = table.find(job_id); it != table.end()) it->second.expiresAt = expires_at;
  });
  InstallRecord record;
  record.bundleId = unpacked->bundle_id;
  record.signedBundleId = signed_id.empty() ? unpacked->bundle_id : signed_id;
  record.appName = app_name;
  // The phone as the copy step returned it, not the one found at the start of the job.
  record.udid = copied.phone.udid;
  record.deviceName = copied.phone.name;
  record.installedAt = vz::utc_now();
  record.expiresAt = expires_at;
  record.ipaUrl = request.ipaUrl;
  record.ipaPath = kept.string();
  upsert_install_record(state, std::move(record));

  // 13. What the user does next.
  if (copied.phone.developerModeEnabled == false)
    co_return fmt::format("{} is on your iPhone, and before it opens you need to turn on Developer Mode in Settings, "
                          "Privacy & Security.",
                          app_name);
  co_return fmt::format("{} is on your iPhone, and if it says Untrusted Developer, trust your Apple ID in Settings, "
                        "General, VPN & Device Management.",
                        app_name);
}

// Runs detached, so nobody receives an exception from it: whatever the pipeline throws is caught,
// and the job still ends as Done or Failed.
vz::Task<void> run_install_job(AppHandle handle, std::string job_id, InstallRequest request, InstallOptions options) {
  AppState& state = *handle.state;
  fs::path work = state.data_dir / "work" / job_id;
  std::optional<vz::Result<std::string>> outcome;
  try {
    outcome.emplace(co_await install_pipeline(handle, job_id, std::move(request), work, std::move(options)));
  } catch (const std::exception& e) {
    vz::log::error(kInstallTarget, "the install stopped: {}", e.what());
  }
  // An empty outcome means the pipeline threw, and the user then gets the general sentence.
  if (!outcome) outcome.emplace(user_error(Sentence::SomethingWentWrong));

  // The work folder goes on success and failure alike, and before finish_job, so its removal has
  // been attempted by the time the job shows as finished.
  auto remove = std::make_shared<RemoveJob>();
  remove->path = work;
  co_await vz::run_on_pool(file_pool(), remove);

  if (*outcome) {
    finish_job(state, job_id, JobState::Done, std::move(**outcome));
  } else {
    std::string message = outcome->error().message();
    auto job = job_by_id(state, job_id);
    // A code already recorded on the job wins; otherwise the kind is derived from the message.
    const char* code = job && job->code ? job->code : failure_code(failure_kind_for_message(message));
    // These kinds are broad enough to hide a Mac that is too old for the phone's iOS, so that
    // cause is checked again. More specific codes stand as they are.
    if (job && job->deviceUdid &&
        code_is_one_of(code, {FailureKind::Unknown, FailureKind::NotOnPhone, FailureKind::CopyDropped,
                              FailureKind::TookTooLong, FailureKind::PhoneRefused})) {
      // The maximum duration accepts a cached list of any age, so the failed job does not have to
      // query the phones again.
      if (auto cached = cached_phones(state, std::chrono::steady_clock::duration::max())) {
        for (const Phone& p : cached->first) {
          if (p.udid != *job->deviceUdid) continue;
          if (check_host(p.iosVersion)) {
            code = failure_code(FailureKind::MacNeedsUpdate);
            message = sentence(Sentence::MacNeedsUpdate);
          }
          break;
        }
      }
    }
    // The kind is set before the state changes, so a reader who sees Failed finds the code in
    // place.
    set_job_failure_kind(state, job_id, code);
    finish_job(state, job_id, JobState::Failed, std::move(message));
  }
  state.presence_wake.wake();
}

void use_install_jobs(AppHandle& app, InstallOptions options) {
  if (!app.state) return;
  // The hook keeps this bare pointer, so the shell must live as long as jobs can be started.
  vz::platform::Shell* shell = &app.shell;
  // The hook lives in the state, so it holds no handle to the state itself.
  app.state->run_install_job = [shell, options](std::shared_ptr<AppState> state, std::string id,
                                                InstallRequest request) {
    AppHandle handle{*shell, state, state->executor};
    // A strand per job keeps the handlers of one job from running at the same time, even if
    // several threads serve the executor. The options are copied into each job.
    asio::co_spawn(asio::make_strand(state->executor), run_install_job(handle, std::move(id), std::move(request), options),
                   asio::detached);
  };
}

}  // namespace velto_zozevadir_lib
