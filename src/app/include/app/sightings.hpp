// The Wi-Fi phone browse's table: the resolved announcements of phones, by
// service name, kept in the managed state, and the marks of the paired phones.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/clock.hpp"
#include "app/locked.hpp"
#include "ostrel/mdns.hpp"

namespace velto_zozevadir_lib {

// One resolved announcement and when it arrived.
struct WifiSighting : ostrel::mdns::WifiSighting {
  phone_clock::Clock::time_point seen_at;
  // Addresses that earlier resolutions of the same name gave and this one
  // does not, with when they were last given, the latest first (a few): two
  // hosts that announce one name take turns in the resolutions, and the
  // phone is the one that answers with its pairing.
  std::vector<std::pair<boost::asio::ip::address, phone_clock::Clock::time_point>> earlier;
};

// By the service's full name.
using WifiSightings = Locked<std::map<std::string, WifiSighting>>;

// What tells a paired phone's announcements apart, from its pairing record:
// the host id its tag is made with and its Wi-Fi MAC address.
struct PairedPhoneMarks {
  std::string host_id;
  std::string wifi_mac_address;
  bool operator==(const PairedPhoneMarks&) const = default;
};

}  // namespace velto_zozevadir_lib
