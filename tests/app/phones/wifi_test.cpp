// The Wi-Fi phone browse: how an announcement becomes a sighting, the
// table's keeping, when the browse starts, and the whole road on a private
// link: a simulated phone that only our responder announces, found by the
// browse, listed by the phone list as a network phone and kept alive by the
// heartbeat; and a paired phone that a flood on the link cannot hide.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "app/phones/devices.hpp"
#include "app/phones/heartbeat_keeper.hpp"
#include "app/phones/reach.hpp"
#include "app/phones/wifi.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "fakes/phone/announcer.hpp"
#include "mdns_peer.hpp"
#include "netns.hpp"
#include "ostrel/mdns.hpp"
#include "ostrel/pairing_file.hpp"
#include "ostrel/pem.hpp"
#include "phones_world.hpp"

using namespace phones_test;
using namespace std::chrono_literals;
namespace mdns = vz::platform::mdns;
using boost::asio::ip::make_address;
using mdns_peer::wait_until;
using netns_test::NetnsPair;
using vzl::Phone;

namespace {

mdns::ResolvedService service(std::string fullname, std::vector<mdns::TxtProperty> txt = {}) {
  mdns::ResolvedService s;
  s.fullname = std::move(fullname);
  s.txt = std::move(txt);
  s.addresses = {make_address("192.168.1.20"), make_address("fe80::1")};
  return s;
}

}  // namespace

TEST(WifiBrowse, SightingOfAnAnnouncement) {
  EXPECT_EQ(vzl::sighting_from(service("a0:b1:c2:d3:e4:f5@fe80::1._apple-mobdev2._tcp.local.")).instance_name,
            "a0:b1:c2:d3:e4:f5@fe80::1");
  EXPECT_EQ(vzl::sighting_from(service("_apple-mobdev2._tcp.local.")).instance_name, "");
  EXPECT_EQ(vzl::sighting_from(service("Phone._other._tcp.local..")).instance_name, "Phone._other._tcp.local");

  auto s = vzl::sighting_from(service("x._apple-mobdev2._tcp.local.", {{"authTag", "b25l"},
                                                                         {"identifier", "first"},
                                                                         {"AuthTag", "ignored"},
                                                                         {"authTag", std::nullopt},
                                                                         {"identifier", std::nullopt}}));
  EXPECT_EQ(s.auth_tags, (std::vector<std::string>{"b25l", ""}));
  ASSERT_TRUE(s.identifier);
  EXPECT_EQ(*s.identifier, "");
  EXPECT_EQ(s.addresses, (std::vector<boost::asio::ip::address>{make_address("192.168.1.20"), make_address("fe80::1")}));
  EXPECT_FALSE(vzl::sighting_from(service("y._apple-mobdev2._tcp.local.")).identifier);
}

TEST(WifiBrowse, TheLoopKeepsTheTableUntilTheChannelCloses) {
  mdns::EventReceiver rx;
  auto table = std::make_shared<vzl::WifiSightings>();
  const std::string a = "a._apple-mobdev2._tcp.local.";
  rx.push({mdns::EventKind::SearchStarted, vzl::kPhoneServiceType, "", {}});
  rx.push({mdns::EventKind::ServiceFound, vzl::kPhoneServiceType, a, {}});
  rx.push({mdns::EventKind::ServiceResolved, vzl::kPhoneServiceType, a, service(a, {{"identifier", "one"}})});
  rx.push({mdns::EventKind::ServiceRemoved, vzl::kPhoneServiceType, "unknown._apple-mobdev2._tcp.local.", {}});
  rx.close();
  vzl::wifi_browse_loop(rx, table);
  auto first = table->copy();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(*first.at(a).identifier, "one");

  // A new resolution replaces the entry and its time; a removal drops it.
  vzl::phone_clock::advance(5s);
  mdns::EventReceiver rx2;
  rx2.push({mdns::EventKind::ServiceResolved, vzl::kPhoneServiceType, a, service(a)});
  rx2.close();
  vzl::wifi_browse_loop(rx2, table);
  auto second = table->copy();
  EXPECT_FALSE(second.at(a).identifier);
  EXPECT_GT(second.at(a).seen_at, first.at(a).seen_at);
  mdns::EventReceiver rx3;
  rx3.push({mdns::EventKind::ServiceRemoved, vzl::kPhoneServiceType, a, {}});
  rx3.close();
  vzl::wifi_browse_loop(rx3, table);
  EXPECT_TRUE(table->copy().empty());
}

