/*
 * Answers questions about the machine's network from the kernel's own tables: interface addresses,
 * the IPv4 address used for outgoing traffic, ARP neighbours, host name and wireless devices.
 * Socket addresses pass through from_sockaddr, which turns IPv4 and IPv6 into Asio addresses and
 * rejects other families. The functions share no state, and a failed system call or unopened table
 * yields an empty result rather than an error.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vz::platform {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
    // The scope id is kept because a link-local address is ambiguous without its interface.
    return ip::address_v6(b, in6->sin6_scope_id);
  }
  return std::nullopt;
}

unsigned prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  unsigned bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (unsigned char byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr)
      bits += std::popcount(static_cast<unsigned>(byte));
  }
  return bits;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Yields one entry per address, so an interface with both an IPv4 and an IPv6 address appears
// twice under the same name.
std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    auto address = from_sockaddr(i->ifa_addr);
    // Entries with no address or with a link-layer one are passed over.
    if (!address) continue;
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.address = *address;
    a.prefix = prefix_of(i->ifa_netmask);
    a.running = (i->ifa_flags & IFF_RUNNING) != 0;
    a.point_to_point = (i->ifa_flags & IFF_POINTOPOINT) != 0;
    a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    // Index 0 is never a real interface, so it marks a missing name or a failed lookup.
    a.index = i->ifa_name ? ::if_nametoindex(i->ifa_name) : 0;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<ip::address> outbound_address() {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in doc{};
  doc.sin_family = AF_INET;
  doc.sin_port = htons(9);
  doc.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  // Connecting a datagram socket sends nothing; it only makes the kernel choose a route and a
  // source address, which getsockname then reads back. Without a matching route this fails and
  // there is no result.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&doc), sizeof doc) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return from_sockaddr(reinterpret_cast<sockaddr*>(&local));
}

std::string arp_table_text() {
  // The calling thread's view: a thread may live in a network of its own.
  std::ifstream in("/proc/thread-self/net/arp");
  if (!in) in.open("/proc/net/arp");
  if (!in) return {};
  std::string line;
  std::getline(in, line);  // the column titles
  std::string out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, hw_type, flags, mac, mask, device;
    // Lines with fewer than six columns are skipped.
    if (!(fields >> address >> hw_type >> flags >> mac >> mask >> device)) continue;
    // ATF_COM: the entry is complete (an incomplete one shows a zero MAC).
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // The flags column is hexadecimal: 0x2 and 0x6 both have this bit and are kept, 0x0 is
    // dropped.
    if ((f & 0x2) == 0) continue;
    out += "? (" + address + ") at " + mac + " on " + device + "\n";
  }
  return out;
}

std::optional<std::string> host_name() {
  std::array<char, 256> buf{};
  // The last byte is held back and stays zero, so even a name that fills the buffer ends in a
  // terminator.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return std::string(buf.data());
}

std::vector<std::string> wireless_interfaces() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    // The kernel gives a wireless device a folder of this name under its entry.
    if (std::filesystem::exists(entry.path() / "wireless", ec)) out.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting gives callers a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vz::platform
