/*
 * Turns install records and what was last read from a phone into the JSON of its apps and of all
 * installs. For one phone, the bundle ids come from its records and its profiles; each id is then
 * merged with its record, best profile and reading into one entry, and the finished view is
 * written into the phone's object. The overloads that take the state only fetch their inputs and
 * hand them to the plain ones, which take the time as an argument. An unknown value is kept apart
 * from a false or zero one and ends as JSON null.
 */
#include "app/app_views.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/phone.hpp"
#include "app/state.hpp"
#include "app/snapshot_json.hpp"

namespace velto_zozevadir_lib {

namespace {

using vz::Json;

// Two weeks of a free development profile: 7 days and one hour at most.
constexpr auto kFreeProfileLife = std::chrono::seconds(608'400);
// Filters profiles only; an install record counts whatever its signed id begins with.
constexpr std::string_view kVeltoPrefix = "one.velto.";

bool on_phone_of(const InstallRecord& r, std::string_view udid) { return same_udid(r.udid, udid); }

// The phone's install record of the signed bundle id `b`, if any.
const InstallRecord* record_of(const std::vector<InstallRecord>& records, std::string_view udid,
                               const std::string& b) {
  // The first match wins. The pointer aims into the caller's vector, so it holds only while that
  // vector lives unchanged.
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const InstallRecord& r) { return on_phone_of(r, udid) && r.signedBundleId == b; });
  return it == records.end() ? nullptr : &*it;
}

std::optional<std::string> profile_bundle_id(const ProfileSummary& p) {
  if (!p.appId) return std::nullopt;
  return bundle_id_from_app_identifier(*p.appId, p.teamId);
}

// The profile for `b` with the latest expiry (one without an expiry ranks
// lowest; on a tie the later one wins).
const ProfileSummary* best_profile(const std::vector<ProfileSummary>& profiles, const std::string& b) {
  const ProfileSummary* best = nullptr;
  for (const auto& p : profiles) {
    // A profile without an app id gives an empty optional, which equals no string, so it is
    // skipped here.
    if (profile_bundle_id(p) != b) continue;
    // With expiries none, day 5, day 3, day 5 the choice moves to the first day 5, stays there
    // past day 3, and ends on the last day 5.
    if (!best || !best->expiresAt || (p.expiresAt && *p.expiresAt >= *best->expiresAt)) best = &p;
  }
  return best;
}

// Counts distinct app ids, not profiles: two live profiles of one app use one place.
uint32_t free_apps_used(const std::vector<ProfileSummary>& profiles, vz::UtcTime now) {
  std::set<std::string> ids;
  for (const auto& p : profiles) {
    if (!p.appId || !p.createdAt || !p.expiresAt) continue;
    // A seven-day profile lasts 604,800 seconds and passes the limit of 608,400; a one-year
    // profile is left out of the count.
    if (*p.expiresAt - *p.createdAt > kFreeProfileLife) continue;
    if (*p.expiresAt <= now) continue;
    ids.insert(*p.appId);
  }
  return static_cast<uint32_t>(ids.size());
}

AppEntry app_entry(const std::string& b, const std::vector<InstallRecord>& records, std::string_view udid,
                   const PhoneReading& reading, const std::vector<std::string>& removed, vz::UtcTime now) {
  const InstallRecord* record = record_of(records, udid, b);
  const ProfileSummary* profile = best_profile(reading.profiles, b);
  auto found = std::find_if(reading.apps.begin(), reading.apps.end(),
                            [&](const InstalledApp& a) { return a.bundleId == b; });

  AppEntry e;
  if (record) {
    e.bundleId = record->bundleId;
  } else if (profile && profile->teamId && b.ends_with("." + *profile->teamId)) {
    // Takes the team id and its dot off the end: "one.velto.foo.ABCDE12345" has 24 characters, and
    // 24 - 10 - 1 keeps the 13 of "one.velto.foo". A record, when there is one, already knows the
    // unsigned id.
    e.bundleId = b.substr(0, b.size() - profile->teamId->size() - 1);
  } else {
    e.bundleId = b;
  }
  if (found != reading.apps.end()) e.build = found->version;
  // Stays unset when the reading has no answer for this id, which differs from "not installed".
  if (auto it = reading.on_phone.find(b); it != reading.on_phone.end()) e.installed = it->second;
  // The profile's own expiry goes before the record's, which serves only when the profile is
  // absent or has no date.
  if (profile && profile->expiresAt) {
    e.expiresAt = profile->expiresAt;
  } else if (record) {
    e.expiresAt = record->expiresAt;
  }
  // A profile without an expiry counts as present; one that expires exactly now does not.
  e.profile = profile && (!profile->expiresAt || *profile->expiresAt > now);
  if (auto it = reading.last_crash.find(b); it != reading.last_crash.end()) e.lastCrashAt = it->second;
  e.removed = std::find(removed.begin(), removed.end(), b) != removed.end();
  return e;
}

}  // namespace

void to_json(Json& j, const AppEntry& e) {
  j = Json::object();
  j["build"] = snapshot_json::text_or_null(e.build);
  j["bundleId"] = e.bundleId;
  j["expiresAt"] = snapshot_json::time_or_null(e.expiresAt);
  j["installed"] = snapshot_json::bool_or_null(e.installed);
  j["lastCrashAt"] = snapshot_json::time_or_null(e.lastCrashAt);
  j["profile"] = e.profile;
  j["removed"] = e.removed;
}

