// The JSON forms of the state's parts that the window's snapshot, the local
// API's status answer and the presence heartbeat share.
#include "app/state_json.hpp"

#include <algorithm>
#include <cmath>

#include "app/app_views.hpp"
#include "app/errors.hpp"
#include "app/snapshot_json.hpp"
#include "app/snapshot_sources.hpp"

namespace velto_zozevadir_lib {

namespace {

using vz::Json;
using namespace snapshot_json;

constexpr size_t kShownJobs = 5;
// A finished job stays the current one this long.
constexpr auto kRecentJob = std::chrono::seconds(600);

// JSON has no form for NaN or infinity, so such a progress is sent as null.
Json progress_json(double p) { return std::isfinite(p) ? Json(p) : Json(nullptr); }

Json name_udid(const std::string& name, const std::string& udid) { return Json{{"name", name}, {"udid", udid}}; }

// Returns null for an unknown kind, so callers must test the pointer before building JSON text
// from it.
const char* team_text(TeamKind kind) {
  switch (kind) {
    case TeamKind::Free: return "free";
    case TeamKind::Paid: return "paid";
    case TeamKind::Unknown: break;
  }
  return nullptr;
}

}  // namespace

// Takes both clocks in one place: the wall clock can be compared with stored times, while the
// steady clock suits measuring elapsed time because it does not jump when the system time is
// changed.
SnapshotClock SnapshotClock::now() { return SnapshotClock{vz::utc_now(), std::chrono::steady_clock::now()}; }

Json snapshot_devices(AppState& state, const std::vector<Phone>& phones, const std::vector<InstallRecord>& records,
                      vz::UtcTime now) {
  Json out = Json::array();
  for (const auto& phone : phones) {
    Json j = phone;
    // One view feeds both app blocks, so they rest on the same records and the same `now`.
    auto view = phone_apps_view(state, phone.udid, records, now);
    apps_view(j, view);
    free_apps_view(j, view);
    j["restarting"] = false;
    out.push_back(std::move(j));
  }
  return out;
}

Json snapshot_apple(AppState& state, const SignInStatus& sign_in) {
  AppleReading reading = snapshot_apple_reading(state);
  std::optional<AppIdQuota> quota = reading.quota;
  Json left = quota ? number_or_null(quota->app_ids_left) : Json(nullptr);
  Json max = quota ? number_or_null(quota->app_ids_max) : Json(nullptr);
  // An unknown count is not treated as zero. With 0 left, `nextAppIdAt` carries the quota's time;
  // with 3 left or no count it is null. The flag also implies that `quota` is set, which makes the
  // later dereference valid.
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

// Wireless devices go in first and records only add udids not yet listed, so a device's own name
// wins over the one in a record. For example, a set-up device A with records for A, B and B gives
// A, B. A device that has only a Wi-Fi time counts just under `SetUpTimeOrWifi`, unless a record
// names it.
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

Json sign_in_json(const SignInStatus& s) {
  Json numbers = Json::array();
  for (const auto& n : s.phoneNumbers) numbers.push_back(Json{{"id", n.id}, {"number", n.number}});
  return Json{{"codeSentBySms", s.codeSentBySms},
              {"email", text_or_null(s.email)},
              {"message", text_or_null(s.message)},
              {"phoneNumbers", std::move(numbers)},
              {"state", s.state}};
}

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
  // These two keys are left out when there is no value, whereas the other optional fields, and
  // both of these in `short_job_json`, are written as null.
  if (job.appId) j["appId"] = *job.appId;
  if (job.code) j["code"] = job.code;
  return j;
}

Json short_job_json(const InstallJob& job) {
  // Rounds to one decimal: 42.37 becomes 423.7, then 424, then 42.4. Smaller changes in progress
  // therefore often give identical JSON. A non-finite value passes through the rounding and ends
  // as null.
  double tenths = std::round(static_cast<double>(job.progress) * 10) / 10;
  return Json{{"appId", text_or_null(job.appId)},
              {"code", job.code ? Json(job.code) : Json(nullptr)},
              {"id", job.id},
              {"progress", progress_json(tenths)},
              {"state", job_state_text(job.state)}};
}

// Sorts its own copy, newest start first, before cutting, so the oldest jobs are the ones dropped.
// The stable sort keeps jobs with equal start times in their given order.
std::vector<InstallJob> latest_jobs(std::vector<InstallJob> jobs) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const InstallJob& a, const InstallJob& b) { return a.startedAt > b.startedAt; });
  if (jobs.size() > kShownJobs) jobs.resize(kShownJobs);
  return jobs;
}

// An unfinished job wins over a finished one, however recent that is. The result is a copy, so it
// stays valid after `jobs` is gone.
std::optional<InstallJob> current_job(const std::vector<InstallJob>& jobs, vz::UtcTime now) {
  const InstallJob* best = nullptr;
  // The `>=` lets the later entry in the list win when start times are equal.
  for (const auto& j : jobs)
    if (!j.finishedAt && (!best || j.startedAt >= best->startedAt)) best = &j;
  if (!best) {
    // Reached only with `best` still null, so from here it can point only to finished jobs and
    // reading its `finishedAt` is valid. The limit is exclusive: a job finished 599 seconds ago
    // still counts, one finished 600 seconds ago does not.
    for (const auto& j : jobs)
      if (j.finishedAt && now - *j.finishedAt < kRecentJob && (!best || *j.finishedAt >= *best->finishedAt))
        best = &j;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace velto_zozevadir_lib
