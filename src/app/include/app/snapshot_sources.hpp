// What the state snapshot reads from the parts of the program that keep
// their own readings: the doctor (its phone readings, its Apple reading, its
// watch window and its problem line) and this computer's network facts.
//
// Each function below answers what its part holds before it has produced
// anything. The part that owns the value replaces the function's body when
// it is built; the snapshot and the app views only call these functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/phone_facts.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct AppState;

// The doctor's problem line.
struct Problem {
  std::string sentence;
  std::string code;
  std::optional<std::string> device;  // "computer" or "iphone"
  bool operator==(const Problem&) const = default;
};
// {code, device (left out when none), sentence}.
void to_json(vz::Json& j, const Problem& p);

// The doctor's types; they move to the doctor when it is built.
enum class TeamKind { Free, Paid, Unknown };

struct AppIdQuota {
  std::optional<int64_t> app_ids_left;
  std::optional<int64_t> app_ids_max;
  std::vector<std::string> app_id_identifiers;
  std::optional<vz::UtcTime> next_app_id_at;
};

struct AppleReading {
  std::optional<AppIdQuota> quota;  // none until the first reading
  TeamKind team_kind = TeamKind::Unknown;
  std::optional<bool> certificate_ok;
};

// What the doctor last learned about one phone.
struct PhoneReading {
  std::optional<uint64_t> free_storage_mib;
  std::vector<ProfileSummary> profiles;
  // The service's apps found on the phone (`version` is the build).
  std::vector<InstalledApp> apps;
  // Set once a full check read the phone (and so its profiles).
  std::optional<std::chrono::steady_clock::time_point> checked_at;
  std::map<std::string, vz::UtcTime> last_crash;
  std::set<std::string> seen_apps;
  std::map<std::string, bool> on_phone;
};

// The doctor's watch window, opened while the window is visible. The doctor
// fills this in; until then there is nothing to open.
void snapshot_doctor_watch(AppState& state);
// Asks the doctor for a full check of every trusted phone at its next pass.
// The doctor fills this in; until then there is nobody to ask.
void snapshot_doctor_full_check(AppState& state);
// The shared multicast-DNS responder, read without creating it: "idle"
// before it was made, "unavailable" when making it failed, "on" while it
// exists. Its owner fills this in; until then it was never made.
std::string snapshot_wifi_scan(AppState& state);
// The doctor's current problem line. The doctor fills this in; until then
// there is no problem.
std::optional<Problem> snapshot_problem(AppState& state);
// The doctor's reading of one phone (same_udid, stored id first). The doctor
// fills this in; until then no phone has a reading.
std::optional<PhoneReading> snapshot_doctor_find(AppState& state, std::string_view udid);
// The doctor's Apple reading. The doctor fills this in; until then the team
// is not known and there is no quota and no certificate verdict.
AppleReading snapshot_apple_reading(AppState& state);

// This computer's network facts as the snapshot's `computer` object.
vz::Json snapshot_computer_facts();
// This computer's name.
std::optional<std::string> snapshot_computer_name();
// The Wi-Fi name the network-facts code cached last (no program is run).
std::optional<std::string> snapshot_wifi_name();

// The bundle id part of a profile's application identifier: with a team id,
// the part after "<team>." (none when it does not begin so); without one,
// the part after the first "." (none without a ".").
std::optional<std::string> bundle_id_from_app_identifier(std::string_view app_identifier,
                                                         const std::optional<std::string>& team_id);

}  // namespace velto_zozevadir_lib
