// Reaching a known phone over the Wi-Fi: the candidate rules as tables, and
// a simulated phone that listens only on a loopback address of its own,
// found from its saved address, its announcement or the neighbour table,
// confirmed by its udid, and the verdicts when it is not.
#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "app/phones/devices.hpp"
#include "app/phones/heartbeat_keeper.hpp"
#include "app/phones/reach.hpp"
#include "app/phones/wifi.hpp"
#include "app/wireless.hpp"
#include "ostrel/mdns.hpp"
#include "ostrel/pairing_file.hpp"
#include "ostrel/pem.hpp"
#include "ostrel/services/lockdown.hpp"
#include "phones_world.hpp"
#include "vz/log.hpp"

using namespace phones_test;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using vzl::Phone;
using vzl::ProbeOutcome;
using vzl::WifiReachFailure;

// Every row pairs a raw text with its normal form, or with nullopt where it is no MAC address. The
// good rows show the leniency needed: one-digit groups are padded ("b" becomes "0b"), dashes
// become colons, capitals become small letters and surrounding white space goes. The bad rows have
// five or seven groups, a group of three digits, an empty group, a digit that is not hexadecimal,
// and the word a neighbour table prints for an unresolved host.
TEST(ReachRules, NormalizeMac) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a4:c3:f0:12:b:9e", "a4:c3:f0:12:0b:9e"},
      {" A4-C3-F0-12-0B-9E\n", "a4:c3:f0:12:0b:9e"},
      {"0:0:0:0:0:1", "00:00:00:00:00:01"},
      {"a4:c3:f0:12:0b", std::nullopt},
      {"a4:c3:f0:12:0b:9e:00", std::nullopt},
      {"a4:c3:f0:12:0bb:9e", std::nullopt},
      {"a4:c3:f0:12::9e", std::nullopt},
      {"g4:c3:f0:12:0b:9e", std::nullopt},
      {"(incomplete)", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(vzl::normalize_mac(text), want) << text;
}

// Two of the seven lines give an entry. The unresolved, broadcast and multicast lines must drop
// out, since no single phone stands behind them. The line with two MAC addresses yields the first,
// 0:1:2:3:4:5, even though it stands before the IP address. The last line, with a byte that is not
// valid UTF-8, must be passed over without spoiling the entries before it.
TEST(ReachRules, ArpTable) {
  std::string text =
      "? (192.168.1.7) at a4:c3:f0:12:b:9e on en0 ifscope [ethernet]\n"
      "? (192.168.1.9) at (incomplete) on en0 ifscope [ethernet]\n"
      "? (192.168.1.255) at ff:ff:ff:ff:ff:ff on en0 ifscope [ethernet]\n"
      "? (224.0.0.251) at 1:0:5e:0:0:fb on en0 ifscope permanent [ethernet]\n"
      "? (255.255.255.255) at 1:2:3:4:5:6 on en0\n"
      "mac 0:1:2:3:4:5 first then (10.0.0.3) and a:b:c:d:e:f\n"
      "\xFF garbage\n";
  auto entries = vzl::parse_arp_table(text);
  EXPECT_EQ(entries, (std::vector<vzl::ArpEntry>{{make_address_v4("192.168.1.7"), "a4:c3:f0:12:0b:9e"},
                                                 {make_address_v4("10.0.0.3"), "00:01:02:03:04:05"}}));
}

