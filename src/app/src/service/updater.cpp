// The install of one account app from its device build, the job wait, and
// the updater loop with its plan, back-off, waiting list and notifications.
#include "app/service/updater.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "app/errors.hpp"
#include "app/phones/devices.hpp"
#include "app/phones/network.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/phones/reach.hpp"
#include "app/settings.hpp"
#include "app/text.hpp"
#include "app/wireless.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

// Compared with the job's own message below, so it must stay the same as the text shown while a
// job queues.
constexpr std::string_view kQueueMessage = "Waiting for the previous install to finish";

// Both ends count, so callers must still tell Done from Failed.
bool finished(const InstallJob& job) { return job.state == JobState::Done || job.state == JobState::Failed; }

// A job still waits for the install lock while it shows its first texts.
bool in_install_queue(const InstallJob& job) {
  // Recognises the queue by its texts: a job in Connecting with another message has left the
  // queue, and its run time starts to count in wait_for_job.
  return job.state == JobState::Connecting && (job.message == "Starting" || job.message == kQueueMessage);
}

vz::Task<void> real_sleep(std::chrono::steady_clock::duration d) { co_await vz::sleep_for(d); }

}  // namespace

// Two clocks: UTC for expiry dates and seen keys, the steady one for job run times, which a change
// of the system time must not stretch or cut.
UpdaterClock UpdaterClock::real() {
  return UpdaterClock{[] { return vz::utc_now(); }, [] { return std::chrono::steady_clock::now(); }, real_sleep};
}

// ---- device-build install and report ----------------------------------------------

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so "a/b" becomes "a%2Fb" and "é" becomes "%C3%A9". The unsigned type keeps
  // bytes from 0x80 up positive for the shift into kHex.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Only two cases get their own sentence: an unavailable service and a refusal with 422. Other
// refusals and a lost link leave the switch for the general text.
std::string device_build_failure(const vz::Error& e) {
  switch (service_error_kind(e)) {
    case ServiceError::Unavailable: return "Velto's Mac can't build right now, so please try again in a few minutes.";
    case ServiceError::Refused:
      if (refused_status(e) == 422) return "Your app didn't build for iPhone, so send a message in chat to fix it first.";
      break;
    case ServiceError::Unlinked: break;
  }
  return "Velto couldn't make the iPhone version of this app, so try again in a minute.";
}

namespace {

vz::Task<vz::Result<DeviceBuild>> request_device_build(const vz::http::Client& client, const std::string& token,
                                                       const std::string& app_id) {
  // This one id has its own request; the other ids go into the path, encoded so that a slash in an
  // id cannot add a segment.
  if (app_id == kVeltoAppId) co_return co_await request_velto_app_build(client, token);
  std::string path = "/api/zozevadir/apps/" + percent_encode_segment(app_id) + "/device-build";
  // The call gets up to 900 seconds, because the answer comes with the build itself.
  auto answer = co_await service_request(client, "POST", path, "{}", token, std::chrono::seconds(900));
  if (!answer) co_return std::move(answer).error();
  if (auto st = service_status(static_cast<uint16_t>(answer->status)); !st) co_return std::move(st).error();
  co_return parse_device_build(*answer);
}

// Waits for the real end of a job that a wait gave up on, then reports it.
vz::Task<void> late_report(std::shared_ptr<AppState> state, std::shared_ptr<vz::http::Client> client,
                           std::string token, std::string job_id, InstallReport report, UpdaterClock clock) {
  // Has no time limit: it polls until the job is finished or no longer known. The arguments are
  // held by value, since the caller that started this has already returned.
  for (;;) {
    co_await clock.sleep(kJobPoll);
    auto job = job_by_id(*state, job_id);
    if (!job) co_return;  // dropped: nothing left to tell
    if (!finished(*job)) continue;
    // A failed job is not reported as an install.
    if (job->state != JobState::Done) co_return;
    report.expiresAt = job->expiresAt;
    auto st = co_await report_install(*client, token, report);
    if (!st) vz::log::warn(kUpdaterTarget, "could not tell Velto about the update: {}", service_error_text(st.error()));
    else vz::log::info(kUpdaterTarget, "told Velto about {} once its long install ended", report.bundleId);
    co_return;
  }
}

}  // namespace

