/*
 * Describes the computer's network for the rest of the program: its private IPv4 subnets and their
 * digests, whether traffic leaves through a VPN, the Wi-Fi name and the computer name. The
 * functions ending in _of or _from work on values passed to them, and thin wrappers feed them from
 * the platform, so the rules can be run without real interfaces. computer_facts gathers most of
 * this with the last stored ComputerCheck and the multiplexer status. The check and the Wi-Fi name
 * are shared between threads, each under its own mutex.
 */
#include "app/phones/network.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "app/clock.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/reach.hpp"
#include "app/text.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace ip = boost::asio::ip;
using vz::platform::InterfaceAddress;

// Prefixes match only at the start of a name, words anywhere in it. The dash in br- matters:
// br-1a2b is excluded, but br0 still counts as a LAN.
constexpr std::string_view kLanPrefixes[] = {"utun", "tun",  "tap",     "wg",   "zt",  "ppp",    "ipsec", "bridge", "awdl",
                                             "llw",  "anpi", "vboxnet", "vmnet", "veth", "docker", "br-",   "virbr"};
constexpr std::string_view kLanWords[] = {"virtual",   "vethernet", "vmware",   "hyper-v", "wsl",      "vpn",
                                          "tailscale", "zerotier",  "wireguard", "nordlynx", "openvpn", "loopback",
                                          "npcap",     "bluetooth", "parallels", "teredo",   "isatap"};
constexpr std::string_view kVpnPrefixes[] = {"utun", "tun", "tap", "wg", "ppp", "ipsec", "zt"};
constexpr std::string_view kVpnWords[] = {"vpn",     "tailscale", "zerotier",   "wireguard",
                                          "nordlynx", "openvpn",  "anyconnect", "globalprotect"};

constexpr auto kWifiNameFresh = std::chrono::seconds(30);
constexpr auto kWifiProgramLimit = std::chrono::seconds(5);
constexpr const char* kWifiStatusProgram = "/usr/sbin/iw";
constexpr std::string_view kWifiNameMarker = "SSID:";

std::string interface_key(std::string_view name) { return ascii_lower(trim(name)); }

template <size_t N, size_t M>
bool name_matches(std::string_view name, const std::string_view (&prefixes)[N], const std::string_view (&words)[M]) {
  // The name is trimmed and lowercased but the table entries are not, so new entries must be
  // lowercase.
  std::string key = interface_key(name);
  for (auto p : prefixes)
    if (key.starts_with(p)) return true;
  for (auto w : words)
    if (key.find(w) != std::string::npos) return true;
  return false;
}

bool is_link_local_v4(const ip::address_v4& a) { return (a.to_uint() & 0xFFFF0000u) == 0xA9FE0000u; }

// Prefixes 0 and 32 are handled apart because shifting a 32-bit value by 32 is undefined. For 24,
// 1 << 8 is 256, less one is 0xFF, and inverted that gives 0xFFFFFF00.
uint32_t mask_of(unsigned prefix) { return prefix == 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1)); }

// Unicode scalar values of a valid UTF-8 text, with their byte ranges.
template <class F>
void each_char(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    auto lead = static_cast<unsigned char>(s[i]);
    // The length is cut to what remains, so a sequence broken off at the end is not read past the
    // text. It must be at least 1 or the loop would never advance.
    size_t n = std::min(utf8_sequence_length(lead), s.size() - i);
    uint32_t cp = lead;
    if (n == 2) cp = lead & 0x1F;
    if (n == 3) cp = lead & 0x0F;
    if (n == 4) cp = lead & 0x07;
    // Each following byte adds six bits. For E2 82 AC the lead leaves 2, then 0x82, then 0x20AC,
    // the euro sign.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!f(cp, s.substr(i, n))) return;
    i += n;
  }
}

// Drops control characters and keeps at most `limit` characters.
std::string clean_name(std::string_view s, size_t limit, bool drop_controls) {
  std::string out;
  size_t count = 0;
  each_char(s, [&](uint32_t cp, std::string_view bytes) {
    // Returning true skips the character without counting it towards the limit; returning false
    // below ends the walk. Whole sequences are appended, so the cut never splits a character.
    if (drop_controls && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) return true;
    if (count == limit) return false;
    out += bytes;
    ++count;
    return true;
  });
  return out;
}

// The outer optional tells whether a lookup has been made, the inner one what it found. A lookup
// without a result is thus remembered as well.
struct WifiNameCache {
  std::mutex mu;
  std::optional<std::pair<phone_clock::Clock::time_point, std::optional<std::string>>> filled;
};
// Lives until the process ends: the Wi-Fi name lookup runs on a pool thread
// that may still be filling it while the process exits.
WifiNameCache& wifi_cache() {
  static WifiNameCache& cache = *new WifiNameCache;
  return cache;
}