TEST(ReachRules, Sweep) {
  using vzl::LanSubnet;
  auto sweep = [](std::vector<LanSubnet> s) { return vzl::sweep_addresses(s); };
  auto slash24 = sweep({{make_address_v4("192.168.1.20"), 24}});
  // A /24 has 256 addresses; less the network address, the broadcast address and this computer's
  // own .20, 253 remain.
  EXPECT_EQ(slash24.size(), 253u);
  EXPECT_EQ(slash24.front(), make_address_v4("192.168.1.1"));
  EXPECT_EQ(std::count(slash24.begin(), slash24.end(), make_address_v4("192.168.1.20")), 0);

  auto slash16 = sweep({{make_address_v4("10.1.6.9"), 16}});
  ASSERT_EQ(slash16.size(), 1021u);
  // The /22 around 10.1.6.9, this computer's /24 first.
  EXPECT_EQ(slash16.front(), make_address_v4("10.1.6.0"));
  EXPECT_EQ(slash16[255], make_address_v4("10.1.4.1"));
  EXPECT_EQ(slash16.back(), make_address_v4("10.1.7.254"));

  // A /31 or /32 leaves no other host to try, and the count of usable hosts must not wrap below
  // zero.
  EXPECT_TRUE(sweep({{make_address_v4("10.1.6.9"), 31}}).empty());
  EXPECT_TRUE(sweep({{make_address_v4("10.1.6.9"), 32}}).empty());
  EXPECT_EQ(sweep({{make_address_v4("10.1.6.9"), 30}}).size(), 1u);

  // Three /22 subnets would give 3 x 1021 = 3063 addresses, but a sweep stops at 2048. The first
  // two are taken whole (2042), which leaves 6 for the third, counted below by its second octet.
  auto three = sweep({{make_address_v4("10.1.0.5"), 22}, {make_address_v4("10.2.0.5"), 22}, {make_address_v4("10.3.0.5"), 22}});
  ASSERT_EQ(three.size(), 2048u);
  EXPECT_EQ(std::count_if(three.begin(), three.end(), [](const address_v4& a) { return a.to_bytes()[1] == 3; }), 6);
}

// A verdict needs both enough probes and a clear share of them. Ten unreachable out of ten say
// "denied", while seven out of seven are too few to judge by. The rows below vary the share and
// add other outcomes; nullopt means that nothing can be said.
TEST(ReachRules, LocalNetworkVerdict) {
  auto many = [](size_t n, ProbeOutcome o) { return std::vector<ProbeOutcome>(n, o); };
  EXPECT_EQ(vzl::local_network_verdict(many(10, ProbeOutcome::Unreachable)), "denied");
  EXPECT_EQ(vzl::local_network_verdict(many(7, ProbeOutcome::Unreachable)), std::nullopt);
  // One refusal outweighs 2000 unreachable probes: a refusal is an answer from another host, so
  // the local network can be reached.
  auto mostly = many(2000, ProbeOutcome::Unreachable);
  mostly.push_back(ProbeOutcome::Refused);
  EXPECT_EQ(vzl::local_network_verdict(mostly), "ok");
  // A timeout proves neither side but still counts in the total: 9 of 10 unreachable is 90 % and
  // enough for "denied", 8 of 10 is not.
  auto nine_of_ten = many(9, ProbeOutcome::Unreachable);
  nine_of_ten.push_back(ProbeOutcome::TimedOut);
  EXPECT_EQ(vzl::local_network_verdict(nine_of_ten), "denied");
  auto eight_of_ten = many(8, ProbeOutcome::Unreachable);
  eight_of_ten.push_back(ProbeOutcome::TimedOut);
  eight_of_ten.push_back(ProbeOutcome::TimedOut);
  EXPECT_EQ(vzl::local_network_verdict(eight_of_ten), std::nullopt);
  EXPECT_EQ(vzl::local_network_verdict({}), std::nullopt);
}

namespace {

class Reach : public PhonesWorld {
 protected:
  void SetUp() override {
    // The base world comes first, since the helpers below work on its state and multiplexer. The
    // local network verdict is then reset because it is kept outside the AppState, where an
    // earlier test's "ok" would otherwise remain.
    PhonesWorld::SetUp();
    vzl::reset_local_network_for_tests();
    // No subnet to sweep and a neighbour table of the test's own.
    vzl::set_reach_sources_for_tests(vzl::ReachSources{[] { return std::vector<vzl::LanSubnet>{}; },
                                                       [this] { return arp_; }});
  }
  void TearDown() override {
    // The neighbour table source captured `this`, so it has to be removed before the fixture is
    // gone.
    vzl::set_reach_sources_for_tests(std::nullopt);
    PhonesWorld::TearDown();
  }