vz::Task<std::optional<InstallJob>> wait_for_job(std::shared_ptr<AppState> state, std::string job_id,
                                                 UpdaterClock clock) {
  // Set once, when the job is first seen outside the install queue, and not reset. Time spent
  // behind another install therefore does not count towards kJobRunLimit.
  std::optional<std::chrono::steady_clock::time_point> running_since;
  for (;;) {
    co_await clock.sleep(kJobPoll);
    auto job = job_by_id(*state, job_id);
    // A failed job is returned like a finished one; an empty result means only that the run limit
    // passed, and the job may still be going on.
    if (job && finished(*job)) co_return job;
    // A job id that no job has counts as a job that runs.
    if (!running_since && (!job || !in_install_queue(*job))) running_since = clock.now();
    if (running_since && clock.now() - *running_since >= kJobRunLimit) co_return std::nullopt;
  }
}

void report_when_done(std::shared_ptr<AppState> state, std::shared_ptr<vz::http::Client> client, std::string token,
                      std::string job_id, InstallReport report, UpdaterClock clock) {
  // Copied out first, because state is moved in the same call below and the order in which
  // arguments are evaluated is not fixed.
  auto ex = state->executor;
  boost::asio::co_spawn(boost::asio::make_strand(ex),
                        late_report(std::move(state), std::move(client), std::move(token), std::move(job_id),
                                    std::move(report), std::move(clock)),
                        boost::asio::detached);
}

// Gets a build, checks its address, starts the job, waits and reports. An error carries a sentence
// fit for the user. Success means the app was installed, whether or not the report got through.
vz::Task<vz::Status> install_account_app(std::string token, std::string app_id, std::string app_name,
                                         std::string udid, std::string bundle_id, std::shared_ptr<AppState> state,
                                         std::shared_ptr<vz::http::Client> client, UpdaterClock clock) {
  auto build = co_await request_device_build(*client, token, app_id);
  if (!build) co_return user_error(device_build_failure(build.error()));

  // The address comes from the service's answer and is checked before a job may download from it;
  // the checked form, not the raw text, goes into the request.
  auto url = check_ipa_url(build->ipaUrl);
  if (!url) co_return user_error(url.error().message());

  InstallRequest request;
  request.ipaUrl = url->href;
  request.source = IpaSource{IpaSource::Download{url->href}};
  request.appName = app_name;
  request.bundleId = bundle_id;
  request.udid = udid;
  request.appId = app_id;
  std::string job_id = start_install_job(state, std::move(request));

  // The expiry is not known before the job ends, so it starts empty and is filled in just before
  // the report is sent, here or in late_report.
  InstallReport report{udid, app_id, bundle_id, std::nullopt, build->buildId};
  auto job = co_await wait_for_job(state, job_id, clock);
  if (!job) {
    // The job goes on by itself; its real end still reaches the service.
    report_when_done(state, client, token, job_id, std::move(report), clock);
    co_return user_error(std::string(kInstallTookTooLong));
  }
  if (job->state == JobState::Failed) co_return user_error(job->message);

  report.expiresAt = job->expiresAt;
  auto reported = co_await report_install(*client, token, report);
  // Logged only: the app is on the phone already, and an error here would make the caller show a
  // failed install.
  if (!reported)
    vz::log::warn(kUpdaterTarget, "could not tell Velto about the update: {}", service_error_text(reported.error()));
  co_return vz::ok();
}

// ---- keys, views and the plan ----------------------------------------------------

std::string request_key_text(const RemoteRequest& r) {
  // The time of asking is part of the key, so a new request for the same app and phone is not held
  // back by an earlier one that was handled.
  return "request:" + r.appId + ":" + r.udid + ":" + r.requestedAt;
}