// The simulated phone's own announcement (as the phone server makes it for a
// phone on the Wi-Fi) is one the browse takes for that phone: a browse that
// runs first hears it at the phone's address, its instance matching the
// phone's pairing by the Wi-Fi MAC address; a browse that starts later asks,
// and the phone answers.
TEST(WifiBrowse, TheSimulatedPhoneAnnouncesItselfAsAPhone) {
  NetnsPair pair;
  std::string why = pair.make();
  if (!why.empty()) GTEST_SKIP() << "a private link: " << why;
  boost::asio::io_context phone_io;
  auto work = boost::asio::make_work_guard(phone_io);
  std::thread phone_thread([&] { phone_io.run(); });
  fakes::phone::PhoneInfo info;
  info.name = "Wireless iPhone";
  info.wifi_mac = "a0:b1:c2:d3:e4:f5";
  auto announcer = fakes::phone::FakeAnnouncer::create(phone_io.get_executor(), info,
                                                       boost::asio::ip::make_address_v4(NetnsPair::kAddressB));
  ostrel::PairingFile pairing;
  pairing.host_id = "5F0C2B1E-7A3D-4C9B-8E21-0D4F6A8B9C10";
  pairing.wifi_mac_address = info.wifi_mac;
  auto browse = [&] {
    auto daemon = NetnsPair::in(pair.ns_a(), [&] { return mdns::Daemon::create({.interfaces = {pair.veth_a()}}); });
    EXPECT_TRUE(daemon) << daemon.error().message();
    return daemon ? *daemon : nullptr;
  };
  // The phone's instance as the browse resolves it, within a bound for a hang.
  auto resolved = [&](mdns::EventReceiver& events) -> std::optional<mdns::ResolvedService> {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = events.recv_for(deadline - std::chrono::steady_clock::now());
      if (e && e->kind == mdns::EventKind::ServiceResolved && e->fullname == announcer->fullname()) return e->resolved;
    }
    return std::nullopt;
  };

  auto first = browse();
  ASSERT_TRUE(first);
  auto events = first->browse(vzl::kPhoneServiceType);
  ASSERT_TRUE(events);
  ASSERT_TRUE(NetnsPair::in(pair.ns_b(), [&] { return announcer->start(); }));
  auto heard = resolved(**events);
  ASSERT_TRUE(heard) << "the browse did not hear the phone";
  EXPECT_EQ(heard->addresses, (std::vector<boost::asio::ip::address>{make_address(NetnsPair::kAddressB)}));
  EXPECT_EQ(heard->port, 62078);
  EXPECT_TRUE(ostrel::mdns::sighting_matches_phone(pairing, vzl::sighting_from(*heard)));
  first->shutdown();

  const size_t answered = announcer->answered();
  auto later = browse();
  ASSERT_TRUE(later);
  events = later->browse(vzl::kPhoneServiceType);
  ASSERT_TRUE(events);
  heard = resolved(**events);
  ASSERT_TRUE(heard) << "the phone did not answer a browse that asked";
  EXPECT_EQ(heard->addresses, (std::vector<boost::asio::ip::address>{make_address(NetnsPair::kAddressB)}));
  EXPECT_GT(announcer->answered(), answered);
  later->shutdown();

  boost::asio::post(phone_io, [&] { announcer->stop(); });
  work.reset();
  phone_thread.join();
}

TEST(WifiBrowse, NoPhoneWithWifiConnectionsNoBrowse) {
  boost::asio::io_context io;
  TestDir dir;
  auto state = vzl::AppState::load(dir.path, io.get_executor());
  vzl::start_wifi_browse(*state);
  EXPECT_FALSE(state->wifi_browse_started);
  EXPECT_FALSE(state->mdns_daemon);
}

