// Finding one known phone on the local network by its udid: candidate
// addresses (saved address, announcement, ARP table, subnet sweep), a probe
// of each one's lockdown port, confirmation by the phone's UniqueDeviceID,
// and the local-network verdict learned on the way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app/phone.hpp"
#include "app/phones/network.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

struct AppState;

// Why a phone could not be reached; the error kind of a failed reach.
enum class WifiReachFailure { NotFound, NoAnswer, Forgotten };
std::string wifi_reach_message(WifiReachFailure failure);

enum class ProbeOutcome { Connected, Refused, Unreachable, TimedOut };

struct ArpEntry {
  boost::asio::ip::address_v4 address;
  std::string mac;
  bool operator==(const ArpEntry&) const = default;
};

// Reaches the phone over the Wi-Fi and reads it; the error's kind is a
// WifiReachFailure and its message the failure's sentence. `search` adds the
// ARP table and a sweep of this computer's subnets.
vz::Task<vz::Result<Phone>> reach_phone_on_wifi(AppState& state, std::string udid, bool search);

// One connect to the lockdown port within 600 ms.
vz::Task<ProbeOutcome> probe_lockdown_port(boost::asio::ip::address address);

// "a4:c3:f0:12:b:9e" -> "a4:c3:f0:12:0b:9e"; none for anything that is not
// six groups of one or two hexadecimal digits.
std::optional<std::string> normalize_mac(std::string_view text);
// The entries of a neighbour-table listing, one per line.
std::vector<ArpEntry> parse_arp_table(std::string_view text);
// The sweep of these subnets around this computer's own addresses, at most
// 2048 addresses.
std::vector<boost::asio::ip::address_v4> sweep_addresses(const std::vector<LanSubnet>& subnets);
// "ok" when something answered, "denied" when at least 8 probes ran and 90 %
// of them found the host unreachable, otherwise none (left as it was).
std::optional<std::string> local_network_verdict(const std::vector<ProbeOutcome>& outcomes);

// "ok", "denied", or none until a reach decides.
std::optional<std::string> local_network_state();

// Tests: where the subnets and the neighbour table come from (none: this
// computer's own), and the verdict back to none.
struct ReachSources {
  std::function<std::vector<LanSubnet>()> subnets;
  std::function<std::string()> arp_table;
};
void set_reach_sources_for_tests(std::optional<ReachSources> sources);
void reset_local_network_for_tests();

}  // namespace velto_zozevadir_lib
