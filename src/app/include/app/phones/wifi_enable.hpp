// Turning on a paired phone's Wi-Fi connections over a lockdown session.
#pragma once

#include <chrono>

#include "ostrel/provider.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// True when Wi-Fi connections are on afterwards (false only when the phone
// reads back the boolean false); Timeout when `limit` passes.
vz::Task<vz::Result<bool>> enable_wifi_connections(const ostrel::OstrelProvider& provider,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace velto_zozevadir_lib