std::mutex g_check_mu;
ComputerCheck g_check;

}  // namespace

bool is_private_v4(const ip::address_v4& a) {
  uint32_t v = a.to_uint();
  // The second mask keeps 12 bits, so 172.16 to 172.31 pass: 0xAC1F becomes 0xAC10, while 172.32
  // stays 0xAC20 and fails.
  return (v & 0xFF000000u) == 0x0A000000u || (v & 0xFFF00000u) == 0xAC100000u || (v & 0xFFFF0000u) == 0xC0A80000u;
}

// Yields a subnet only for a running, private IPv4 interface that is neither point-to-point nor
// named like a virtual one. Prefixes outside 8 to 30 are refused, which drops single-host and
// two-address networks.
std::optional<LanSubnet> lan_subnet_of(const InterfaceAddress& entry) {
  if (!entry.address.is_v4()) return std::nullopt;
  if (!entry.running || entry.point_to_point) return std::nullopt;
  auto v4 = entry.address.to_v4();
  if (!is_private_v4(v4)) return std::nullopt;
  if (entry.prefix < 8 || entry.prefix > 30) return std::nullopt;
  if (name_matches(entry.name, kLanPrefixes, kLanWords)) return std::nullopt;
  return LanSubnet{v4, entry.prefix};
}

// Puts the subnet that carries outbound traffic first and leaves the others in interface order. A
// link-local outbound address can never match an entry, as lan_subnet_of admits private ones only,
// so it matters just for the fallback at the end.
std::vector<LanSubnet> lan_subnets_of(const std::vector<InterfaceAddress>& entries,
                                      const std::optional<ip::address>& outbound) {
  std::optional<ip::address_v4> preferred;
  if (outbound && outbound->is_v4()) {
    auto v4 = outbound->to_v4();
    if (is_private_v4(v4) || is_link_local_v4(v4)) preferred = v4;
  }
  std::vector<LanSubnet> found;
  for (const auto& e : entries)
    if (auto s = lan_subnet_of(e)) found.push_back(*s);
  if (found.size() > 1 && preferred) {
    std::stable_partition(found.begin(), found.end(), [&](const LanSubnet& s) { return s.address == *preferred; });
  }
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.empty() && preferred) found.push_back(LanSubnet{*preferred, 24});
  return found;
}

std::vector<LanSubnet> lan_subnets() {
  return lan_subnets_of(vz::platform::interface_addresses(), vz::platform::outbound_address());
}

std::string subnet_network_text(const LanSubnet& s) {
  ip::address_v4 network(s.address.to_uint() & mask_of(s.prefix));
  return fmt::format("{}/{}", network.to_string(), s.prefix);
}

std::vector<std::string> subnet_digests_of(const std::vector<LanSubnet>& subnets) {
  std::vector<std::string> out;
  for (const auto& s : subnets) {
    std::string text = subnet_network_text(s);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    std::string hex;
    for (unsigned char b : md) hex += fmt::format("{:02x}", b);
    // Two addresses in one subnet give equal digests; only neighbours are compared, so equal ones
    // further apart both stay.
    if (!out.empty() && out.back() == hex) continue;
    out.push_back(std::move(hex));
  }
  // Cutting from the end keeps the outbound subnet, which lan_subnets puts first.
  if (out.size() > 8) out.resize(8);
  return out;
}

std::vector<std::string> subnet_digests() { return subnet_digests_of(lan_subnets()); }

// Only an interface holding the outbound address is judged, so a VPN that is up but does not carry
// the outbound traffic does not count. Without an outbound address the answer is false.
bool on_vpn_of(const std::vector<InterfaceAddress>& entries, const std::optional<ip::address>& outbound) {
  if (!outbound) return false;
  for (const auto& e : entries) {
    // Same family and value; a scope is not part of the comparison.
    bool same = e.address.is_v4() ? outbound->is_v4() && e.address == *outbound
                                  : outbound->is_v6() && e.address.to_v6().to_bytes() == outbound->to_v6().to_bytes();
    if (!same) continue;
    if (e.point_to_point) return true;
    if (name_matches(e.name, kVpnPrefixes, kVpnWords)) return true;
  }
  return false;
}

bool on_vpn() { return on_vpn_of(vz::platform::interface_addresses(), vz::platform::outbound_address()); }