std::vector<std::string> velto_records_for(const std::vector<InstallRecord>& records, std::string_view udid,
                                           const std::vector<ProfileSummary>& profiles) {
  std::vector<std::string> ids;
  for (const auto& r : records)
    if (on_phone_of(r, udid)) ids.push_back(r.signedBundleId);
  for (const auto& p : profiles) {
    auto b = profile_bundle_id(p);
    if (!b || !b->starts_with(kVeltoPrefix)) continue;
    if (std::find(ids.begin(), ids.end(), *b) == ids.end()) ids.push_back(std::move(*b));
  }
  // Records were added first, so the cut drops ids known only from profiles before it touches a
  // record.
  if (ids.size() > kMaxPhoneApps) ids.resize(kMaxPhoneApps);
  return ids;
}

std::vector<std::string> velto_installs_for(const std::vector<InstallRecord>& records, std::string_view udid,
                                            const PhoneReading& reading) {
  std::vector<std::string> removed;
  for (const auto& b : velto_records_for(records, udid, reading.profiles)) {
    auto it = reading.on_phone.find(b);
    // Only a definite "no" goes on: an id the reading does not mention is unknown, not removed.
    if (it == reading.on_phone.end() || it->second) continue;
    // A profile alone does not prove the app was ever installed, so an earlier sighting or an
    // install record is needed too.
    if (reading.seen_apps.contains(b) || record_of(records, udid, b)) removed.push_back(b);
  }
  return removed;
}

PhoneAppsView phone_apps_view(const std::optional<PhoneReading>& reading, TeamKind team, std::string_view udid,
                              const std::vector<InstallRecord>& records, vz::UtcTime now) {
  PhoneAppsView view;
  if (!reading) return view;
  auto ids = velto_records_for(records, udid, reading->profiles);
  auto removed = velto_installs_for(records, udid, *reading);
  std::vector<AppEntry> apps;
  for (const auto& b : ids) {
    if (apps.size() == kMaxPhoneApps) break;
    apps.push_back(app_entry(b, records, udid, *reading, removed, now));
  }
  // Set even when the list is empty, so a phone that was read shows [] while one without a reading
  // shows null.
  view.apps = std::move(apps);
  view.freeStorageMb = reading->free_storage_mib;
  // Without a check or a single profile, a count of 0 would look like a known fact, so the field
  // stays unset; for a paid team it is left unset too.
  if (team != TeamKind::Paid && (reading->checked_at || !reading->profiles.empty()))
    view.freeApps = FreeApps{free_apps_used(reading->profiles, now), kFreeAppsMax};
  return view;
}

PhoneAppsView phone_apps_view(AppState& state, std::string_view udid, const std::vector<InstallRecord>& records,
                              vz::UtcTime now) {
  auto reading = snapshot_doctor_find(state, udid);
  return phone_apps_view(reading, snapshot_apple_reading(state).team_kind, udid, records, now);
}

void free_apps_view(Json& phone, const PhoneAppsView& view) {
  phone["freeApps"] = view.freeApps ? Json{{"max", view.freeApps->max}, {"used", view.freeApps->used}} : Json(nullptr);
  phone["freeStorageMb"] = snapshot_json::number_or_null(view.freeStorageMb);
}

void apps_view(Json& phone, const PhoneAppsView& view) {
  // Converting the vector calls to_json for each entry; the explicit Json around null gives both
  // branches one type.
  phone["apps"] = view.apps ? Json(*view.apps) : Json(nullptr);
}

// Takes the records by value because it sorts them: soonest expiry first, equal expiries in their
// given order.
Json snapshot_installs(std::vector<InstallRecord> records, const ReadingLookup& find, vz::UtcTime now) {
  std::stable_sort(records.begin(), records.end(),
                   [](const InstallRecord& a, const InstallRecord& b) { return a.expiresAt < b.expiresAt; });
  Json out = Json::array();
  for (const auto& r : records) {
    // Whole seconds, negative once expired. The days below are rounded up: 1 second gives 1,
    // 86,400 give 1, 86,401 give 2, and zero or less gives 0.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(r.expiresAt - now).count();
    Json on_phone = nullptr;
    if (auto reading = find(r.udid)) {
      if (auto it = reading->on_phone.find(r.signedBundleId); it != reading->on_phone.end()) on_phone = it->second;
    }
    // With an error code, a path that cannot be examined counts as not kept instead of throwing
    // and losing the whole list.
    std::error_code ec;
    bool kept = !r.ipaPath.empty() && std::filesystem::exists(std::filesystem::path(r.ipaPath), ec);
    out.push_back(Json{
        {"appName", r.appName},
        {"bundleId", r.bundleId},
        {"canReinstall", kept},
        {"deviceName", r.deviceName},
        {"expired", r.expiresAt <= now},
        {"expiresAt", vz::format_rfc3339(r.expiresAt)},
        {"expiresInDays", left > 0 ? (left + 86'399) / 86'400 : 0},
        {"installedAt", vz::format_rfc3339(r.installedAt)},
        {"onPhone", on_phone},
        {"signedBundleId", r.signedBundleId},
        {"udid", r.udid},
    });
  }
  return out;
}

Json snapshot_installs(AppState& state, vz::UtcTime now) {
  return snapshot_installs(state.install_records.copy(),
                           [&](std::string_view udid) { return snapshot_doctor_find(state, udid); }, now);
}

}  // namespace velto_zozevadir_lib
