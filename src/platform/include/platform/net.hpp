// This computer's network as the operating system tells it: the interface
// address list, the address the system would send from, the neighbour (ARP)
// table, the host name and the Wi-Fi network's name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vz::platform {

// One address entry of the interface list (getifaddrs).
struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
  unsigned prefix = 0;  // the number of one bits of the netmask
  bool running = false;
  bool point_to_point = false;
  bool multicast = false;
  bool loopback = false;
  unsigned index = 0;
};

// Every address entry in the system's order; empty when the list cannot be read.
std::vector<InterfaceAddress> interface_addresses();

// The local address of a UDP socket connected to 192.0.2.1 port 9 (a
// connect sends nothing); none when there is no route or any step fails.
std::optional<boost::asio::ip::address> outbound_address();

// The complete entries of the neighbour table of the calling thread's
// network, one line each in the form "? (192.168.1.7) at a4:c3:f0:12:b:9e on
// wlan0"; empty when the table cannot be read.
std::string arp_table_text();

// The host name; none when it cannot be read.
std::optional<std::string> host_name();

// The wireless interfaces (those with a "wireless" entry under
// /sys/class/net), in name order.
std::vector<std::string> wireless_interfaces();

}  // namespace vz::platform