// The build is part of the key, so a failed update holds back that build only and the next one
// gets its own try. A missing build id is written as "-".
std::string update_key(const RemoteInstall& i) {
  return "update:" + i.appId + ":" + i.udid + ":" + i.latestBuildId.value_or("-");
}

// Has neither time nor build, so after a failure the app's renewal on this phone rests until the
// key ages out.
std::string refresh_key(std::string_view bundle_id, std::string_view udid) {
  return "refresh:" + std::string(bundle_id) + ":" + std::string(udid);
}

// An entry exactly kSeenFor old no longer counts, which matches the point where updater_poll
// erases it.
bool is_seen(const SeenKeys& seen, const std::string& key, vz::UtcTime now) {
  auto it = seen.find(key);
  return it != seen.end() && now - it->second < kSeenFor;
}

// True means the request still has to be handled, the opposite of is_seen.
bool request_key(const SeenKeys& seen, vz::UtcTime now, const RemoteRequest& r) {
  return !is_seen(seen, request_key_text(r), now);
}

std::vector<InstallView> install_views(const std::vector<InstallRecord>& records) {
  std::vector<InstallView> out;
  for (const auto& r : records) {
    // Records marked absent give no view, so the plan neither updates nor renews those apps.
    if (r.absentAt) continue;
    // With the error code, a path that cannot be read counts as no file instead of throwing.
    std::error_code ec;
    bool exists = !r.ipaPath.empty() && std::filesystem::is_regular_file(r.ipaPath, ec);
    out.push_back(InstallView{r.bundleId, r.udid, r.appName, r.expiresAt, exists});
  }
  return out;
}

// Decides only from its arguments and changes nothing, so updater_poll can call it twice with
// different phone lists. Requests come first, then updates, then renewals, and an earlier kind
// keeps a later one from installing the same app on the same phone.
std::vector<UpdaterAction> plan_updater_actions(const std::vector<std::string>& phones,
                                                const std::vector<InstallView>& views,
                                                const std::vector<RemoteInstall>& installs,
                                                const std::vector<RemoteRequest>& requests, const SeenKeys& seen,
                                                vz::UtcTime now, bool auto_update, bool has_apple_id) {
  std::vector<UpdaterAction> plan;
  if (!has_apple_id) return plan;
  auto listed = [&](const std::string& udid) { return std::find(phones.begin(), phones.end(), udid) != phones.end(); };

  for (const auto& r : requests) {
    std::string key = request_key_text(r);
    if (listed(r.udid) && !is_seen(seen, key, now))
      plan.push_back(UpdaterAction{UpdaterAction::Request, r.appId, r.appName, r.udid, r.bundleId, key});
  }
  // Requests were added before this check: someone asked for them, so they run even with automatic
  // updates off.
  if (!auto_update) return plan;

  for (const auto& i : installs) {
    if (!i.updateAvailable || !listed(i.udid)) continue;
    // Looks at all requests, also those already seen or whose phone is not listed, so a pending
    // request blocks the update even when it is not in the plan.
    bool requested = std::any_of(requests.begin(), requests.end(),
                                 [&](const RemoteRequest& r) { return r.bundleId == i.bundleId && r.udid == i.udid; });
    if (requested) continue;
    auto view = std::find_if(views.begin(), views.end(),
                             [&](const InstallView& v) { return v.bundleId == i.bundleId && v.udid == i.udid; });
    // An app without a record here is not updated, even if the service lists it for this phone.
    if (view == views.end()) continue;
    std::string key = update_key(i);
    if (is_seen(seen, key, now)) continue;
    std::string name = trim(i.appName).empty() ? view->appName : i.appName;
    plan.push_back(UpdaterAction{UpdaterAction::Update, i.appId, name, i.udid, i.bundleId, key});
  }

  // Fixed before renewals are added, so the search below covers only requests and updates, while
  // the plan keeps growing.
  size_t installs_and_requests = plan.size();
  for (const auto& v : views) {
    // Apps that have already expired pass too. The saved file must exist, because a renewal
    // installs it again without a download.
    if (v.expiresAt > now + kRenewBefore || !v.ipaExists || !listed(v.udid)) continue;
    bool planned = std::any_of(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(installs_and_requests),
                               [&](const UpdaterAction& a) { return a.bundleId == v.bundleId && a.udid == v.udid; });
    if (planned) continue;
    std::string key = refresh_key(v.bundleId, v.udid);
    if (is_seen(seen, key, now)) continue;
    // The app id stays empty here; renew looks it up among the service's installs.
    plan.push_back(UpdaterAction{UpdaterAction::Refresh, "", v.appName, v.udid, v.bundleId, key});
  }
  return plan;
}

