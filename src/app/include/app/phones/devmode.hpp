// Developer Mode: the status read over lockdown, the one request per plug-in
// that makes a phone show its switch, and the phones that restart to turn it on.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/phone.hpp"
#include "ostrel/provider.hpp"
#include "vz/async.hpp"
#include "vz/json.hpp"

namespace velto_zozevadir_lib {

struct AppState;

enum class DevModeStatus { Off, On, Unknown, PairRecordRefused, Failed };

// Every failure is one of the answers.
vz::Task<DevModeStatus> read_devmode_status(const ostrel::OstrelProvider& provider);

void update_restarting_phones(AppState& state, const std::set<std::string>& cable_udids);
vz::Task<void> reveal_developer_mode(AppState& state, std::vector<Phone>& phones);
// (udid, name) of the phones that restart (entries younger than 150 s).
std::vector<std::pair<std::string, std::string>> restarting_phones(AppState& state);

// The phones restarting to turn Developer Mode on that the list does not
// show, as {name, udid} objects.
vz::Json snapshot_restarting(AppState& state, const std::vector<Phone>& phones);

}  // namespace velto_zozevadir_lib
