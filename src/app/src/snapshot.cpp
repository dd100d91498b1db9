#include "app/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/app_views.hpp"
#include "app/devmode.hpp"
#include "app/errors.hpp"
#include "app/lan.hpp"
#include "app/mux.hpp"
#include "app/settings.hpp"
#include "app/snapshot_json.hpp"
#include "app/snapshot_sources.hpp"
#include "app/wireless.hpp"
#include "platform/identity.hpp"

namespace velto_zozevadir_lib {

namespace {

using vz::Json;
using namespace snapshot_json;

constexpr const char* kVersion = "0.1.11";
constexpr size_t kShownJobs = 5;
// A finished job stays the current one this long.
constexpr auto kRecentJob = std::chrono::seconds(600);
// A deep link's request is shown while it is younger than this.
constexpr auto kOpeningLife = std::chrono::seconds(59);
// How long the snapshot waits for the main thread to say whether the window
// is visible.
constexpr auto kWindowAnswerLimit = std::chrono::seconds(1);

Json progress_json(double p) { return std::isfinite(p) ? Json(p) : Json(nullptr); }

Json name_udid(const std::string& name, const std::string& udid) { return Json{{"name", name}, {"udid", udid}}; }

Json sign_in_json(const SignInStatus& s) {
  Json numbers = Json::array();
  for (const auto& n : s.phoneNumbers) numbers.push_back(Json{{"id", n.id}, {"number", n.number}});
  return Json{{"codeSentBySms", s.codeSentBySms},
              {"email", text_or_null(s.email)},
              {"message", text_or_null(s.message)},
              {"phoneNumbers", std::move(numbers)},
              {"state", s.state}};
}

}  // namespace

Json snapshot_devices(AppState& state, const std::vector<Phone>& phones, const std::vector<InstallRecord>& records,
                      vz::UtcTime now) {
  Json out = Json::array();
  for (const auto& phone : phones) {
    Json j = phone;
    auto view = phone_apps_view(state, phone.udid, records, now);
    apps_view(j, view);
    free_apps_view(j, view);
    j["restarting"] = false;
    out.push_back(std::move(j));
  }
  return out;
}

namespace {

Json lan_json(AppState& state) {
  auto port = state.lan_status.with([](const LanStatus& s) { return s.port; });
  auto error = state.lan_status.with([](const LanStatus& s) { return s.error; });
  bool paired = any_launcher_secret(state);
  return Json{{"error", text_or_null(error)}, {"launcherPaired", paired}, {"port", number_or_null(port)}};
}

Json updater_json(const UpdaterStatus& u) {
  Json waiting = Json::array();
  for (const auto& w : u.waiting)
    waiting.push_back(Json{{"appName", w.appName},
                           {"deviceName", w.deviceName},
                           {"since", vz::format_rfc3339(w.since)},
                           {"wifiName", text_or_null(w.wifiName)}});
  return Json{{"lastCheckedAt", time_or_null(u.lastCheckedAt)},
              {"lastDone", text_or_null(u.lastDone)},
              {"problem", text_or_null(u.problem)},
              {"renewalProblem", text_or_null(u.renewalProblem)},
              {"waiting", std::move(waiting)}};
}

Json velto_json(AppState& state) {
  Settings settings = Settings::load(state.data_dir);
  auto problem = snapshot_problem(state);
  return Json{{"account", text_or_null(settings.veltoAccount)},
              {"autoUpdate", settings.autoUpdate.value_or(true)},
              {"problem", problem ? Json(problem->sentence) : Json(nullptr)},
              {"startWithComputer", settings.startWithComputer.value_or(true)},
              {"updater", updater_json(state.updater_status.copy())}};
}

// The deep link's request while it is young; an old one is dropped here.
Json opening_json(AppState& state, std::chrono::steady_clock::time_point now) {
  return state.opening_request.with([&](std::optional<OpeningRequest>& r) -> Json {
    if (!r) return nullptr;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - r->arrivedAt) > kOpeningLife) {
      r.reset();
      return nullptr;
    }
    return Json{{"appId", r->appId}, {"name", r->name}};
  });
}

Json connect_json(const PendingLink& link) {
  return Json{{"code", text_or_null(link.code)}, {"message", text_or_null(link.message)}, {"state", link.state}};
}

}  // namespace

Json snapshot_restarting(AppState& state, const std::vector<Phone>& phones) {
  Json out = Json::array();
  for (const auto& [udid, name] : restarting_phones(state)) {
    bool listed = std::any_of(phones.begin(), phones.end(), [&](const Phone& p) { return same_udid(p.udid, udid); });
    if (!listed) out.push_back(name_udid(name, udid));
  }
  return out;
}