// The normal wait is kept between 30 and 3600 s, or is 60 s without a value, and doubles with each
// failure up to 900 s: from 60 s it goes 120, 240, 480, 900. The last max keeps a longer normal
// wait: 3600 s stays 3600 s after a failure.
std::chrono::seconds updater_wait(std::optional<uint64_t> poll_seconds, uint32_t failures) {
  uint64_t f = poll_seconds ? std::clamp<uint64_t>(*poll_seconds, 30, 3600) : 60;
  if (failures == 0) return std::chrono::seconds(f);
  // The shift stops at 10, so a high failure count cannot overflow: 3600 << 10 is 3686400.
  uint64_t backed_off = std::min<uint64_t>(f << std::min<uint32_t>(failures, 10), 900);
  return std::chrono::seconds(std::max(f, backed_off));
}

// ---- texts --------------------------------------------------------------------------

std::string renewal_problem_text(std::string_view app_name, std::string_view reason) {
  std::string name = trim(app_name);
  if (name.empty()) name = "your app";
  return fmt::format("Zozevadir couldn't renew {}. {}", name, reason);
}

std::string unlinked_problem() {
  return fmt::format(
      "Zozevadir isn't linked to your Velto account anymore, so open your app on {} to link it again.", kSiteHost);
}

void set_unlinked_problem(AppState& state) {
  state.updater_status.with([](UpdaterStatus& u) { u.problem = unlinked_problem(); });
}

// Names the days only when they round to at least one: 6.6 days gives "another 7 days", 1.4 gives
// "another day", and 0.4 or an expiry in the past gives the plain sentence.
std::string renewal_done_text(std::string_view app_name, std::optional<vz::UtcTime> expires_at, vz::UtcTime now) {
  std::string text = fmt::format("Renewed {} on your iPhone", app_name);
  if (!expires_at || *expires_at <= now) return text;
  double days = std::chrono::duration<double>(*expires_at - now).count() / 86400.0;
  auto whole = static_cast<long long>(std::llround(days));
  if (whole < 1) return text;
  if (whole == 1) return text + " for another day";
  return text + fmt::format(" for another {} days", whole);
}

// ---- one cycle ----------------------------------------------------------------------

