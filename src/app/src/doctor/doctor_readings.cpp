// The doctor's readings: one per phone under the phone id's normal form, the
// Apple reading, the recent-install marks, the watch window and the
// full-check request, each behind its own lock.
#include <algorithm>

#include "app/doctor/doctor.hpp"
#include "app/phone.hpp"
#include "app/state.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr auto kRecentInstall = std::chrono::seconds(600);
constexpr auto kWatchWindow = std::chrono::seconds(45);
// Storage is compared in steps of 50 MiB, so small movements do not count. 1001 and 1049 both give
// 20 and are the same, while 1051 gives 21 and is a change.
constexpr uint64_t kStorageStepMib = 50;

bool same_storage(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
  // Unknown equals only unknown; a value that appears or disappears is a change.
  if (!a || !b) return !a && !b;
  return *a / kStorageStepMib == *b / kStorageStepMib;
}

}  // namespace

const char* team_kind_name(TeamKind kind) {
  switch (kind) {
    case TeamKind::Free: return "free";
    case TeamKind::Paid: return "paid";
    case TeamKind::Unknown: break;
  }
  return "unknown";
}

// Hands out a copy, so the caller can use it without the lock and later updates do not show in it.
// An empty phone id finds nothing.
std::optional<PhoneReading> doctor_find(AppState& state, std::string_view udid) {
  if (udid.empty()) return std::nullopt;
  std::string key = udid_key(udid);
  return state.doctor.readings.with([&](auto& readings) -> std::optional<PhoneReading> {
    auto it = readings.find(key);
    if (it == readings.end()) return std::nullopt;
    return it->second;
  });
}

// The check times and seen_apps are left out on purpose of the comparison: a check that finds
// everything as before must not count as a change.
bool reading_changed(const PhoneReading& before, const PhoneReading& next) {
  return !same_storage(before.free_storage_mib, next.free_storage_mib) || before.profiles != next.profiles ||
         before.apps != next.apps || before.last_crash != next.last_crash || before.on_phone != next.on_phone;
}

// The new reading is stored whole even when the result is false, so the check times move on. A
// phone's first reading counts as a change.
bool doctor_store_reading(AppState& state, std::string_view udid, PhoneReading reading) {
  if (udid.empty()) return false;
  std::string key = udid_key(udid);
  return state.doctor.readings.with([&](auto& readings) {
    auto it = readings.find(key);
    if (it == readings.end()) {
      readings.emplace(key, std::move(reading));
      return true;
    }
    // Has to come before the assignment, which overwrites the old reading.
    bool changed = reading_changed(it->second, reading);
    it->second = std::move(reading);
    return changed;
  });
}

std::vector<std::pair<std::string, PhoneReading>> doctor_readings(AppState& state) {
  return state.doctor.readings.with([](auto& readings) {
    return std::vector<std::pair<std::string, PhoneReading>>(readings.begin(), readings.end());
  });
}

AppleReading doctor_apple_reading(AppState& state) { return state.doctor.apple.copy(); }

bool apple_reading_changed(const AppleReading& before, const AppleReading& next) {
  if (before.team_kind != next.team_kind) return true;
  // Two quotas are compared by value; one that appears or disappears is a change by itself,
  // whatever the certificate says.
  if (before.quota && next.quota) return *before.quota != *next.quota || before.certificate_ok != next.certificate_ok;
  if (before.quota || next.quota) return true;
  return before.certificate_ok != next.certificate_ok;
}

bool doctor_set_apple_reading(AppState& state, AppleReading reading) {
  return state.doctor.apple.with([&](AppleReading& stored) {
    bool changed = apple_reading_changed(stored, reading);
    stored = std::move(reading);
    return changed;
  });
}

void doctor_clear_apple_reading(AppState& state) { state.doctor.apple.set(AppleReading{}); }

// Marking a phone again restarts its 600 s. The key is in normal form because has_live_mark looks
// it up that way.
void doctor_mark_recent(AppState& state, std::string_view udid) {
  auto deadline = phone_clock::now() + kRecentInstall;
  state.doctor.recent_installs.with([&](auto& marks) { marks[udid_key(udid)] = deadline; });
}

// Each call moves the end of the window to 45 s from now, so a caller keeps the watch alive by
// calling again in time.
void doctor_watch(AppState& state) {
  auto now = phone_clock::now();
  bool lapsed = state.doctor.watch_until.with([&](auto& until) {
    bool was_lapsed = !until || *until <= now;
    until = now + kWatchWindow;
    return was_lapsed;
  });
  // Only the call that opens a lapsed window wakes the loop; waking on each call would start a
  // round for each one.
  if (lapsed) state.doctor_wake.wake();
}

bool doctor_watched(AppState& state) {
  auto now = phone_clock::now();
  return state.doctor.watch_until.with([&](auto& until) { return until && now < *until; });
}

void doctor_request_full_check(AppState& state) {
  // The flag is set before the wake, so the round that starts finds it.
  state.doctor.full_check_requested.store(true);
  state.doctor_wake.wake();
}

// Merges one lookup into the reading and leaves apps that were not asked about alone. With a and b
// looked up and only a found, on_phone says a true and b false, the old entries of both leave
// apps, and the new a is added.
void doctor_apply_app_lookup(PhoneReading& reading, const std::vector<std::string>& looked_up,
                             const std::vector<InstalledApp>& found) {
  auto is_found = [&](const std::string& b) {
    return std::any_of(found.begin(), found.end(), [&](const InstalledApp& a) { return a.bundleId == b; });
  };
  for (const auto& b : looked_up) reading.on_phone[b] = is_found(b);
  // Only added to here, so an app stays in seen_apps after it has gone from the phone.
  for (const auto& a : found) reading.seen_apps.insert(a.bundleId);
  std::erase_if(reading.apps, [&](const InstalledApp& a) {
    return std::find(looked_up.begin(), looked_up.end(), a.bundleId) != looked_up.end();
  });
  reading.apps.insert(reading.apps.end(), found.begin(), found.end());
  reading.apps_checked_at = phone_clock::now();
}

}  // namespace velto_zozevadir_lib