  // A paired phone that the multiplexer does not list, listening on a
  // loopback address of its own.
  SimPhone& wifi_phone(const std::string& udid) {
    SimPhone& sim = add_phone({udid, "Away iPhone", "17.4"});
    // Detaching takes the phone off the multiplexer's list but leaves its pairing record, which
    // the reach needs to confirm who answers.
    mux_->detach(sim.device_id);
    auto at = fakes::phone::listen_on_own_loopback(*sim.phone, io_.get_executor());
    EXPECT_TRUE(at);
    // Holds the address of the phone made last: a second call replaces it, and the tests that use
    // address_ mean that phone.
    address_ = *at;
    vzl::mark_wifi_enabled(*state_, udid, "Away iPhone");
    return sim;
  }
  void save_address(const std::string& udid, const std::string& ip) {
    state_->wireless_list.with([&](vzl::Wireless& w) { vzl::find_or_add_device(w, udid, "").lastIp = ip; });
  }
  // Puts an announcement straight into the table, as if heard `age` ago. A link-local address
  // stands ahead of `at`, so the reach has to look past the first address. The key is the full
  // service name, so a second call for the same instance replaces the first.
  void sight(std::string instance, boost::asio::ip::address at, std::chrono::seconds age = std::chrono::seconds(0)) {
    vzl::WifiSighting s;
    s.instance_name = instance;
    s.addresses = {make_address("fe80::1"), at};
    s.seen_at = vzl::phone_clock::now() - age;
    state_->wifi_sightings->with([&](auto& t) { t[instance + "._apple-mobdev2._tcp.local."] = s; });
  }
  std::optional<std::string> saved_address(const std::string& udid) {
    return state_->wireless_list.with([&](vzl::Wireless& w) { return vzl::find_or_add_device(w, udid, "").lastIp; });
  }
  // A success gives nullopt, so comparing the result with a failure also fails the test when the
  // phone was reached against expectation.
  std::optional<WifiReachFailure> failure_of(const vz::Result<Phone>& r) {
    if (r) return std::nullopt;
    return r.error().kind<WifiReachFailure>();
  }

  // Read afresh whenever the source is called, so a test may change it between two reaches.
  std::string arp_;
  boost::asio::ip::address address_;
};

}  // namespace

TEST_F(Reach, FromTheSavedAddress) {
  auto& sim = wifi_phone("saved");
  save_address("saved", address_.to_string());
  // The last argument asks for a search. With false, the saved address and the announcements are
  // the candidates, and the neighbour table stays out of it.
  auto phone = run(vzl::reach_phone_on_wifi(*state_, "saved", false));
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_EQ(phone->connection, "network");
  EXPECT_EQ(phone->name, "Away iPhone");
  EXPECT_EQ(phone->address, address_);
  EXPECT_TRUE(phone->trusted);
  // The phone's answer itself settles the local network verdict; no sweep is needed for it.
  EXPECT_EQ(vzl::local_network_state(), "ok");
  EXPECT_EQ(saved_address("saved"), address_.to_string());
  // Wi-Fi settings were refreshed once in this run: not again.
  EXPECT_FALSE(vzl::note_once(*state_, "network:saved"));
  // Writing the phone's Wi-Fi settings shows up as SetValue requests, so an unchanged count after
  // a second successful reach proves that the refresh was not repeated.
  int sets = phone_requests(sim, "SetValue");
  ASSERT_TRUE(run(vzl::reach_phone_on_wifi(*state_, "saved", false)));
  EXPECT_EQ(phone_requests(sim, "SetValue"), sets);
}

