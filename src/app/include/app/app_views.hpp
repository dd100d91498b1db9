// Two views of the apps the companion put on the user's phones: the flat
// list of install records, and for one phone its apps joined with what the
// doctor last found on it, its free storage and its free-app count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/installs.hpp"
#include "app/snapshot_sources.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

// A phone may hold at most this many apps of a free Apple ID at once.
inline constexpr uint32_t kFreeAppsMax = 3;
inline constexpr size_t kMaxPhoneApps = 20;

struct AppEntry {
  std::optional<std::string> build;
  std::string bundleId;
  std::optional<vz::UtcTime> expiresAt;
  std::optional<bool> installed;
  std::optional<vz::UtcTime> lastCrashAt;
  bool profile = false;
  bool removed = false;
  bool operator==(const AppEntry&) const = default;
};
void to_json(vz::Json& j, const AppEntry& e);

struct FreeApps {
  uint32_t used = 0;
  uint32_t max = kFreeAppsMax;
  bool operator==(const FreeApps&) const = default;
};

struct PhoneAppsView {
  std::optional<uint64_t> freeStorageMb;
  std::optional<std::vector<AppEntry>> apps;
  std::optional<FreeApps> freeApps;
};

// The phone's identifier list: the signed ids of its install records (in
// record order, duplicates kept), then the service's ids ("one.velto.")
// named by its profiles that are not in the list yet; at most 20.
std::vector<std::string> velto_records_for(const std::vector<InstallRecord>& records, std::string_view udid,
                                           const std::vector<ProfileSummary>& profiles);
// The phone's removed list: the ids of the identifier list that the phone's
// installation service did not find and that were seen on it or installed
// on it by a record.
std::vector<std::string> velto_installs_for(const std::vector<InstallRecord>& records, std::string_view udid,
                                            const PhoneReading& reading);

// The view from a reading (none: the phone was never read) and the team kind.
PhoneAppsView phone_apps_view(const std::optional<PhoneReading>& reading, TeamKind team, std::string_view udid,
                              const std::vector<InstallRecord>& records, vz::UtcTime now);
// The same from the doctor's readings in the managed state.
PhoneAppsView phone_apps_view(AppState& state, std::string_view udid, const std::vector<InstallRecord>& records,
                              vz::UtcTime now);

// Write `freeApps` ({max, used} or null) and `apps` (array or null) into a
// phone object.
void free_apps_view(vz::Json& phone, const PhoneAppsView& view);
void apps_view(vz::Json& phone, const PhoneAppsView& view);

// The install records view: one object per record, soonest expiry first.
using ReadingLookup = std::function<std::optional<PhoneReading>(std::string_view udid)>;
vz::Json snapshot_installs(std::vector<InstallRecord> records, const ReadingLookup& find, vz::UtcTime now);
vz::Json snapshot_installs(AppState& state, vz::UtcTime now);

}  // namespace velto_zozevadir_lib
