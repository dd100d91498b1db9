// This computer's network facts: which interfaces are LAN subnets, their
// digests, the VPN test, the Wi-Fi name with its cache, the computer's name
// and the facts object.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "app/clock.hpp"
#include "app/phones/network.hpp"

namespace vzl = velto_zozevadir_lib;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using vz::platform::InterfaceAddress;
using vzl::LanSubnet;

namespace {

// Builds one interface as the system would list it. The defaults describe an ordinary interface
// that is up and not point-to-point, so a row spells out a flag only when the flag is what it
// tests. A mistyped address makes make_address throw, which fails the test at once.
InterfaceAddress entry(std::string name, std::string address, unsigned prefix, bool running = true, bool p2p = false) {
  InterfaceAddress e;
  e.name = std::move(name);
  e.address = make_address(address);
  e.prefix = prefix;
  e.running = running;
  e.point_to_point = p2p;
  return e;
}

LanSubnet subnet(const char* address, unsigned prefix) { return LanSubnet{make_address_v4(address), prefix}; }

// Works out the expected digest straight from OpenSSL, so the digests are not checked against
// themselves. Two lower-case digits per byte, zero padded (0x0a gives "0a"), make 64 characters.
std::string sha256_hex(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

TEST(LanSubnets, WhichInterfacesCount) {
  struct Case {
    InterfaceAddress e;
    bool counts;
  };
  const Case cases[] = {
      {entry("en0", "192.168.1.20", 24), true},
      {entry(" EN1 ", "10.1.2.3", 8), true},
      {entry("wlan0", "172.16.5.4", 12), true},
      {entry("eth0", "172.32.0.1", 16), false},  // outside 172.16/12
      {entry("eth0", "169.254.3.3", 16), false},  // link-local
      {entry("eth0", "8.8.8.8", 24), false},
      {entry("eth0", "fd00::1", 64), false},
      {entry("utun3", "10.0.0.2", 24), false},
      {entry("bridge100", "192.168.2.1", 24), false},
      {entry("My VMware Net", "192.168.3.1", 24), false},
      {entry("br-1234", "172.18.0.1", 16), false},
      {entry("eth1", "10.0.0.2", 31), false},
      {entry("eth1", "10.0.0.2", 32), false},
      {entry("eth1", "10.0.0.2", 30), true},
      {entry("eth1", "10.0.0.2", 7), false},
      {entry("eth2", "10.0.0.2", 24, false), false},       // not running
      {entry("eth3", "10.0.0.2", 24, true, true), false},  // point-to-point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vzl::lan_subnet_of(c.e).has_value(), c.counts) << c.e.name << " " << c.e.address.to_string();
  }
}

TEST(LanSubnets, OrderRepeatsAndFallback) {
  struct Case {
    std::vector<InterfaceAddress> entries;
    std::optional<std::string> outbound;
    std::vector<LanSubnet> want;
  };
  const Case cases[] = {
      {{entry("en0", "192.168.1.20", 24), entry("en5", "10.0.0.7", 8)},
       "10.0.0.7",
       {subnet("10.0.0.7", 8), subnet("192.168.1.20", 24)}},
      {{entry("en0", "192.168.1.20", 24), entry("en5", "10.0.0.7", 8)},
       "8.8.8.8",
       {subnet("192.168.1.20", 24), subnet("10.0.0.7", 8)}},
      {{entry("en0", "192.168.1.20", 24), entry("en0", "192.168.1.20", 24)}, std::nullopt, {subnet("192.168.1.20", 24)}},
      {{entry("utun0", "10.9.9.9", 24)}, "172.20.1.5", {subnet("172.20.1.5", 24)}},
      {{}, "169.254.3.3", {subnet("169.254.3.3", 24)}},
      {{}, "81.2.3.4", {}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::optional<boost::asio::ip::address> outbound;
    // Parsed only when the row has one; otherwise the function gets an empty optional, the case of
    // no known outbound address.
    if (c.outbound) outbound = make_address(*c.outbound);
    EXPECT_EQ(vzl::lan_subnets_of(c.entries, outbound), c.want) << c.outbound.value_or("none");
  }
}

TEST(LanSubnets, Digests) {
  // The host bits are cleared before hashing, so two computers on one network get the same text
  // and thus the same digest.
  EXPECT_EQ(vzl::subnet_network_text(subnet("192.168.1.20", 24)), "192.168.1.0/24");
  EXPECT_EQ(vzl::subnet_network_text(subnet("10.200.3.4", 8)), "10.0.0.0/8");
  EXPECT_EQ(vzl::subnet_digests_of({subnet("192.168.1.20", 24)}),
            (std::vector<std::string>{sha256_hex("192.168.1.0/24")}));
  // Neighbours in one network give one digest.
  EXPECT_EQ(vzl::subnet_digests_of({subnet("192.168.1.20", 24), subnet("192.168.1.21", 24)}).size(), 1u);
  std::vector<LanSubnet> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(subnet(fmt::format("10.{}.0.1", i).c_str(), 16));
  auto digests = vzl::subnet_digests_of(twelve);
  ASSERT_EQ(digests.size(), 8u);
  EXPECT_EQ(digests[7], sha256_hex("10.7.0.0/16"));
}

TEST(Vpn, OutboundInterfaceDecides) {
  struct Case {
    std::vector<InterfaceAddress> entries;
    std::optional<std::string> outbound;
    bool vpn;
  };
  // Only the interface that holds the outbound address is judged: with en0 outbound, a utun2
  // beside it does not matter, and with no outbound address the answer is false. IPv6 counts here
  // (wg0), unlike in the LAN test.
  const Case cases[] = {
      {{entry("utun2", "10.8.0.2", 24)}, "10.8.0.2", true},  // not point-to-point, still a VPN by name
      {{entry("eth0", "10.8.0.2", 24, true, true)}, "10.8.0.2", true},
      {{entry("MyTailscale0", "100.64.0.2", 32)}, "100.64.0.2", true},
      {{entry("en0", "192.168.1.20", 24), entry("utun2", "10.8.0.2", 24)}, "192.168.1.20", false},
      {{entry("utun2", "10.8.0.2", 24)}, std::nullopt, false},
      {{entry("wg0", "fd00::2", 64)}, "fd00::2", true},
  };
  for (const auto& c : cases) {
    std::optional<boost::asio::ip::address> outbound;
    if (c.outbound) outbound = make_address(*c.outbound);
    // front() needs at least one entry, so a row with an empty list must not be added without
    // changing this message.
    EXPECT_EQ(vzl::on_vpn_of(c.entries, outbound), c.vpn) << c.entries.front().name;
  }
}

TEST(WifiName, FromTheStatusProgram) {
  using vz::platform::ProcessError;
  using vz::platform::ProgramOutput;
  // The map is sorted by name, so wlan0 is asked before wlan1; `asked` pins both the order and
  // where the search stops.
  struct Case {
    std::map<std::string, vz::Result<ProgramOutput>> outputs;
    std::optional<std::string> want;
    std::vector<std::string> asked;
  };
  auto out = [](std::string text) { return vz::Result<ProgramOutput>(ProgramOutput{false, std::move(text)}); };
  auto fail = [](ProcessError e) { return vz::Result<ProgramOutput>(vz::Error(e, "failed")); };
  std::string seventy(70, 'x');
  std::vector<Case> cases;
  cases.push_back({{{"wlan0", out("Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: Home Net\n\tfreq: 2412\n")}},
                   "Home Net",
                   {"wlan0"}});
  // A hidden network counts as no name, so the search goes on to the next interface.
  cases.push_back({{{"wlan0", out("\tSSID: <HIDDEN>\n")}, {"wlan1", out("\tSSID: Office\n")}}, "Office", {"wlan0", "wlan1"}});
  cases.push_back({{{"wlan0", out("Not connected.\n")}, {"wlan1", out("\tSSID:   \n")}}, std::nullopt, {"wlan0", "wlan1"}});
  // The tab is dropped, not turned into a space.
  cases.push_back({{{"wlan0", out("\tSSID: Cafe\tNet\n")}}, "CafeNet", {"wlan0"}});
  cases.push_back({{{"wlan0", out("\tSSID: " + seventy + "\n")}}, std::string(64, 'x'), {"wlan0"}});
  // The valid two-byte character stays, while the lone 0xFF becomes U+FFFD, the replacement
  // character.
  cases.push_back({{{"wlan0", out("\tSSID: caf\xC3\xA9 \xFF\n")}}, "caf\xC3\xA9 \xEF\xBF\xBD", {"wlan0"}});
  // Out of time on the first interface: no name, the second is not tried.
  cases.push_back({{{"wlan0", fail(ProcessError::TimedOut)}, {"wlan1", out("\tSSID: Office\n")}}, std::nullopt, {"wlan0"}});
  cases.push_back({{{"wlan0", fail(ProcessError::Spawn)}}, std::nullopt, {"wlan0"}});
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    std::vector<std::string> interfaces;
    for (const auto& [name, _] : c.outputs) interfaces.push_back(name);
    // Stands in for running the program and notes the call. at() throws if an interface outside
    // the row is asked for.
    auto name = vzl::wifi_name_from(interfaces, [&](const std::string& interface) {
      asked.push_back(interface);
      return c.outputs.at(interface);
    });
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(WifiName, CacheHoldsThirtySeconds) {
  // The cache outlives a single test, so it is emptied here and again at the end.
  vzl::reset_wifi_name_cache_for_tests();
  EXPECT_EQ(vzl::cached_wifi_name(), std::nullopt);
  // The real name depends on the machine, so the later checks compare with this first answer; they
  // also hold without Wi-Fi, when it is empty.
  auto first = vzl::wifi_network_name();
  EXPECT_EQ(vzl::cached_wifi_name(), first);
  EXPECT_EQ(vzl::wifi_network_name(), first);
  // Moves the clock on instead of waiting 31 seconds.
  vzl::phone_clock::advance(std::chrono::seconds(31));
  EXPECT_EQ(vzl::wifi_network_name(), first);
  vzl::reset_wifi_name_cache_for_tests();
}

TEST(ComputerName, FromTheHostName) {
  EXPECT_EQ(vzl::computer_name_from("  studio-mac \n"), "studio-mac");
  EXPECT_EQ(vzl::computer_name_from(std::string(70, 'a')), std::string(60, 'a'));
  // The limit counts characters, not bytes: 59 letters and one two-byte character make 60, and the
  // second is dropped whole.
  EXPECT_EQ(vzl::computer_name_from(std::string(59, 'a') + "\xC3\xA9\xC3\xA9"), std::string(59, 'a') + "\xC3\xA9");
  EXPECT_EQ(vzl::computer_name_from("   "), std::nullopt);
  // Invalid UTF-8 gives no name at all here, whereas the Wi-Fi name has the bad byte replaced.
  EXPECT_EQ(vzl::computer_name_from("bad\xFF"), std::nullopt);
  EXPECT_EQ(vzl::computer_name_from(std::nullopt), std::nullopt);
  EXPECT_EQ(vzl::computer_name(), vzl::computer_name());
}

TEST(ComputerFacts, NullChecksBeforeTheDoctorAndKeysInOrder) {
  // The check result is shared by the whole process, so it is cleared first; an empty one must
  // read as null, not as false.
  vzl::set_computer_check({});
  vz::Json j = vzl::computer_facts();
  EXPECT_TRUE(j["internet"].is_null());
  EXPECT_TRUE(j["apple"].is_null());
  EXPECT_TRUE(j["velto"].is_null());
  EXPECT_TRUE(j["vpn"].is_boolean());
  EXPECT_TRUE(j["subnets"].is_array());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares the whole list, so a key added, removed or renamed fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"apple", "internet", "localNetwork", "subnets", "usb", "velto", "vpn"}));

  // Apple alone is false, so a mix-up with either neighbouring value would show.
  vzl::set_computer_check({std::chrono::steady_clock::now(), true, false, true});
  j = vzl::computer_facts();
  EXPECT_EQ(j["internet"], true);
  EXPECT_EQ(j["apple"], false);
  EXPECT_EQ(j["velto"], true);
  // Puts the shared result back to empty, so that a later test does not see these values.
  vzl::set_computer_check({});
}
