// This computer's network and name facts: its private subnets (which leave
// the computer only as SHA-256 digests), whether a VPN carries its traffic,
// the Wi-Fi network's name, the computer's name, and the facts object that
// the window, the local API, presence and the doctor report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "app/readings.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "vz/async.hpp"
#include "vz/http_client.hpp"
#include "vz/json.hpp"

namespace velto_zozevadir_lib {

// A LAN subnet, named by the interface's own address and its prefix length.
struct LanSubnet {
  boost::asio::ip::address_v4 address;
  unsigned prefix = 24;
  bool operator==(const LanSubnet&) const = default;
};

// 10/8, 172.16/12, 192.168/16.
bool is_private_v4(const boost::asio::ip::address_v4& a);
// The subnet that one interface entry contributes, or none.
std::optional<LanSubnet> lan_subnet_of(const vz::platform::InterfaceAddress& entry);
// The LAN subnets of an interface list, the subnets of the outbound address
// first, without consecutive repeats; (outbound, 24) when none is left and
// the outbound address is private or link-local.
std::vector<LanSubnet> lan_subnets_of(const std::vector<vz::platform::InterfaceAddress>& entries,
                                      const std::optional<boost::asio::ip::address>& outbound);
std::vector<LanSubnet> lan_subnets();

// "192.168.1.0/24" of a subnet.
std::string subnet_network_text(const LanSubnet& s);
// At most 8 lower-case hexadecimal SHA-256 digests of the network texts,
// without consecutive repeats.
std::vector<std::string> subnet_digests_of(const std::vector<LanSubnet>& subnets);
std::vector<std::string> subnet_digests();

bool on_vpn_of(const std::vector<vz::platform::InterfaceAddress>& entries,
               const std::optional<boost::asio::ip::address>& outbound);
bool on_vpn();

// Runs the Wi-Fi status program for one interface (Spawn or TimedOut stop
// the search).
using WifiStatusRun = std::function<vz::Result<vz::platform::ProgramOutput>(const std::string& interface)>;
// The name the status program reports for the first interface that has a
// usable one, or none.
std::optional<std::string> wifi_name_from(const std::vector<std::string>& interfaces, const WifiStatusRun& run);
// The Wi-Fi network's name through the 30-second cache. Blocks while the
// cache is refreshed (up to one 5-second program run per wireless interface).
std::optional<std::string> wifi_network_name();
// The cached name only; never runs a program.
std::optional<std::string> cached_wifi_name();

// A host name as the computer's name: trimmed, at most 60 characters; none
// when empty or not UTF-8.
std::optional<std::string> computer_name_from(std::optional<std::string> host_name);
// This computer's name, read once per run.
std::optional<std::string> computer_name();

// The doctor's last computer check.
struct ComputerCheck {
  std::optional<std::chrono::steady_clock::time_point> at;
  bool internet = false;
  bool apple = false;
  bool velto = false;
};
void set_computer_check(ComputerCheck check);
ComputerCheck computer_check();

ComputerFacts computer_facts();

// True when any HTTP answer (any status) to a HEAD request of `url` arrives
// within 6 s.
vz::Task<bool> address_answers(const vz::http::Client& client, std::string url);

// Tests: forget the cached Wi-Fi name.
void reset_wifi_name_cache_for_tests();

}  // namespace velto_zozevadir_lib