namespace {

// Stays empty when the service is not asked or does not answer, so the plan can then hold renewals
// only.
struct ServiceAnswer {
  std::vector<RemoteInstall> installs;
  std::vector<RemoteRequest> requests;
};

// GET of one list: the answer's body when it is a 2xx answer, else the class.
vz::Task<vz::Result<std::string>> get_list(const vz::http::Client& client, std::string_view path,
                                           const std::string& token) {
  auto answer = co_await service_request(client, "GET", path, std::nullopt, token);
  if (!answer) co_return std::move(answer).error();
  if (auto st = service_status(static_cast<uint16_t>(answer->status)); !st) co_return std::move(st).error();
  co_return std::move(answer->body);
}

// Asks the service for the updates and the apps; answers the installs and
// requests to go on with, and whether the updates call succeeded.
vz::Task<bool> ask_service(std::shared_ptr<AppState> state, std::shared_ptr<vz::http::Client> client,
                           std::string token, vz::UtcTime started, UpdaterMemory& memory, ServiceAnswer& out) {
  auto body = co_await get_list(*client, "/api/zozevadir/updates", token);
  vz::Result<Updates> updates = body ? parse_updates(*body) : vz::Result<Updates>(std::move(body).error());
  // Other errors, such as a body that cannot be parsed, are turned into Unavailable, so the code
  // below deals with one kind of error.
  if (!updates && !updates.error().kind<ServiceError>()) updates = service_error(ServiceError::Unavailable);
  if (!updates) {
    if (updates.error().is(ServiceError::Unlinked)) {
      vz::log::info(kUpdaterTarget, "Velto says this Zozevadir is no longer linked; forgetting the link");
      forget_velto_link(*state);
      set_unlinked_problem(*state);
      // Counts as an answer, so the loop does not back off; the lists stay empty.
      co_return true;
    }
    vz::log::warn(kUpdaterTarget, "could not ask Velto for updates: {}", service_error_text(updates.error()));
    state->updater_status.with([](UpdaterStatus& u) { u.problem = std::string(kVeltoUnreachable); });
    co_return false;
  }

  memory.pollSeconds = updates->pollSeconds;
  // Only a successful updates call moves the check time and clears the problem.
  state->updater_status.with([&](UpdaterStatus& u) {
    u.lastCheckedAt = started;
    u.problem.reset();
  });
  // The apps list is extra: if it fails or cannot be read, the previous list stays and the cycle
  // goes on as a success.
  auto apps_body = co_await get_list(*client, "/api/zozevadir/apps", token);
  if (apps_body) {
    if (auto apps = parse_account_apps(*apps_body))
      state->library_state.with([&](LibraryState& l) { l.apps = std::move(apps->apps); });
  }
  // Copied into the library before the next line moves the list away; the other way round, the
  // library would get an emptied list.
  state->library_state.with([&](LibraryState& l) { l.updates = updates->installs; });
  out.installs = std::move(updates->installs);
  out.requests = std::move(updates->requests);
  co_return true;
}

// The pointer leads into the given list, so it holds only while that list lives and is not
// changed. Null means the service does not know this install.
const RemoteInstall* remote_install_for(const std::vector<RemoteInstall>& installs, const std::string& bundle_id,
                                        const std::string& udid) {
  for (const auto& i : installs)
    if (i.bundleId == bundle_id && i.udid == udid) return &i;
  return nullptr;
}

std::string device_name_for(AppState& state, const std::string& udid) {
  for (const auto& [phone, name] : wifi_devices(state))
    if (same_udid(phone, udid)) return name;
  return {};
}

// Any success also clears the last renewal problem, whichever app it was about. The full stop is
// added only here; the notification uses the text without it.
void record_done(AppState& state, const std::string& text) {
  state.updater_status.with([&](UpdaterStatus& u) {
    u.lastDone = text + ".";
    u.renewalProblem.reset();
    u.renewalReason.reset();
  });
}

// Installs the saved file of an app again to extend its expiry. Each way to fail sets reason, and
// the part after the job turns it into the status, the back-off and perhaps a warning.
vz::Task<void> renew(std::shared_ptr<AppState> state, std::shared_ptr<vz::http::Client> client,
                     std::optional<std::string> token, const UpdaterEnv& env, UpdaterMemory& memory,
                     const UpdaterAction& action, const std::vector<InstallView>& views,
                     const std::vector<RemoteInstall>& installs, vz::UtcTime cycle_time) {
  const RemoteInstall* remote = remote_install_for(installs, action.bundleId, action.udid);
  std::optional<std::string> reason;
  std::optional<InstallJob> job;
  // The views were taken at the start of the cycle and other installs may have run since, so the
  // record is looked up again.
  if (auto record = find_install_record(*state, action.bundleId, action.udid); !record) {
    reason = std::string(kNoRecordOfApp);
  } else {
    InstallRequest request;
    request.ipaUrl = record->ipaUrl;
    request.source = IpaSource{IpaSource::Saved{record->ipaPath}};
    request.appName = record->appName;
    request.bundleId = record->bundleId;
    request.udid = record->udid;
    if (remote) request.appId = remote->appId;
    std::string job_id = start_install_job(state, std::move(request));
    job = co_await wait_for_job(state, job_id, env.clock);
    std::optional<InstallReport> report;
    // Only an install the service knows can be reported. It names buildId, not latestBuildId,
    // because the saved file goes back on, not a newer build.
    if (remote && token) report = InstallReport{action.udid, remote->appId, action.bundleId, std::nullopt, remote->buildId};
    if (!job) {
      reason = std::string(kRenewalTookTooLong);
      // The installation goes on by itself, so this cycle counts it as failed while the report
      // still follows if it ends well.
      if (report) report_when_done(state, client, *token, job_id, std::move(*report), env.clock);
    } else if (job->state == JobState::Failed) {
      reason = job->message;
    } else if (report) {
      report->expiresAt = job->expiresAt;
      (void)co_await report_install(*client, *token, *report);
    }
  }

  // No reason means the job ended as Done, so job holds a value here.
  if (!reason) {
    std::string text = renewal_done_text(action.appName, job->expiresAt, env.clock.utc_now());
    record_done(*state, text);
    // A later failure of this app may warn again.
    memory.warned_keys.erase(action.key);
    if (env.notify) env.notify(text);
    co_return;
  }
  vz::log::warn(kUpdaterTarget, "automatic refresh of {} failed: {}", action.bundleId, *reason);
  // Set on failure only: it keeps the plan from trying this renewal again in each cycle until
  // kSeenFor has passed.
  memory.seen_keys[action.key] = env.clock.utc_now();
  state->updater_status.with([&](UpdaterStatus& u) {
    u.renewalProblem = renewal_problem_text(action.appName, *reason);
    u.renewalReason = *reason;
  });
  auto view = std::find_if(views.begin(), views.end(), [&](const InstallView& v) {
    return v.bundleId == action.bundleId && v.udid == action.udid;
  });
  // Warns once per key, and only when the app had less than kWarnBefore left at the start of the
  // cycle; an earlier failure still leaves time for another try.
  if (view != views.end() && view->expiresAt < cycle_time + kWarnBefore && !memory.warned_keys.count(action.key)) {
    memory.warned_keys.insert(action.key);
    if (env.notify)
      env.notify(fmt::format("{} stops opening in less than a day, so open Velto Zozevadir and press Reinstall",
                             action.appName));
  }
}

vz::Task<void> install_by_itself(std::shared_ptr<AppState> state, std::shared_ptr<vz::http::Client> client,
                                 std::string token, const UpdaterEnv& env, UpdaterMemory& memory,
                                 const UpdaterAction& action) {
  auto outcome = co_await install_account_app(token, action.appId, action.appName, action.udid, action.bundleId,
                                              state, client, env.clock);
  // Marked after success and failure alike, so neither a request nor a build is installed again in
  // the next cycle.
  memory.seen_keys[action.key] = env.clock.utc_now();
  if (!outcome) {
    const std::string& sentence = outcome.error().message();
    vz::log::warn(kUpdaterTarget, "install of {} by itself failed: {}", action.bundleId, sentence);
    // A failed request is told to the service, where it was made; a failed update shows in the
    // local status instead.
    if (action.kind == UpdaterAction::Request) {
      co_await report_request_failed(*client, token, action.udid, action.appId, sentence);
    } else {
      state->updater_status.with([&](UpdaterStatus& u) {
        u.renewalProblem = renewal_problem_text(action.appName, sentence);
        u.renewalReason = sentence;
      });
    }
    co_return;
  }
  std::string text = action.kind == UpdaterAction::Request ? fmt::format("Put {} on your iPhone", action.appName)
                                                           : fmt::format("Updated {} on your iPhone", action.appName);
  record_done(*state, text);
  // Warned keys are renewal keys such as "refresh:<bundle>:<udid>", so the ending finds the one
  // for this app and phone although this action's own key looks different.
  std::string suffix = ":" + action.bundleId + ":" + action.udid;
  std::erase_if(memory.warned_keys, [&](const std::string& k) { return k.ends_with(suffix); });
  if (env.notify) env.notify(text);
}

}  // namespace