// The companion lives in namespace A, the phone in namespace B.
class WifiRoad : public PhonesWorld {
 protected:
  // Runs `f` on the thread of the phone's sockets, which lives in namespace
  // B, and answers what it answers.
  template <class F>
  auto on_phone(F f) {
    if (!phone_thread_.joinable()) {
      phone_thread_ = std::thread([this] {
        NetnsPair::enter(pair_.ns_b());
        phone_io_.run();
      });
    }
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(phone_io_, [&] { task(); });
    return result.get();
  }
  // The phone's lockdown port (and the service ports it opens later) at
  // `at` in namespace B, in place of where it listened before.
  bool listen_at(SimPhone& sim, const std::string& at) {
    return on_phone([&] {
      sim.phone->stop();
      return sim.phone->listen_tcp(phone_io_.get_executor(), make_address(at));
    });
  }

  void SetUp() override {
    std::string why = pair_.make();
    if (!why.empty()) GTEST_SKIP() << "Wi-Fi phones on a private link: " << why;
    PhonesWorld::SetUp();
    vzl::reset_local_network_for_tests();
    vzl::set_reach_sources_for_tests(vzl::ReachSources{[] { return std::vector<vzl::LanSubnet>{}; },
                                                       [] { return std::string(); }});
  }
  void TearDown() override {
    if (IsSkipped()) return;
    if (phone_thread_.joinable()) {
      work_.reset();
      on_phone([&] {
        for (auto& p : phones_) p.phone->stop();
        return true;
      });
      phone_io_.stop();
      phone_thread_.join();
    }
    vzl::set_reach_sources_for_tests(std::nullopt);
    PhonesWorld::TearDown();
  }
  double scale() const override { return 1.0; }

  NetnsPair pair_;
  boost::asio::io_context phone_io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(phone_io_);
  std::thread phone_thread_;
};

TEST_F(WifiRoad, AnAnnouncedPhoneIsFoundListedAndKeptAlive) {
  // The phone: not on the multiplexer, listening in namespace B, announced
  // there by a responder of ours as a phone announces itself.
  SimPhone& sim = add_phone({"00008110-00AB0C1D2E3F4A5B", "Wireless iPhone", "17.4"});
  mux_->detach(sim.device_id);
  ASSERT_TRUE(listen_at(sim, NetnsPair::kAddressB));
  auto announcer = NetnsPair::in(pair_.ns_b(), [&] { return mdns::Daemon::create({.interfaces = {pair_.veth_b()}}); });
  ASSERT_TRUE(announcer);
  ASSERT_TRUE((*announcer)->register_service(
      {"A0:B1:C2:D3:E4:F5@fe80::a2b1:c2ff:fed3:e4f5", vzl::kPhoneServiceType, 62078, {{"identifier", "x"}}}));
  vz::PlistDict ping;
  ping.set("Interval", int64_t{1});
  sim.services->set_heartbeat_plan({{ping}, false, 50ms});

  NetnsPair::in(pair_.ns_a(), [&] {
    vzl::mark_wifi_enabled(*state_, sim.udid(), "Wireless iPhone");
    vzl::start_wifi_browse(*state_);
    vzl::start_wifi_browse(*state_);
    ASSERT_TRUE(state_->wifi_browse_started);

    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (state_->wifi_sightings->copy().empty() && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(50ms);
      io_.restart();
    }
    auto table = state_->wifi_sightings->copy();
    ASSERT_EQ(table.size(), 1u) << "the browse did not see the phone's announcement";
    const auto& seen = table.begin()->second;
    EXPECT_EQ(seen.instance_name, "A0:B1:C2:D3:E4:F5@fe80::a2b1:c2ff:fed3:e4f5");
    EXPECT_EQ(seen.addresses, (std::vector<boost::asio::ip::address>{make_address(NetnsPair::kAddressB)}));

    // The phone list reaches it through the announcement.
    auto phones = run(vzl::read_phones(*state_));
    ASSERT_TRUE(phones);
    ASSERT_EQ(phones->size(), 1u);
    const Phone& phone = phones->front();
    EXPECT_EQ(phone.connection, "network");
    EXPECT_EQ(phone.name, "Wireless iPhone");
    EXPECT_EQ(phone.address, make_address(NetnsPair::kAddressB));
    EXPECT_TRUE(phone.wifiUpdates);
    EXPECT_EQ(vzl::local_network_state(), "ok");
    // Its pairing record was read: the browse keeps its announcements first.
    EXPECT_EQ(state_->paired_phone_marks.copy().count(sim.udid()), 1u);

    // Working with it keeps its heartbeat going until the guard goes.
    auto provider = run(vzl::provider_for_phone(phone));
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->is_direct());
    auto guard = run(vzl::start_heartbeat(*provider));
    ASSERT_TRUE(guard);
    deadline = std::chrono::steady_clock::now() + 120s;
    while (sim.services->heartbeat_answers().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(50ms);
      io_.restart();
    }
    EXPECT_GE(sim.services->heartbeat_answers().size(), 3u);
    EXPECT_FALSE(guard->ended());
    guard.reset();
    io_.run_for(200ms);
    io_.restart();
    size_t answered = sim.services->heartbeat_answers().size();
    io_.run_for(300ms);
    io_.restart();
    EXPECT_EQ(sim.services->heartbeat_answers().size(), answered);
  });
  (*announcer)->shutdown();
}