// An interface without a usable name passes the search on to the next one, but a run that gives no
// output at all ends it, so that a missing program or a timeout is not repeated for each
// interface.
std::optional<std::string> wifi_name_from(const std::vector<std::string>& interfaces, const WifiStatusRun& run) {
  for (const auto& interface : interfaces) {
    auto output = run(interface);
    if (!output) return std::nullopt;  // not started or out of time: stop here
    std::string text = lossy_utf8(output->out);
    std::optional<std::string> line;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      std::string_view l = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (l.find(kWifiNameMarker) != std::string_view::npos) {
        line = std::string(l);
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!line) continue;
    // A line such as "SSID: Home" gives "Home"; everything before and including the marker is
    // dropped.
    std::string name = trim(line->substr(line->find(kWifiNameMarker) + kWifiNameMarker.size()));
    name = clean_name(name, 64, true);
    std::string lower = ascii_lower(name);
    if (name.empty() || lower == "<redacted>" || lower == "<hidden>") continue;
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> wifi_network_name() {
  auto& cache = wifi_cache();
  // The lock is held while the program runs, so simultaneous callers wait and then share one
  // result instead of starting their own lookups. cached_wifi_name waits on the same lock.
  std::lock_guard lock(cache.mu);
  auto now = phone_clock::now();
  if (cache.filled && now - cache.filled->first < kWifiNameFresh) return cache.filled->second;
  auto name = wifi_name_from(vz::platform::wireless_interfaces(), [](const std::string& interface) {
    return vz::platform::run_program(kWifiStatusProgram, {"dev", interface, "link"}, kWifiProgramLimit);
  });
  // The time was taken before the lookup, so a slow run uses up part of the 30 seconds. An empty
  // result is stored too.
  cache.filled.emplace(now, name);
  return name;
}

// Never starts a lookup, and returns the stored name however old it is.
std::optional<std::string> cached_wifi_name() {
  auto& cache = wifi_cache();
  std::lock_guard lock(cache.mu);
  if (!cache.filled) return std::nullopt;
  return cache.filled->second;
}

void reset_wifi_name_cache_for_tests() {
  auto& cache = wifi_cache();
  std::lock_guard lock(cache.mu);
  cache.filled.reset();
}

std::optional<std::string> computer_name_from(std::optional<std::string> host_name) {
  if (!host_name || !vz::is_valid_utf8(*host_name)) return std::nullopt;
  // Trimming comes before the cut to 60 characters, so leading blanks do not use up the limit.
  // Control characters are kept here, unlike in Wi-Fi names.
  std::string name = clean_name(trim(*host_name), 60, false);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> computer_name() {
  // Worked out once, on the first call, so a later change of host name shows only after a restart
  // of the program.
  static const std::optional<std::string> name = computer_name_from(vz::platform::host_name());
  return name;
}

void set_computer_check(ComputerCheck check) {
  std::lock_guard lock(g_check_mu);
  g_check = check;
}

ComputerCheck computer_check() {
  std::lock_guard lock(g_check_mu);
  return g_check;
}

void to_json(vz::Json& j, const ComputerFacts& f) {
  // An empty optional becomes null, which keeps "not known" apart from a false answer.
  auto opt = [](const std::optional<bool>& b) { return b ? vz::Json(*b) : vz::Json(nullptr); };
  j = vz::Json::object();
  j["internet"] = opt(f.internet);
  j["apple"] = opt(f.apple);
  j["velto"] = opt(f.velto);
  j["vpn"] = f.vpn;
  j["localNetwork"] = f.localNetwork ? vz::Json(*f.localNetwork) : vz::Json(nullptr);
  j["usb"] = {{"appleDevice", f.usb.appleDevice}, {"appleDriver", f.usb.appleDriver}, {"muxInterface", f.usb.muxInterface}};
  j["subnets"] = f.subnets;
}

ComputerFacts computer_facts() {
  ComputerFacts f;
  ComputerCheck check = computer_check();
  // Until a check has been stored with a time, its three answers are left out and keep the
  // defaults of ComputerFacts.
  if (check.at) {
    f.internet = check.internet;
    f.apple = check.apple;
    f.velto = check.velto;
  }
  f.vpn = on_vpn();
  f.localNetwork = local_network_state();
  MuxStatus mux = mux_status();
  f.usb = UsbFacts{mux.appleDevice, mux.appleDriver, mux.muxInterface};
  f.subnets = subnet_digests();
  return f;
}

// True only for a successful answer within six seconds; errors and timeouts both give false. The
// client is held by reference and must outlive the task, while the url is taken by value.
vz::Task<bool> address_answers(const vz::http::Client& client, std::string url) {
  vz::http::Request request;
  request.method = "HEAD";
  request.url = std::move(url);
  auto answer = co_await vz::with_timeout(client.send(std::move(request)), std::chrono::seconds(6));
  co_return answer && answer->ok();
}

}  // namespace velto_zozevadir_lib