// Runs one full cycle and answers whether the service could be asked; without a token it also
// answers true, so the loop does not back off. The memory is held by reference and carries seen
// keys, warnings and waiting times between cycles.
vz::Task<bool> updater_poll(std::shared_ptr<AppState> state, std::shared_ptr<vz::http::Client> client,
                            UpdaterEnv env, UpdaterMemory& memory) {
  // One time for the planning of the whole cycle, so both plans judge keys and expiry dates alike,
  // however long reaching the phones takes.
  const vz::UtcTime now = env.clock.utc_now();
  std::erase_if(memory.seen_keys, [&](const auto& entry) { return now - entry.second >= kSeenFor; });
  const bool auto_update = Settings::load(state->data_dir).autoUpdate.value_or(true);
  // Without a token the keychain will give, the service is not asked.
  const std::optional<std::string> token = read_link_token(state->data_dir).value_or(std::nullopt);
  bool result = true;

  ServiceAnswer answer;
  if (token) result = co_await ask_service(state, client, *token, now, memory, answer);

  const auto views = install_views(state->install_records.copy());
  // Nothing can be installed without an Apple ID, so each new request is answered with that reason
  // and marked seen, which keeps it from being reported again next cycle.
  if (!apple_id_email(*state)) {
    if (token) {
      for (const auto& r : answer.requests) {
        if (!request_key(memory.seen_keys, now, r)) continue;
        co_await report_request_failed(*client, *token, r.udid, r.appId, std::string(kSignedOutOfApple));
        memory.seen_keys[request_key_text(r)] = now;
      }
    }
    state->updater_status.with([](UpdaterStatus& u) { u.waiting.clear(); });
    co_return result;
  }

  // The first plan takes each phone that matters as reachable. It shows whether there is any work
  // at all, so an idle cycle ends without looking for phones.
  std::vector<std::string> known;
  for (const auto& v : views) known.push_back(v.udid);
  for (const auto& r : answer.requests) known.push_back(r.udid);
  auto first_plan =
      plan_updater_actions(known, views, answer.installs, answer.requests, memory.seen_keys, now, auto_update, true);
  if (first_plan.empty()) {
    memory.waiting_since.clear();
    state->updater_status.with([](UpdaterStatus& u) { u.waiting.clear(); });
    co_return result;
  }

  // Reach the phones of the plan: the trusted listed ones, then each missing
  // one once over the Wi-Fi.
  std::vector<std::string> reachable;
  std::vector<Phone> listed = co_await env.phones(*state);
  for (const auto& p : listed)
    if (p.trusted) reachable.push_back(p.udid);
  std::map<std::string, std::string> unreachable;
  std::vector<std::string> probed;
  for (const auto& a : first_plan) {
    if (std::find(reachable.begin(), reachable.end(), a.udid) != reachable.end()) continue;
    // Several actions may share a phone; it is looked for only once per cycle.
    if (std::find(probed.begin(), probed.end(), a.udid) != probed.end()) continue;
    probed.push_back(a.udid);
    auto found = co_await env.reach(a.udid, *state);
    if (found) {
      reachable.push_back(a.udid);
    } else {
      std::string sentence = found.error().message();
      // With several phones away, the status shows the sentence of the last one.
      state->updater_status.with([&](UpdaterStatus& u) { u.problem = sentence; });
      unreachable[a.udid] = std::move(sentence);
    }
  }
  // The same inputs, now with only the phones that were found, so actions for absent phones drop
  // out and are planned again in a later cycle.
  auto plan = plan_updater_actions(reachable, views, answer.installs, answer.requests, memory.seen_keys, now,
                                   auto_update, true);

  // Requests whose phone is away wait up to kSeenFor after they were asked for.
  std::vector<WaitingInstall> waiting;
  if (token) {
    for (const auto& r : answer.requests) {
      if (!request_key(memory.seen_keys, now, r)) continue;
      std::string key = request_key_text(r);
      auto away = unreachable.find(r.udid);
      // The phone was found, so the request is in the plan and no longer waits.
      if (away == unreachable.end()) {
        memory.waiting_since.erase(key);
        continue;
      }
      // emplace keeps an existing entry, so since stays the moment the request first had to wait.
      vz::UtcTime since = memory.waiting_since.emplace(key, now).first->second;
      // If the time of asking cannot be read, the first wait takes its place, so such a request
      // also comes to an end.
      vz::UtcTime reference = vz::parse_rfc3339(r.requestedAt).value_or(since);
      if (now - reference < kSeenFor) {
        waiting.push_back(WaitingInstall{r.appName, device_name_for(*state, r.udid), cached_wifi_name(), since});
        continue;
      }
      // The general "not found" text is swapped for one about the same Wi-Fi; other causes keep
      // their own sentence.
      std::string message = away->second == wifi_reach_message(WifiReachFailure::NotFound)
                                ? std::string(kNotOnSameWifi)
                                : away->second;
      co_await report_request_failed(*client, *token, r.udid, r.appId, message);
      memory.seen_keys[key] = now;
      memory.waiting_since.erase(key);
    }
  }
  // Requests the service no longer lists are forgotten, or the map would keep their keys.
  std::erase_if(memory.waiting_since, [&](const auto& entry) {
    return std::none_of(answer.requests.begin(), answer.requests.end(),
                        [&](const RemoteRequest& r) { return request_key_text(r) == entry.first; });
  });
  state->updater_status.with([&](UpdaterStatus& u) { u.waiting = std::move(waiting); });

  // Installs run one after another, each waited for. Requests and updates exist only when a token
  // brought the service's lists, so the empty token fallback is not reached for them.
  for (const auto& action : plan) {
    if (action.kind == UpdaterAction::Refresh)
      co_await renew(state, client, token, env, memory, action, views, answer.installs, now);
    else
      co_await install_by_itself(state, client, token.value_or(""), env, memory, action);
  }
  co_return result;
}