namespace {

// The flood's rate at most, in packets a second; it goes no faster than the
// browser takes it in, whatever the load on the machine.
constexpr int kFloodRate = 500;
// How long a flood of 600 packets may take on a busy machine.
constexpr std::chrono::seconds kFloodWait{180};

// A companion in namespace A whose Wi-Fi browse runs on the phone clock, and
// in namespace B a paired phone (first at kAddressB) with room for flooders
// at other addresses of the link. The phone is known by its Wi-Fi MAC
// address, or only by the tag that its host id makes.
struct FloodLink {
  static constexpr const char* kUdid = "00008110-00AB0C1D2E3F4A5B";
  static constexpr const char* kIdentifier = "C4E5F6A7-0000-4000-8000-0123456789AB";
  static constexpr const char* kInstance = "a0:b1:c2:d3:e4:f5@fe80::a2b1:c2ff:fed3:e4f5";

  // Where the phone moves to.
  static constexpr const char* kMovedTo = "10.213.7.30";
  // Four addresses a flood comes from.
  static std::vector<std::string> four_flooders() {
    std::vector<std::string> flooders;
    for (int i = 11; i <= 14; ++i) flooders.push_back(fmt::format("10.213.7.{}", i));
    return flooders;
  }

  // Empty when the link is up, with the senders' addresses and kMovedTo in
  // namespace B; otherwise why not (the test is skipped).
  std::string make(bool by_mac, const std::vector<std::string>& senders) {
    std::string why = pair.make();
    if (!why.empty()) return why;
    std::vector<std::string> addresses = senders;
    addresses.push_back(kMovedTo);
    for (const auto& at : addresses)
      if (!mdns_peer::add_address(pair.ns_b(), pair.veth_b(), at)) return "could not add the address " + at;
    state = vzl::AppState::load(dir.path, io.get_executor());
    auto made = NetnsPair::in(pair.ns_a(), [&] {
      return mdns::Daemon::create({.interfaces = {pair.veth_a()}, .clock = vzl::phone_clock::now});
    });
    if (!made) return "could not start the browser: " + made.error().message();
    daemon = *made;
    std::call_once(state->mdns_once, [&] { state->mdns_daemon = daemon; });
    pairing.host_id = "5F0C2B1E-7A3D-4C9B-8E21-0D4F6A8B9C10";
    pairing.wifi_mac_address = by_mac ? "a0:b1:c2:d3:e4:f5" : "";
    auto tag = ostrel::mdns::wifi_auth_tag(ostrel::mdns::wifi_auth_key(pairing.host_id), kIdentifier);
    good_tag = ostrel::base64_encode(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
    phone = std::make_unique<mdns_peer::Phone>(
        pair.ns_b(), pair.veth_b(), kInstance, "Wireless-iPhone", NetnsPair::kAddressB,
        std::vector<std::string>{std::string("identifier=") + kIdentifier,
                                 "authTag=" + (by_mac ? std::string("AAAAAAAAAAA=") : good_tag)});
    if (!phone->ok()) return "could not open the phone's socket";
    phone->start_answering();
    return "";
  }
  ~FloodLink() {
    if (phone) phone->stop();
    if (daemon) daemon->shutdown();
  }

  // The phone's own sighting, fresh and at one address: the address and the
  // sighting's time.
  std::optional<std::pair<boost::asio::ip::address, vzl::phone_clock::Clock::time_point>> heard() const {
    auto now = vzl::phone_clock::now();
    return state->wifi_sightings->with(
        [&](const auto& table) -> std::optional<std::pair<boost::asio::ip::address, vzl::phone_clock::Clock::time_point>> {
          auto found = table.find(std::string(kInstance) + "." + mdns_peer::kPhoneType);
          if (found == table.end()) return std::nullopt;
          const auto& s = found->second;
          if (now - s.seen_at >= 600s || !ostrel::mdns::sighting_matches_phone(pairing, s)) return std::nullopt;
          auto at = ostrel::mdns::sighting_address(s);
          if (at && s.addresses.size() == 1) return std::pair{*at, s.seen_at};
          return std::nullopt;
        });
  }
  std::optional<boost::asio::ip::address> at() const {
    auto h = heard();
    return h ? std::optional(h->first) : std::nullopt;
  }
  // Whether the browser has listed the instance of that name (as people read it).
  bool listed(const std::string& fullname) const {
    return state->wifi_sightings->with([&](const auto& table) { return table.count(fullname) != 0; });
  }
  // Announces until the phone is listed at `where`, once a second as a
  // phone repeats its announcement; false when it is not within `limit`.
  bool announce_until_listed(const std::string& where, std::chrono::seconds limit = 20s) {
    auto next = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
          if (at() == make_address(where)) return true;
          if (std::chrono::steady_clock::now() >= next) {
            phone->announce();
            next += 1s;
          }
          return false;
        },
        limit);
  }
  // One life of the phone's short-lived records, while the flood turns the
  // cache over twice: the clock then passes 80 % of their life (it moves to
  // 100 s after they were heard, however long the flood took); the browser
  // still holds them, so it asks for them again, the phone answers, and it
  // is listed at `where`, freshly.
  void live_through(mdns_peer::Flood& flood, const std::string& where, int round) {
    size_t sent = flood.sent();
    ASSERT_TRUE(wait_until([&] { return flood.sent() >= sent + 600; }, kFloodWait)) << "round " << round;
    auto h = heard();
    ASSERT_TRUE(h) << "round " << round << ": not listed during the flood";
    EXPECT_EQ(h->first, make_address(where)) << "round " << round;
    size_t asked = phone->asked(mdns::SRV);
    vzl::phone_clock::advance(std::max<vzl::phone_clock::Clock::duration>(0s, h->second + 100s - vzl::phone_clock::now()));
    auto since = vzl::phone_clock::now();
    EXPECT_TRUE(wait_until([&] {
      auto l = heard();
      return phone->asked(mdns::SRV) > asked && l && l->first == make_address(where) && l->second >= since;
    }, 60s)) << "round " << round << ": not asked for again, or not listed at " << where;
  }
  // Starts the browse with the phone's marks noted before it, or after.
  void browse(bool noted_first) {
    vzl::mark_wifi_enabled(*state, kUdid, "Wireless iPhone");
    if (noted_first) vzl::note_paired_phone(*state, kUdid, pairing);
    vzl::start_wifi_browse(*state);
    ASSERT_TRUE(state->wifi_browse_started);
    if (!noted_first) vzl::note_paired_phone(*state, kUdid, pairing);
  }