TEST_F(Reach, FromAFreshAnnouncementOnly) {
  wifi_phone("seen");
  // Announced by its Wi-Fi MAC (upper case in the name), 599 s ago.
  sight("A0:B1:C2:D3:E4:F5@fe80::a2b1:c2ff:fed3:e4f5", address_, std::chrono::seconds(599));
  auto phone = run(vzl::reach_phone_on_wifi(*state_, "seen", false));
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_EQ(phone->address, address_);
  // A successful reach writes the address back. The second half has to clear it first, or the
  // phone would be found there and the age of the announcement would not matter.
  EXPECT_EQ(saved_address("seen"), address_.to_string());

  // 600 s old: not used, and without search nothing else is tried.
  state_->wireless_list.with([&](vzl::Wireless& w) { vzl::find_or_add_device(w, "seen", "").lastIp.reset(); });
  sight("A0:B1:C2:D3:E4:F5@fe80::a2b1:c2ff:fed3:e4f5", address_, std::chrono::seconds(600));
  // The neighbour table does name the phone now, so NotFound shows both that the limit of 600 s is
  // exclusive and that the table is not read without a search.
  arp_ = "? (" + address_.to_string() + ") at a0:b1:c2:d3:e4:f5 on lo\n";
  EXPECT_EQ(failure_of(run(vzl::reach_phone_on_wifi(*state_, "seen", false))), WifiReachFailure::NotFound);
}

// The browse stamps each resolution as it arrives; a phone that keeps
// announcing the same address stays fresh past 600 s after the first.
TEST_F(Reach, ASteadyAnnouncementStaysFresh) {
  wifi_phone("steady");
  namespace mdns = vz::platform::mdns;
  mdns::ResolvedService service;
  service.fullname = "A0:B1:C2:D3:E4:F5@fe80::1._apple-mobdev2._tcp.local.";
  service.service_type = "_apple-mobdev2._tcp.local.";
  service.addresses = {address_};
  // Runs the real browse loop on one resolution. The channel is closed before the loop starts, so
  // the loop takes the queued event and returns instead of waiting for more.
  auto announce = [&] {
    mdns::EventReceiver rx;
    rx.push({mdns::EventKind::ServiceResolved, service.service_type, service.fullname, service});
    rx.close();
    vzl::wifi_browse_loop(rx, state_->wifi_sightings);
  };
  announce();
  // The reach happens 616 s after the first announcement and 6 s after the second. If the loop
  // kept the first stamp, the sighting would be too old and, with no saved address, the phone
  // would not be found.
  vzl::phone_clock::advance(std::chrono::seconds(610));
  announce();
  vzl::phone_clock::advance(std::chrono::seconds(6));
  auto phone = run(vzl::reach_phone_on_wifi(*state_, "steady", false));
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_EQ(phone->address, address_);
}