namespace {

const char* team_text(TeamKind kind) {
  switch (kind) {
    case TeamKind::Free: return "free";
    case TeamKind::Paid: return "paid";
    case TeamKind::Unknown: break;
  }
  return nullptr;
}

}  // namespace

Json snapshot_apple(AppState& state, const SignInStatus& sign_in) {
  AppleReading reading = snapshot_apple_reading(state);
  std::optional<AppIdQuota> quota = reading.quota;
  Json left = quota ? number_or_null(quota->app_ids_left) : Json(nullptr);
  Json max = quota ? number_or_null(quota->app_ids_max) : Json(nullptr);
  bool none_left = quota && quota->app_ids_left && *quota->app_ids_left <= 0;
  const char* team = team_text(reading.team_kind);
  return Json{{"appIdsLeft", std::move(left)},
              {"appIdsMax", std::move(max)},
              {"certificateOk", bool_or_null(reading.certificate_ok)},
              {"nextAppIdAt", none_left ? time_or_null(quota->next_app_id_at) : Json(nullptr)},
              {"reason", sign_in.state == "failed" ? Json(explain_apple_error(sign_in.message.value_or("")))
                                                   : Json(nullptr)},
              {"state", sign_in.state},
              {"team", team ? Json(team) : Json(nullptr)}};
}

Json snapshot_paired(const Wireless& w) {
  Json out = Json::array();
  for (const auto& d : w.devices)
    if (d.wifiEnabledAt) out.push_back(name_udid(d.name, d.udid));
  return out;
}

Json snapshot_set_up(const Wireless& w, const std::vector<InstallRecord>& records, SetUpFrom from) {
  std::vector<std::pair<std::string, std::string>> list;  // (udid, name)
  for (const auto& d : w.devices)
    if (d.setUpAt || (from == SetUpFrom::SetUpTimeOrWifi && d.wifiEnabledAt)) list.emplace_back(d.udid, d.name);
  for (const auto& r : records) {
    bool known = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == r.udid; });
    if (!known) list.emplace_back(r.udid, r.deviceName);
  }
  Json out = Json::array();
  for (const auto& [udid, name] : list) out.push_back(name_udid(name, udid));
  return out;
}

namespace {

Json library_json(const LibraryState& lib) {
  Json apps = nullptr;
  if (lib.apps) {
    apps = Json::array();
    for (const auto& a : *lib.apps)
      apps.push_back(Json{{"built", a.built},
                          {"bundleId", a.bundleId},
                          {"id", a.id},
                          {"name", a.name},
                          {"updatedAt", text_or_null(a.updatedAt)}});
  }
  Json making = nullptr;
  if (lib.making) {
    const auto& m = *lib.making;
    making = Json{{"appId", m.appId},
                  {"appName", m.appName},
                  {"bundleId", m.bundleId},
                  {"failed", text_or_null(m.failed)},
                  {"startedAt", vz::format_rfc3339(m.startedAt)},
                  {"udid", m.udid}};
  }
  Json updates = Json::array();
  for (const auto& u : lib.updates)
    updates.push_back(Json{{"appId", u.appId},
                           {"appName", u.appName},
                           {"bundleId", u.bundleId},
                           {"udid", u.udid},
                           {"updateAvailable", u.updateAvailable}});
  return Json{{"apps", std::move(apps)}, {"making", std::move(making)}, {"updates", std::move(updates)}};
}

// Whether the window "main" exists and is visible, asked on the main thread
// (the window belongs to it); nothing when the main thread did not answer.
vz::Task<std::optional<bool>> main_window_visible(AppHandle app) {
  using Answer = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  auto answer = std::make_shared<Answer>(co_await boost::asio::this_coro::executor, 1);
  app.shell.post([app, answer]() mutable {
    auto* w = main_window(app);
    answer->try_send(boost::system::error_code{}, w && w->is_visible());
  });
  std::optional<bool> visible =
      co_await vz::with_timeout(answer->async_receive(boost::asio::use_awaitable), kWindowAnswerLimit);
  co_return visible;
}

}  // namespace

SnapshotClock SnapshotClock::now() { return SnapshotClock{vz::utc_now(), std::chrono::steady_clock::now()}; }