// ---- the loop ---------------------------------------------------------------------

namespace {

vz::Task<std::vector<Phone>> listed_phones(AppState& state) {
  auto list = co_await current_phones(state);
  co_return std::move(list.first);
}

vz::Task<vz::Result<Phone>> reach_over_wifi(std::string udid, AppState& state) {
  co_return co_await find_phone_on_wifi(std::move(udid), state);
}

}  // namespace

UpdaterEnv UpdaterEnv::real(std::function<void(const std::string&)> notify) {
  return UpdaterEnv{UpdaterClock::real(), std::move(notify), listed_phones, reach_over_wifi};
}

vz::Task<void> updater_task(std::shared_ptr<AppState> state, UpdaterEnv env) {
  auto client = http_client();
  if (!client) {
    vz::log::error(kUpdaterTarget, "the updater cannot run: no HTTP client");
    co_return;
  }
  // Lives as long as this task: seen keys, warnings and the failure count start empty with each
  // run.
  UpdaterMemory memory;
  // A plain timer: a wake-up raised meanwhile stays pending for the first wait.
  co_await env.clock.sleep(kFirstWait);
  for (;;) {
    bool answered = co_await updater_poll(state, *client, env, memory);
    // The count stops at its maximum instead of wrapping to 0, which would end the back-off.
    if (answered) memory.failures = 0;
    else if (memory.failures < std::numeric_limits<uint32_t>::max()) ++memory.failures;
    // Made from the interval the service last gave and the failures so far; a wake-up ends the
    // wait early and starts the next cycle.
    auto timer = env.clock.sleep(updater_wait(memory.pollSeconds, memory.failures));
    (void)co_await state->updater_wake.wait_or(std::move(timer));
  }
}

vz::Task<void> updater_task(std::shared_ptr<AppState> state, std::function<void(const std::string&)> notify_user) {
  co_await updater_task(std::move(state), UpdaterEnv::real(std::move(notify_user)));
}

}  // namespace velto_zozevadir_lib