  NetnsPair pair;
  boost::asio::io_context io;
  TestDir dir;
  std::shared_ptr<vzl::AppState> state;
  std::shared_ptr<mdns::Daemon> daemon;
  ostrel::PairingFile pairing;
  std::string good_tag;
  std::unique_ptr<mdns_peer::Phone> phone;
};

}  // namespace

// A flood of complete made-up instances from four addresses cannot hide a
// paired phone: moved to a new address and announced, it is listed there
// within seconds and stays listed there while the flood goes on, through
// several lives of its records (it answers the browser's questions as
// iPhones do). The phone is known by its Wi-Fi MAC address, or only by the
// tag that its host id makes; its marks are noted before the browse starts,
// or while it runs. The browser's clock is the phone code's.
TEST(WifiFlood, APairedPhoneThatMovesIsListedAtItsNewAddress) {
  struct Case {
    const char* what;
    bool by_mac;       // else by the tag alone
    bool noted_first;  // else noted while the browse runs
  } cases[] = {
      {"known by its MAC address, noted before the browse", true, true},
      {"known by its host id, noted while the browse runs", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string moved_to = FloodLink::kMovedTo;
    const std::vector<std::string> flooders = FloodLink::four_flooders();
    FloodLink link;
    std::string why = link.make(c.by_mac, flooders);
    if (!why.empty()) GTEST_SKIP() << "Wi-Fi phones on a private link: " << why;
    mdns_peer::Flood flood(link.pair.ns_b(), link.pair.veth_b(), flooders);
    ASSERT_TRUE(flood.ok());
    link.browse(c.noted_first);

    // Heard at its first address (announced until the browse runs).
    ASSERT_TRUE(link.announce_until_listed(NetnsPair::kAddressB));

    // The flood turns the cache over twice, as fast as the browser takes
    // it in; the phone stays listed.
    flood.start(kFloodRate, 100000, [&](size_t sent) {
      return link.listed(fmt::format("fake-{}.{}", sent - 1, mdns_peer::kPhoneType));
    });
    ASSERT_TRUE(wait_until([&] { return flood.sent() >= 600; }, kFloodWait));
    EXPECT_EQ(link.at(), make_address(NetnsPair::kAddressB));

    // It moves and announces: listed at the new address alone within
    // seconds, and there life after life.
    link.phone->move_to(moved_to);
    EXPECT_TRUE(link.announce_until_listed(moved_to));
    for (int round = 0; round < 3; ++round) link.live_through(flood, moved_to, round);
    flood.stop();
  }
}

// Copies of a paired phone's announcement from 64 addresses of the link
// (instances that carry its MAC address, or its identifier and tag) cannot
// hide it: it stays listed at its address while they flood, moved and
// announced it is listed at its new address within 10 s, and once its
// pairing answered there (as the Wi-Fi reach confirms it) it stays listed
// there life after life.
TEST(WifiFlood, CopiesOfAPairedPhoneCannotHideIt) {
  struct Case {
    const char* what;
    bool by_mac;  // the phone is known and copied by its MAC address, else by its tag
  } cases[] = {
      {"copies of its MAC address", true},
      {"copies of its identifier and tag", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string moved_to = FloodLink::kMovedTo;
    std::vector<std::string> copiers;
    for (int i = 0; i < 64; ++i) copiers.push_back(fmt::format("10.213.7.{}", 100 + i));
    FloodLink link;
    std::string why = link.make(c.by_mac, copiers);
    if (!why.empty()) GTEST_SKIP() << "Wi-Fi phones on a private link: " << why;
    // The n-th copy: its own instance name and host, the phone's marks.
    auto copy_name = [&](size_t n) {
      return c.by_mac ? fmt::format("a0:b1:c2:d3:e4:f5@fe80::{:x}", n + 1)
                      : fmt::format("02:00:00:{:02x}:{:02x}:{:02x}@fe80::2", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
    };
    std::string tag = c.by_mac ? std::string("AAAAAAAAAAA=") : link.good_tag;
    mdns_peer::Flood flood(link.pair.ns_b(), link.pair.veth_b(), copiers, [&, tag](size_t n) {
      mdns::Message m;
      m.response = true;
      m.answers = fakes::phone::phone_records(
          copy_name(n) + "." + mdns_peer::kPhoneType, fmt::format("copy-{}.local.", n),
          {std::string("identifier=") + FloodLink::kIdentifier, "authTag=" + tag},
          boost::asio::ip::make_address_v4(0x0A0A0000u + static_cast<unsigned>(n % 60000)), 4500);
      return m;
    });
    ASSERT_TRUE(flood.ok());
    link.browse(true);
    ASSERT_TRUE(link.announce_until_listed(NetnsPair::kAddressB));

    // The copies would turn the cache over twice; the phone stays listed
    // where it is, and its records stay held (the browser asks for them
    // again near their end).
    flood.start(kFloodRate, 100000, [&](size_t sent) {
      return link.listed(copy_name(sent - 1) + "." + mdns_peer::kPhoneType);
    });
    link.live_through(flood, NetnsPair::kAddressB, 0);

    // It moves and announces, the copies going on: listed there within 10 s.
    link.phone->move_to(moved_to);
    EXPECT_TRUE(link.announce_until_listed(moved_to, 10s));

    // Its pairing answers there, and it stays listed there.
    vzl::note_phone_verified(*link.state, FloodLink::kUdid, make_address(moved_to));
    for (int round = 1; round < 3; ++round) link.live_through(flood, moved_to, round);
    flood.stop();
  }
}

// A host that announces the phone's very instance name from an address of
// its own, once a second and with the cache-flush bit, as the phone does:
// spoken before the phone, or started once the phone was verified (then the
// phone moves). The phone, announced once and then only answering
// questions, is reached within 10 s at the address where its pairing
// answers; every address heard for the name is tried. A phone verified at
// an address keeps its records from there while the host speaks.
struct ImpostorCase {
  const char* what;
  bool after_verified;  // else the host speaks before the phone
  bool phones_host;     // its SRV record names the phone's host, else a host of its own
};
void PrintTo(const ImpostorCase& c, std::ostream* os) { *os << c.what; }

class WifiImpostor : public WifiRoad, public ::testing::WithParamInterface<ImpostorCase> {
 protected:
  // The fresh sighting of the phone's instance name: its addresses, then
  // the earlier ones.
  std::vector<boost::asio::ip::address> sighted(bool earlier_too) {
    return state_->wifi_sightings->with([&](const auto& table) {
      std::vector<boost::asio::ip::address> out;
      auto found = table.find(std::string(FloodLink::kInstance) + "." + mdns_peer::kPhoneType);
      if (found == table.end()) return out;
      out = found->second.addresses;
      if (earlier_too)
        for (const auto& [at, when] : found->second.earlier) out.push_back(at);
      return out;
    });
  }
  bool sighted_at(const std::string& at, bool earlier_too = false) {
    auto all = sighted(earlier_too);
    return std::find(all.begin(), all.end(), make_address(at)) != all.end();
  }
  // Reaches the phone over the Wi-Fi, again and again, until it answers at
  // `at`; false when it has not within `limit`. Runs in namespace A.
  ::testing::AssertionResult reached_at(const std::string& at, std::chrono::seconds limit) {
    return NetnsPair::in(pair_.ns_a(), [&] {
      auto deadline = std::chrono::steady_clock::now() + limit;
      std::string last;
      while (std::chrono::steady_clock::now() < deadline) {
        auto phone = run(vzl::reach_phone_on_wifi(*state_, FloodLink::kUdid, false));
        if (phone && phone->address == make_address(at)) return ::testing::AssertionSuccess();
        last = phone ? "reached at " + phone->address->to_string() : phone.error().message();
        std::this_thread::sleep_for(100ms);
      }
      return ::testing::AssertionFailure() << "last: " << last;
    });
  }
};

TEST_P(WifiImpostor, AHostThatAnnouncesThePhonesNameCannotHideIt) {
  const ImpostorCase& c = GetParam();
  const std::string first = "10.213.7.20", moved_to = "10.213.7.30", impostor_at = "10.213.7.40";
  for (const auto& at : {first, moved_to, impostor_at})
    ASSERT_TRUE(mdns_peer::add_address(pair_.ns_b(), pair_.veth_b(), at));
  SimPhone& sim = add_phone({FloodLink::kUdid, "Wireless iPhone", "17.4"});
  mux_->detach(sim.device_id);
  ASSERT_TRUE(listen_at(sim, first));
  const std::vector<std::string> txt = {std::string("identifier=") + FloodLink::kIdentifier};
  mdns_peer::Phone phone(pair_.ns_b(), pair_.veth_b(), FloodLink::kInstance, "Wireless-iPhone", first, txt);
  mdns_peer::Sender impostor(pair_.ns_b(), pair_.veth_b(), impostor_at);
  ASSERT_TRUE(phone.ok() && impostor.ok());
  phone.start_answering();
  mdns::Message claim;
  claim.response = true;
  claim.answers = fakes::phone::phone_records(phone.fullname(),
                                              c.phones_host ? "Wireless-iPhone.local." : "Impostor.local.", txt,
                                              make_address(impostor_at), 120);
  // Once a second, 300 times at most.
  std::atomic<bool> stop{false};
  std::atomic<int> claims{0};
  std::thread claiming;
  struct Join {
    std::function<void()> f;
    ~Join() { f(); }
  } join{[&] {
    stop = true;
    if (claiming.joinable()) claiming.join();
  }};
  auto start_claiming = [&] {
    claiming = std::thread([&] {
      for (int i = 0; i < 300 && !stop; ++i) {
        impostor.send(claim);
        ++claims;
        for (int wait = 0; wait < 50 && !stop; ++wait) std::this_thread::sleep_for(20ms);
      }
    });
  };
  NetnsPair::in(pair_.ns_a(), [&] {
    vzl::mark_wifi_enabled(*state_, FloodLink::kUdid, "Wireless iPhone");
    vzl::start_wifi_browse(*state_);
  });
  ASSERT_TRUE(state_->wifi_browse_started);

  std::string reach_at = first;
  if (!c.after_verified) {
    start_claiming();
    ASSERT_TRUE(wait_until([&] { return sighted_at(impostor_at); })) << "the host was not heard";
    phone.announce();
  } else {
    ASSERT_TRUE(wait_until([&] {
      phone.announce();
      return sighted_at(first);
    }));
    ASSERT_TRUE(reached_at(first, 20s));
    // The host speaks: the records of the phone's verified address stay.
    start_claiming();
    ASSERT_TRUE(wait_until([&] { return sighted_at(impostor_at); })) << "the host was not heard";
    int heard = claims;
    ASSERT_TRUE(wait_until([&] { return claims >= heard + 3; }));
    EXPECT_TRUE(sighted_at(first)) << "the phone's own records were flushed";
    // It moves and announces once.
    ASSERT_TRUE(listen_at(sim, moved_to));
    phone.move_to(moved_to);
    phone.announce();
    reach_at = moved_to;
  }
  EXPECT_TRUE(reached_at(reach_at, 10s)) << "not reached at " << reach_at;
  EXPECT_TRUE(sighted_at(reach_at, true));
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiImpostor,
                         ::testing::Values(ImpostorCase{"before the phone, its own host", false, false},
                                           ImpostorCase{"before the phone, the phone's host", false, true},
                                           ImpostorCase{"after the phone was verified, its own host", true, false},
                                           ImpostorCase{"after the phone was verified, the phone's host", true, true}),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.what))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// A flood of bare PTR records (500 packets a second from four addresses)
// whose instance names were made to share one bucket of the hash that the
// browser's cache used before it was keyed, beside one of names drawn at
// random: either way a paired phone that moves is listed at its new address
// within seconds.
TEST(WifiFlood, NamesCraftedAgainstTheHashCannotHideAMovedPhone) {
  for (bool crafted : {false, true}) {
    SCOPED_TRACE(crafted ? "crafted names" : "random names");
    const std::string moved_to = FloodLink::kMovedTo;
    const std::vector<std::string> flooders = FloodLink::four_flooders();
    FloodLink link;
    std::string why = link.make(true, flooders);
    if (!why.empty()) GTEST_SKIP() << "Wi-Fi phones on a private link: " << why;
    mdns_peer::Flood flood(link.pair.ns_b(), link.pair.veth_b(), flooders,
                           mdns_peer::bare_pointers(mdns_peer::instance_names(2000, crafted)));
    ASSERT_TRUE(flood.ok());
    link.browse(true);
    ASSERT_TRUE(link.announce_until_listed(NetnsPair::kAddressB));

    flood.start(kFloodRate, 6000);
    ASSERT_TRUE(wait_until([&] { return flood.sent() >= 2000; }, kFloodWait));
    link.phone->move_to(moved_to);
    EXPECT_TRUE(link.announce_until_listed(moved_to));
    flood.stop();
  }
}
