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

#include "app/readings.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct AppState;

// The doctor's watch window, opened while the window is visible.
void snapshot_doctor_watch(AppState& state);
// Asks the doctor for a full check of every trusted phone at its next pass.
void snapshot_doctor_full_check(AppState& state);
// The shared multicast-DNS responder, read without creating it: "idle"
// before it was made, "unavailable" when making it failed, "on" while it
// exists. Its owner fills this in; until then it was never made.
std::string snapshot_wifi_scan(AppState& state);
// The doctor's current problem line.
std::optional<Problem> snapshot_problem(AppState& state);
// The doctor's reading of one phone (same_udid).
std::optional<PhoneReading> snapshot_doctor_find(AppState& state, std::string_view udid);
// The doctor's Apple reading.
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