Json job_json(const InstallJob& job) {
  Json j{{"appName", job.appName},
         {"bundleId", text_or_null(job.bundleId)},
         {"deviceUdid", text_or_null(job.deviceUdid)},
         {"expiresAt", time_or_null(job.expiresAt)},
         {"finishedAt", time_or_null(job.finishedAt)},
         {"id", job.id},
         {"message", job.message},
         {"progress", progress_json(static_cast<double>(job.progress))},
         {"startedAt", vz::format_rfc3339(job.startedAt)},
         {"state", job_state_text(job.state)}};
  if (job.appId) j["appId"] = *job.appId;
  if (job.code) j["code"] = job.code;
  return j;
}

Json short_job_json(const InstallJob& job) {
  double tenths = std::round(static_cast<double>(job.progress) * 10) / 10;
  return Json{{"appId", text_or_null(job.appId)},
              {"code", job.code ? Json(job.code) : Json(nullptr)},
              {"id", job.id},
              {"progress", progress_json(tenths)},
              {"state", job_state_text(job.state)}};
}

std::vector<InstallJob> latest_jobs(std::vector<InstallJob> jobs) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const InstallJob& a, const InstallJob& b) { return a.startedAt > b.startedAt; });
  if (jobs.size() > kShownJobs) jobs.resize(kShownJobs);
  return jobs;
}

std::optional<InstallJob> current_job(const std::vector<InstallJob>& jobs, vz::UtcTime now) {
  const InstallJob* best = nullptr;
  for (const auto& j : jobs)
    if (!j.finishedAt && (!best || j.startedAt >= best->startedAt)) best = &j;
  if (!best) {
    for (const auto& j : jobs)
      if (j.finishedAt && now - *j.finishedAt < kRecentJob && (!best || *j.finishedAt >= *best->finishedAt))
        best = &j;
  }
  if (!best) return std::nullopt;
  return *best;
}

Json build_snapshot(AppState& state, const PhoneList& phones, const SnapshotClock& now) {
  Json s = Json::object();
  std::vector<InstallJob> all = all_jobs(state);
  auto jobs = latest_jobs(all);

  s["version"] = kVersion;
  s["platform"] = std::string(vz::platform::kSystemName);
  s["apiPort"] = kLocalApiPort;
  s["apiError"] = text_or_null(state.local_api_status.copy());

  SignInStatus sign_in = sign_in_status(state);
  s["signIn"] = sign_in_json(sign_in);
  s["rememberedAppleId"] = text_or_null(apple_id_email(state));
  s["usbDriver"] = phones.second ? "ok" : "missing";

  std::vector<InstallRecord> records = state.install_records.copy();
  s["devices"] = snapshot_devices(state, phones.first, records, now.utc);
  s["installs"] = snapshot_installs(state, now.utc);
  Json shown = Json::array();
  for (const auto& j : jobs) shown.push_back(job_json(j));
  s["jobs"] = std::move(shown);

  s["lan"] = lan_json(state);
  s["usb"] = mux_status();
  s["supportInstall"] = Json{{"message", ""}, {"state", "idle"}};
  s["velto"] = velto_json(state);
  s["opening"] = opening_json(state, now.mono);

  s["connect"] = connect_json(state.pending_link.copy());
  s["wifiName"] = text_or_null(snapshot_wifi_name());
  s["restartingDevices"] = snapshot_restarting(state, phones.first);
  s["computer"] = snapshot_computer_facts();
  s["apple"] = snapshot_apple(state, sign_in);

  auto problem = snapshot_problem(state);
  s["problem"] = problem ? Json(*problem) : Json(nullptr);

  Wireless wireless = state.wireless_list.copy();
  s["pairedDevices"] = snapshot_paired(wireless);
  s["setUpDevices"] = snapshot_set_up(wireless, records, SetUpFrom::SetUpTime);
  s["computerName"] = text_or_null(snapshot_computer_name());

  auto current = current_job(all, now.utc);
  s["job"] = current ? short_job_json(*current) : Json(nullptr);
  s["library"] = library_json(state.library_state.copy());
  return s;
}

vz::Task<Json> state_snapshot(AppState& state) {
  PhoneList phones = co_await current_phones(state);
  co_return build_snapshot(state, phones, SnapshotClock::now());
}

vz::Task<CommandResult> get_state(AppHandle app) {
  std::optional<bool> visible = co_await main_window_visible(app);
  if (visible == std::optional<bool>(true)) snapshot_doctor_watch(*app.state);
  Json snapshot = co_await state_snapshot(*app.state);
  co_return snapshot;
}

}  // namespace velto_zozevadir_lib
