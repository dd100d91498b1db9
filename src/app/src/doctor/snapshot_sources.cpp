/*
 * Passes the snapshot's questions on to the doctor's readings, the current problem and the facts
 * about the computer and its Wi-Fi, and keeps no state of its own. Most calls only read, but
 * reporting a watch or asking for a full check can wake the doctor's loop.
 */
#include "app/snapshot_sources.hpp"

#include "app/doctor/doctor.hpp"
#include "app/phones/network.hpp"
#include "app/state.hpp"

namespace velto_zozevadir_lib {

void snapshot_doctor_watch(AppState& state) { doctor_watch(state); }

void snapshot_doctor_full_check(AppState& state) { doctor_request_full_check(state); }

std::string snapshot_wifi_scan(AppState&) { return "idle"; }

std::optional<Problem> snapshot_problem(AppState& state) { return current_problem(state); }

std::optional<PhoneReading> snapshot_doctor_find(AppState& state, std::string_view udid) {
  return doctor_find(state, udid);
}

AppleReading snapshot_apple_reading(AppState& state) { return doctor_apple_reading(state); }

vz::Json snapshot_computer_facts() { return computer_facts(); }

std::optional<std::string> snapshot_computer_name() { return computer_name(); }

std::optional<std::string> snapshot_wifi_name() { return cached_wifi_name(); }

// With a team id the identifier has to start with exactly that id and a dot. Without one, all up
// to the first dot is cut, so "TEAM.one.demo" gives "one.demo"; an identifier without a dot gives
// nullopt.
std::optional<std::string> bundle_id_from_app_identifier(std::string_view app_identifier,
                                                         const std::optional<std::string>& team_id) {
  if (team_id) {
    std::string prefix = *team_id + ".";
    if (!app_identifier.starts_with(prefix)) return std::nullopt;
    return std::string(app_identifier.substr(prefix.size()));
  }
  auto dot = app_identifier.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(app_identifier.substr(dot + 1));
}

}  // namespace velto_zozevadir_lib