// Another host announcing the phone's MAC address under a name that sorts
// first does not hide the phone: every fresh match is tried, those carrying
// the phone's tag first.
TEST_F(Reach, AnAnnouncementThatSortsFirstDoesNotHideThePhone) {
  wifi_phone("spoofed");
  auto pairing = ostrel::PairingFile::from_bytes(mux_->pair_records()["spoofed"]);
  ASSERT_TRUE(pairing);
  // The tag is made as the phone would make it, from the host id in its pairing record and the
  // identifier it announces. The sighting carries it as base64 text, hence the encoding below.
  auto tag = ostrel::mdns::wifi_auth_tag(ostrel::mdns::wifi_auth_key(pairing->host_id), "real-id");
  const std::string encoded = ostrel::base64_encode(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
  struct Case {
    const char* name;
    std::vector<boost::asio::ip::address> spoof;
    bool tagged;
  } cases[] = {
      {"a link-local address only", {make_address("fe80::1")}, true},
      {"an address where nothing listens", {make_address("127.0.0.1")}, true},
      {"a link-local address only, the phone untagged", {make_address("fe80::1")}, false},
  };
  for (const auto& c : cases) {
    // Each successful row saves the phone's address; left there, it would let the next row pass
    // without looking at the announcements.
    state_->wireless_list.with([&](vzl::Wireless& w) { vzl::find_or_add_device(w, "spoofed", "").lastIp.reset(); });
    state_->wifi_sightings->with([&](auto& t) {
      t.clear();
      vzl::WifiSighting spoof;
      // The same MAC address as the phone's, with "@0" sorting before the phone's "@fe80".
      spoof.instance_name = "A0:B1:C2:D3:E4:F5@0";
      spoof.addresses = c.spoof;
      spoof.seen_at = vzl::phone_clock::now();
      t[spoof.instance_name + "._apple-mobdev2._tcp.local."] = spoof;
      vzl::WifiSighting real;
      real.instance_name = "A0:B1:C2:D3:E4:F5@fe80::a2b1:c2ff:fed3:e4f5";
      real.addresses = {address_};
      // Without the tag both sightings match by the MAC address alone, so nothing ranks the phone
      // first and the reach must go on past the useless one.
      if (c.tagged) {
        real.identifier = "real-id";
        real.auth_tags = {encoded};
      }
      real.seen_at = vzl::phone_clock::now();
      t[real.instance_name + "._apple-mobdev2._tcp.local."] = real;
    });
    auto phone = run(vzl::reach_phone_on_wifi(*state_, "spoofed", false));
    ASSERT_TRUE(phone) << c.name << ": " << phone.error().message();
    EXPECT_EQ(phone->address, address_) << c.name;
  }
}

// Where another host announces the phone's very name, every address heard
// for it is tried: all those of the sighting, and the fresh ones that
// earlier resolutions of the name gave; the phone is where its pairing
// answers.
TEST_F(Reach, EveryAddressHeardForTheNameIsTried) {
  wifi_phone("claimed");
  struct Case {
    const char* what;
    // These two fields work together: `age` matters just when `earlier` is true, and 600 s is the
    // limit it is set against.
    bool earlier;                  // the phone's address came in an earlier resolution, else in this one
    std::chrono::seconds age;      // of the earlier resolution
    bool found;
  } cases[] = {
      {"the phone's address after another host's", false, std::chrono::seconds(0), true},
      {"the phone's address in an earlier resolution", true, std::chrono::seconds(30), true},
      {"the phone's address in a resolution no longer fresh", true, std::chrono::seconds(700), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_->wireless_list.with([&](vzl::Wireless& w) { vzl::find_or_add_device(w, "claimed", "").lastIp.reset(); });
    state_->wifi_sightings->with([&](auto& t) {
      t.clear();
      vzl::WifiSighting s;
      s.instance_name = "A0:B1:C2:D3:E4:F5@fe80::a2b1:c2ff:fed3:e4f5";
      s.addresses = {make_address("127.0.0.1")};  // nothing listens there
      // An earlier address carries the time it was heard itself. The sighting is stamped now in
      // all rows, so the 700 s row shows that a fresh sighting does not revive an old address.
      if (c.earlier) s.earlier = {{address_, vzl::phone_clock::now() - c.age}};
      else s.addresses.push_back(address_);
      s.seen_at = vzl::phone_clock::now();
      t[s.instance_name + "._apple-mobdev2._tcp.local."] = s;
    });
    auto phone = run(vzl::reach_phone_on_wifi(*state_, "claimed", false));
    if (!c.found) {
      EXPECT_EQ(failure_of(phone), WifiReachFailure::NotFound);
      continue;
    }
    ASSERT_TRUE(phone) << phone.error().message();
    EXPECT_EQ(phone->address, address_);
  }
}

TEST_F(Reach, SearchFindsItInTheNeighbourTable) {
  wifi_phone("arp");
  // The first entry leads nowhere, so the search must go on to the second. The same table is then
  // tried without a search, which fails, and with one, which finds the phone.
  arp_ = "? (127.0.0.9) at 1:2:3:4:5:6 on lo\n? (" + address_.to_string() + ") at a0:b1:c2:d3:e4:f5 on lo\n";
  EXPECT_EQ(failure_of(run(vzl::reach_phone_on_wifi(*state_, "arp", false))), WifiReachFailure::NotFound);
  auto phone = run(vzl::find_phone_on_wifi("arp", *state_));
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_EQ(phone->address, address_);
}

TEST_F(Reach, Verdicts) {
  auto& sim = wifi_phone("verdicts");
  // Not paired with this computer at all: not found, nothing probed.
  EXPECT_EQ(failure_of(run(vzl::reach_phone_on_wifi(*state_, "unknown-phone", true))), WifiReachFailure::NotFound);

  // Another phone answers at the saved address: not found.
  save_address("verdicts", address_.to_string());
  // The right address and a working lockdown are not enough: the udid that the answering phone
  // gives must be the one looked for. It is put back afterwards, or the next verdicts would be
  // about a stranger too.
  sim.phone->domain("").set("UniqueDeviceID", "00008110-0000000000000OTHER");
  EXPECT_EQ(failure_of(run(vzl::reach_phone_on_wifi(*state_, "verdicts", false))), WifiReachFailure::NotFound);
  sim.phone->domain("").set("UniqueDeviceID", "verdicts");

  // The phone forgot this computer: its refusal of the record wins over a
  // silent address.
  sim.phone->forget_hosts();
  save_address("verdicts", address_.to_string());
  SimPhone& silent = add_phone({"silent", "Silent", "17.4"});
  mux_->detach(silent.device_id);
  // Listens but never answers, which is a different case from an address that refuses.
  silent.phone->switches().silent = true;
  auto silent_at = fakes::phone::listen_on_own_loopback(*silent.phone, io_.get_executor());
  ASSERT_TRUE(silent_at);
  // The silent phone is offered through the neighbour table, so this reach has to search. It then
  // has two outcomes to weigh, and the one that tells the user what to do must win.
  arp_ = "? (" + silent_at->to_string() + ") at 1:2:3:4:5:6 on lo\n";
  auto forgotten = run(vzl::reach_phone_on_wifi(*state_, "verdicts", true));
  EXPECT_EQ(failure_of(forgotten), WifiReachFailure::Forgotten);
  // The same failure through the call that words it for the user.
  auto sentence = run(vzl::find_phone_on_wifi("verdicts", *state_));
  ASSERT_FALSE(sentence);
  EXPECT_EQ(sentence.error().message(), "Your iPhone forgot this computer, so plug it in, unlock it and tap Trust.");

  // Only the silent one: it does not answer.
  save_address("verdicts", silent_at->to_string());
  arp_.clear();
  EXPECT_EQ(failure_of(run(vzl::reach_phone_on_wifi(*state_, "verdicts", false))), WifiReachFailure::NoAnswer);
}

// A host that took the phone's saved address and answers as no phone does
// (a message past lockdown's limit, a list that cannot be read, an answer
// without the values asked for) is asked once, then left alone for a while,
// longer each time, with one log line; the phone is found where it
// announces itself meanwhile.
TEST_F(Reach, AHostAtThePhonesAddressThatAnswersAsNoPhoneIsLeftAlone) {
  // The text alone is as long as the limit, so the tags around it take the message past it.
  const std::string past_limit = "<plist><string>" + std::string(ostrel::kLockdownBeforeSession, 'x') + "</string></plist>";
  const struct {
    const char* what;
    std::string reply;
    const char* reason;
  } cases[] = {
      {"past the limit", past_limit, "Socket(message length"},
      {"unreadable", "no list at all", "Plist("},
      {"without the values asked for", "<plist><dict><key>Nothing</key><true/></dict></plist>", "UnexpectedResponse("},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new udid for each row, since the phones of the rows before stay in the world.
    const std::string udid = "held-" + std::to_string(++n);
    wifi_phone(udid);
    SimPhone& host = add_phone({"host-" + std::to_string(n), "Host", "17.4", false});
    mux_->detach(host.device_id);
    host.phone->switches().raw_replies = c.reply;
    auto host_at = fakes::phone::listen_on_own_loopback(*host.phone, io_.get_executor());
    ASSERT_TRUE(host_at);
    // address_ still belongs to the phone, as the host was made without wifi_phone. The phone can
    // thus be found by its announcement while its saved address leads to the host.
    sight("A0:B1:C2:D3:E4:F5@fe80::a2b1:c2ff:fed3:e4f5", address_);

    // Captured inside the loop, so each row counts its own log lines.
    vz::log::ScopedCapture log;
    auto asked = [&] { return phone_requests(host, "GetValue"); };
    auto reach = [&] {
      // The reach before saved the phone's true address, so the host's is put back each time;
      // otherwise the host would not be a candidate and the count would prove nothing.
      save_address(udid, host_at->to_string());
      auto phone = run(vzl::reach_phone_on_wifi(*state_, udid, false));
      ASSERT_TRUE(phone) << phone.error().message();
      EXPECT_EQ(phone->address, address_);
    };
    reach();
    EXPECT_EQ(asked(), 1);
    // Left alone for a minute, then two, ...
    for (auto [after, times] : {std::pair{0, 1}, {59, 1}, {2, 2}, {119, 2}, {2, 3}}) {
      // Asked at 0 s, the host is left alone for 60 s: not asked at 59 s, asked again at 61 s. The
      // pause is then 120 s: not asked 119 s later, asked 2 s after that. The steps add up to 182
      // s, so the phone's announcement stays fresh throughout.
      vzl::phone_clock::advance(std::chrono::seconds(after));
      reach();
      EXPECT_EQ(asked(), times) << "after " << after << " s more";
    }
    int lines = 0;
    for (const auto& e : log.events()) {
      if (e.message.find(host_at->to_string()) == std::string::npos) continue;
      ++lines;
      EXPECT_EQ(e.level, vz::log::Level::Warn);
      EXPECT_TRUE(e.message.starts_with("what answers at " + host_at->to_string() + ", where the iPhone " + udid +
                                        " was looked for, is no iPhone, so it is left alone for 60 s or more: "))
          << e.message;
      EXPECT_NE(e.message.find(c.reason), std::string::npos) << e.message;
    }
    // One line for three askings: the repeats are not logged again.
    EXPECT_EQ(lines, 1);
    state_->wifi_sightings->with([](auto& t) { t.clear(); });
  }
}

// The probe tells a port that accepts from one that refuses, the difference that the verdicts
// above are built on.
TEST_F(Reach, ProbeOutcomes) {
  wifi_phone("probe");
  EXPECT_EQ(run(vzl::probe_lockdown_port(address_)), ProbeOutcome::Connected);
  // A loopback address nobody listens on refuses.
  EXPECT_EQ(run(vzl::probe_lockdown_port(make_address("127.0.0.1"))), ProbeOutcome::Refused);
}

namespace {

class Heartbeat : public Reach {
 protected:
  // Builds the provider without going through a reach. It connects to address_, so `sim` must be
  // the phone that wifi_phone made last.
  vzl::PhoneProvider direct(const SimPhone& sim) {
    auto pairing = ostrel::PairingFile::from_bytes(mux_->pair_records()[sim.udid()]);
    EXPECT_TRUE(pairing);
    return vzl::PhoneProvider(ostrel::TcpProvider(address_, std::nullopt, *pairing, vzl::kProgramLabel));
  }
  static vz::PlistDict message(const char* key, vz::Plist value) {
    vz::PlistDict d;
    d.set(key, std::move(value));
    return d;
  }
};

}  // namespace

// A phone on the multiplexer gets no guard, and that is no failure: the service is not started and
// nothing is logged. The next test has the same empty result, but with a warning.
TEST_F(Heartbeat, OnlyPhonesReachedDirectly) {
  auto& cable = add_phone({"cable", "Cable", "17.4"});
  vz::log::ScopedCapture log;
  auto mux = run(vzl::open_phone_over_mux(cable.udid()));
  ASSERT_TRUE(mux);
  EXPECT_FALSE(run(vzl::start_heartbeat(vzl::PhoneProvider(*mux))));
  EXPECT_EQ(service_starts(cable, std::string(fakes::phone::kFakeHeartbeat)), 0);
  EXPECT_TRUE(log.events().empty());
}

TEST_F(Heartbeat, APhoneThatDoesNotStartTheServiceGivesAWarning) {
  auto& sim = wifi_phone("mute");
  sim.phone->switches().silent = true;
  vz::log::ScopedCapture log;
  EXPECT_FALSE(run(vzl::start_heartbeat(direct(sim))));
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].level, vz::log::Level::Warn);
  EXPECT_EQ(log.events()[0].target, "velto_zozevadir_lib::devices");
  // Just the start is compared, as the reason that follows is the underlying error's own text.
  EXPECT_TRUE(log.events()[0].message.starts_with("could not start the iPhone's heartbeat over the Wi-Fi: "));
}

