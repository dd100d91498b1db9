// What the companion last learned about the phones, the Apple account and
// this computer: the readings the doctor keeps in the managed state, and the
// problem line made from them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "app/clock.hpp"
#include "app/locked.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

enum class TeamKind { Free, Paid, Unknown };
// "free", "paid", "unknown".
const char* team_kind_name(TeamKind kind);

// The developer team's App ID quota.
struct AppIdQuota {
  std::optional<int64_t> app_ids_left;  // availableQuantity
  std::optional<int64_t> app_ids_max;   // maxQuantity
  std::vector<std::string> app_id_identifiers;
  std::optional<vz::UtcTime> next_app_id_at;  // the earliest App ID that frees
  bool operator==(const AppIdQuota&) const = default;
};

struct AppleReading {
  std::optional<AppIdQuota> quota;  // none until the first successful reading
  std::optional<phone_clock::Clock::time_point> read_at;  // the last attempt
  TeamKind team_kind = TeamKind::Unknown;
  std::optional<bool> certificate_ok;  // none: no verdict
};

struct ProfileSummary {
  std::string uuid;
  std::optional<std::string> appId;
  std::optional<std::string> teamId;
  std::optional<vz::UtcTime> createdAt;
  std::optional<vz::UtcTime> expiresAt;
  bool operator==(const ProfileSummary&) const = default;
};

struct InstalledApp {
  std::string bundleId;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  bool operator==(const InstalledApp&) const = default;
};

// What the doctor last learned about one phone.
struct PhoneReading {
  std::optional<uint64_t> free_storage_mib;
  std::vector<ProfileSummary> profiles;
  // The service's apps found on the phone (`version` is the build).
  std::vector<InstalledApp> apps;
  // When a full check last read the phone (and so its profiles).
  std::optional<phone_clock::Clock::time_point> checked_at;
  // When the service's apps were last looked up on the phone.
  std::optional<phone_clock::Clock::time_point> apps_checked_at;
  std::map<std::string, vz::UtcTime> last_crash;
  std::set<std::string> seen_apps;
  std::map<std::string, bool> on_phone;
};

struct UsbFacts {
  bool appleDevice = false;
  bool appleDriver = false;
  bool muxInterface = false;
  bool operator==(const UsbFacts&) const = default;
};

struct ComputerFacts {
  std::optional<bool> internet;
  std::optional<bool> apple;
  std::optional<bool> velto;
  bool vpn = false;
  std::optional<std::string> localNetwork;
  UsbFacts usb;
  std::vector<std::string> subnets;
  bool operator==(const ComputerFacts&) const = default;
};
void to_json(vz::Json& j, const ComputerFacts& f);

// The built-in TCP fallback of the computer checks (a setting of the build).
std::vector<std::pair<std::string, uint16_t>> builtin_tcp_probes();

// Where the computer checks reach beside the developer services' host.
struct DoctorConfig {
  // The service's base address for its /api/health; api_base() when none.
  std::optional<std::string> service_base;
  std::vector<std::pair<std::string, uint16_t>> tcp_probes = builtin_tcp_probes();
};

// The doctor's part of the managed state. Each member has its own lock and
// no operation holds two of them. The loop's wake-up is AppState::doctor_wake.
struct DoctorState {
  using TimePoint = phone_clock::Clock::time_point;
  // One reading per phone, under the phone id's normal form (udid_key), so a
  // phone spelled two ways never leaves a second, stale reading behind.
  Locked<std::map<std::string, PhoneReading>> readings;
  Locked<std::optional<ComputerFacts>> last_facts;
  Locked<std::map<std::string, TimePoint>> recent_installs;
  Locked<std::set<std::string>> round_phones;
  Locked<std::optional<TimePoint>> watch_until;
  Locked<std::optional<TimePoint>> last_phone_read;
  Locked<AppleReading> apple;
  std::atomic<bool> full_check_requested{false};
  // Set before the loop starts; never changed while it runs.
  DoctorConfig config;
};

struct AppState;

// The readings' accessors (doctor_readings.cpp).
// The reading of the phone, found by same_udid; none for an empty id.
std::optional<PhoneReading> doctor_find(AppState& state, std::string_view udid);
// Stores the reading as the phone's one reading; true when something users
// see changed (free space by 50-MiB steps, profiles, apps, crashes, on_phone).
// An empty id stores nothing.
bool doctor_store_reading(AppState& state, std::string_view udid, PhoneReading reading);
// Whether `next` differs from `before` in what users see.
bool reading_changed(const PhoneReading& before, const PhoneReading& next);
// Every stored reading with its key.
std::vector<std::pair<std::string, PhoneReading>> doctor_readings(AppState& state);

AppleReading doctor_apple_reading(AppState& state);
// Replaces the Apple reading; true when it changed (read_at never counts).
bool doctor_set_apple_reading(AppState& state, AppleReading reading);
bool apple_reading_changed(const AppleReading& before, const AppleReading& next);
// Empties the Apple reading (at sign-out).
void doctor_clear_apple_reading(AppState& state);

// The phone was just installed to: its apps are looked up every 60 s for the
// next 600 s.
void doctor_mark_recent(AppState& state, std::string_view udid);
// Somebody watches: the doctor counts as watched for the next 45 s, and is
// woken when the window had lapsed.
void doctor_watch(AppState& state);
bool doctor_watched(AppState& state);
// The next round gives every trusted phone a full check, crash reports included.
void doctor_request_full_check(AppState& state);

// Merges one lookup of the service's apps into a reading.
void doctor_apply_app_lookup(PhoneReading& reading, const std::vector<std::string>& looked_up,
                             const std::vector<InstalledApp>& found);

// The problem line: the one thing that is wrong right now.
struct Problem {
  std::string sentence;
  std::string code;
  std::optional<std::string> device;  // "computer" or "iphone"
  bool operator==(const Problem&) const = default;
};
// {code, device (left out when none), sentence}, sorted keys.
void to_json(vz::Json& j, const Problem& p);
// {code, sentence, device (left out when none)}, in the record's order.
void to_json(vz::OrderedJson& j, const Problem& p);

}  // namespace velto_zozevadir_lib
