// The Wi-Fi phone browse's table: the resolved announcements of phones, by
// service name, kept in the managed state.
#pragma once

#include <map>
#include <string>

#include "app/clock.hpp"
#include "app/locked.hpp"
#include "ostrel/mdns.hpp"

namespace velto_zozevadir_lib {

// One resolved announcement and when it arrived.
struct WifiSighting : ostrel::mdns::WifiSighting {
  phone_clock::Clock::time_point seen_at;
};

// By the service's full name.
using WifiSightings = Locked<std::map<std::string, WifiSighting>>;

}  // namespace velto_zozevadir_lib