TEST_F(Heartbeat, RunsWhileTheGuardLivesAndEndsSilentlyWithIt) {
  auto& sim = wifi_phone("beat");
  sim.services->set_heartbeat_plan({{message("Interval", int64_t{1})}, false, std::chrono::milliseconds(20)});
  vz::log::ScopedCapture log;
  auto guard = run(vzl::start_heartbeat(direct(sim)));
  ASSERT_TRUE(guard);
  // The start returns after its pause, with pings already answered.
  EXPECT_GE(sim.services->heartbeat_answers().size(), 1u);
  guard.reset();
  // Gives a ping already under way time to finish before the count is taken. The 200 ms after it
  // are ten times the plan's 20 ms, long enough for a heartbeat still running to show.
  run_void(vz::sleep_for(std::chrono::milliseconds(100)));
  size_t answered = sim.services->heartbeat_answers().size();
  run_void(vz::sleep_for(std::chrono::milliseconds(200)));
  EXPECT_EQ(sim.services->heartbeat_answers().size(), answered);
  // Letting the guard go is an ordinary end, so the line that reports an ended heartbeat must not
  // appear.
  for (const auto& e : log.events()) EXPECT_EQ(e.message.find("heartbeat ended"), std::string::npos) << e.message;
}

TEST_F(Heartbeat, APhoneGoingToSleepEndsItWithOneLine) {
  auto& sim = wifi_phone("sleepy");
  sim.services->set_heartbeat_plan({{message("Interval", int64_t{1}), message("Command", "SleepyTime")}, true});
  vz::log::ScopedCapture log;
  auto guard = run(vzl::start_heartbeat(direct(sim)));
  ASSERT_TRUE(guard);
  // Waits for at most 3000 x 20 ms = 60 s and stops as soon as the heartbeat has ended by itself,
  // with the guard still held.
  for (int i = 0; i < 3000 && !guard->ended(); ++i) run_void(vz::sleep_for(std::chrono::milliseconds(20)));
  EXPECT_TRUE(guard->ended());
  // Dropping the guard of a heartbeat that already ended must not report the end a second time;
  // the short wait leaves room for such a line to show up in the count.
  guard.reset();
  run_void(vz::sleep_for(std::chrono::milliseconds(50)));
  int lines = 0;
  for (const auto& e : log.events())
    if (e.message.starts_with("the iPhone's heartbeat ended: ")) {
      ++lines;
      // Info and not Warn: a phone going to sleep is expected, unlike a service that does not
      // start.
      EXPECT_EQ(e.level, vz::log::Level::Info);
      EXPECT_EQ(e.message, "the iPhone's heartbeat ended: device went to sleep");
    }
  EXPECT_EQ(lines, 1);
}
