/*
 * Gathers the app's shared state into one JSON object. get_state first asks the main thread
 * whether the window is visible, then state_snapshot waits for the phone list and passes it, with
 * a clock taken after that wait, to build_snapshot, which runs without suspending and fills the
 * keys through small helpers. Optional values that are absent come out as null, so their keys stay
 * present. Parts of the state are copied or read one at a time, so two sections can show slightly
 * different moments. Building is not purely a read: an opening request that is too old is cleared
 * on the way.
 */
#include "app/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/app_views.hpp"
#include "app/errors.hpp"
#include "app/phones/devmode.hpp"
#include "app/phones/mux.hpp"
#include "app/servers/lan.hpp"
#include "app/settings.hpp"
#include "app/snapshot_json.hpp"
#include "app/snapshot_sources.hpp"
#include "app/wireless.hpp"
#include "platform/identity.hpp"

namespace velto_zozevadir_lib {

namespace {

using vz::Json;
using namespace snapshot_json;

constexpr const char* kVersion = VZ_VERSION;
// A deep link's request is shown while it is younger than this.
constexpr auto kOpeningLife = std::chrono::seconds(59);
// How long the snapshot waits for the main thread to say whether the window
// is visible.
constexpr auto kWindowAnswerLimit = std::chrono::seconds(1);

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
  // Settings::load falls back to default settings when the file cannot be read, so this section is
  // still produced then: no account, and both switches below true. The switches also read true
  // when their key is absent or of the wrong type; just a stored false turns one off.
  Settings settings = Settings::load(state.data_dir);
  auto problem = snapshot_problem(state);
  // The label goes through shown_link_label, so an account whose link is being forgotten already
  // shows as null while settings still hold it.
  return Json{{"account", text_or_null(shown_link_label(settings))},
              {"autoUpdate", settings.autoUpdate.value_or(true)},
              {"problem", problem ? Json(problem->sentence) : Json(nullptr)},
              {"startWithComputer", settings.startWithComputer.value_or(true)},
              {"updater", updater_json(state.updater_status.copy())}};
}

// The deep link's request while it is young; an old one is dropped here.
Json opening_json(AppState& state, std::chrono::steady_clock::time_point now) {
  return state.opening_request.with([&](std::optional<OpeningRequest>& r) -> Json {
    if (!r) return nullptr;
    // The age is cut to whole seconds before it is compared: 59.9 s counts as 59 and is still
    // shown, while 60.0 s is dropped. Both times come from the steady clock, so setting the
    // computer's clock does not change the age.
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

Json library_json(const LibraryState& lib) {
  // Null and an empty array differ here: apps stays null while the library holds no list at all,
  // and becomes [] for a list with no apps in it. The updates array below has no such null form.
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
  // The channel is shared because the posted call can run after the timeout has ended this
  // coroutine; its own pointer keeps the channel alive until then. Room for one answer lets
  // try_send succeed even if it runs before async_receive is waiting. The concurrent kind is
  // needed since the answer is sent from the main thread and received on this executor.
  auto answer = std::make_shared<Answer>(co_await boost::asio::this_coro::executor, 1);
  app.shell.post([app, answer]() mutable {
    auto* w = main_window(app);
    // A window that does not exist answers false, which is a real answer and not the same as none.
    answer->try_send(boost::system::error_code{}, w && w->is_visible());
  });
  std::optional<bool> visible =
      co_await vz::with_timeout(answer->async_receive(boost::asio::use_awaitable), kWindowAnswerLimit);
  co_return visible;
}

}  // namespace






Json build_snapshot(AppState& state, const PhoneList& phones, const SnapshotClock& now) {
  Json s = Json::object();
  // One copy of the jobs serves both the "jobs" list and the single current "job" further down, so
  // the two cannot disagree about a job that changes while the snapshot is built.
  std::vector<InstallJob> all = all_jobs(state);
  auto jobs = latest_jobs(all);

  s["version"] = kVersion;
  s["platform"] = std::string(vz::platform::kSystemName);
  s["apiPort"] = kLocalApiPort;
  s["apiError"] = text_or_null(state.local_api_status.copy());

  // Read once and used again for "apple" below, so both sections describe the same sign-in.
  SignInStatus sign_in = sign_in_status(state);
  s["signIn"] = sign_in_json(sign_in);
  s["rememberedAppleId"] = text_or_null(apple_id_email(state));
  s["usbDriver"] = phones.second ? "ok" : "missing";

  // The same copy of the records feeds the devices here and the set-up devices below.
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
  // The whole problem goes here, while the "velto" section carries just its sentence.
  s["problem"] = problem ? Json(*problem) : Json(nullptr);

  Wireless wireless = state.wireless_list.copy();
  s["pairedDevices"] = snapshot_paired(wireless);
  s["setUpDevices"] = snapshot_set_up(wireless, records, SetUpFrom::SetUpTime);
  s["computerName"] = text_or_null(snapshot_computer_name());

  // Picked from all jobs rather than from the reduced list in "jobs".
  auto current = current_job(all, now.utc);
  s["job"] = current ? short_job_json(*current) : Json(nullptr);
  s["library"] = library_json(state.library_state.copy());
  return s;
}

vz::Task<Json> state_snapshot(AppState& state) {
  // The clock is read after this wait, so ages in the snapshot count the time spent waiting for
  // phones. With it read before, an opening request could be shown past its life.
  PhoneList phones = co_await current_phones_within(state, kAnswerPatience);
  co_return build_snapshot(state, phones, SnapshotClock::now());
}

vz::Task<CommandResult> get_state(AppHandle app) {
  std::optional<bool> visible = co_await main_window_visible(app);
  // Hidden, missing and unanswered all skip this call; it takes a definite yes from the main
  // thread. The snapshot itself is built in every case, after at most about a second of waiting
  // for that answer.
  if (visible == std::optional<bool>(true)) snapshot_doctor_watch(*app.state);
  Json snapshot = co_await state_snapshot(*app.state);
  co_return snapshot;
}

}  // namespace velto_zozevadir_lib
