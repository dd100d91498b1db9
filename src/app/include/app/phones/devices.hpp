// The phone list: the multiplexer's phones read over lockdown, the phones
// set up for Wi-Fi that it does not list, and the side steps that run with
// each read (Wi-Fi connections, the Developer Mode reveal, the service app).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/phone.hpp"
#include "ostrel/provider.hpp"
#include "ostrel/services/lockdown.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

struct AppState;

// The phones in list order, or the OstrelError of a multiplexer that could
// not be asked.
vz::Task<vz::Result<std::vector<Phone>>> read_phones(AppState& state);

// Reaches one known phone over the Wi-Fi and confirms it; the error carries
// the reach failure's user sentence (UserError).
vz::Task<vz::Result<Phone>> find_phone_on_wifi(std::string udid, AppState& state);

// True only when the multiplexer gave the phone's pair record within 10 s.
vz::Task<bool> has_pair_record(std::string udid);

vz::Task<vz::Result<ostrel::LockdownClient>> connect_lockdown_within(const ostrel::OstrelProvider& provider,
                                                                     std::chrono::steady_clock::duration limit);

// The lockdown read of one listed phone (the caller bounds it).
vz::Task<vz::Result<Phone>> read_mux_phone(const ostrel::OstrelProvider& provider, std::string udid,
                                           std::string connection, bool has_record);

// Reaching a known phone over the local network (`search`: with the ARP
// table and a subnet sweep): reach_phone_on_wifi unless a test sets another.
using WifiReach = std::function<vz::Task<vz::Result<Phone>>(AppState&, std::string udid, bool search)>;
void set_wifi_reach(WifiReach reach);

}  // namespace velto_zozevadir_lib
