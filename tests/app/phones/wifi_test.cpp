// The Wi-Fi phone browse: how an announcement becomes a sighting, the
// table's keeping, when the browse starts, and the whole road on a private
// link: a simulated phone that only our responder announces, found by the
// browse, listed by the phone list as a network phone and kept alive by the
// heartbeat.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "app/phones/devices.hpp"
#include "app/phones/heartbeat_keeper.hpp"
#include "app/phones/reach.hpp"
#include "app/phones/wifi.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "netns.hpp"
#include "phones_world.hpp"

using namespace phones_test;
using namespace std::chrono_literals;
namespace mdns = vz::platform::mdns;
using boost::asio::ip::make_address;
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
    vzl::set_reach_sources_for_tests(std::nullopt);
    PhonesWorld::TearDown();
  }
  double scale() const override { return 1.0; }
  NetnsPair pair_;
};

TEST_F(WifiRoad, AnAnnouncedPhoneIsFoundListedAndKeptAlive) {
  // The phone: not on the multiplexer, listening in namespace B, announced
  // there by a responder of ours as a phone announces itself.
  SimPhone& sim = add_phone({"00008110-00AB0C1D2E3F4A5B", "Wireless iPhone", "17.4"});
  mux_->detach(sim.device_id);
  // The phone's sockets (and the service ports it opens later) live in B.
  boost::asio::io_context phone_io;
  auto work = boost::asio::make_work_guard(phone_io);
  std::thread phone_thread([&] {
    NetnsPair::enter(pair_.ns_b());
    phone_io.run();
  });
  struct Join {
    std::function<void()> f;
    ~Join() { f(); }
  } join{[&] {
    work.reset();
    sim.phone->stop();
    phone_io.stop();
    phone_thread.join();
  }};
  bool listening = NetnsPair::in(pair_.ns_b(), [&] {
    return sim.phone->listen_tcp(phone_io.get_executor(), make_address(NetnsPair::kAddressB));
  });
  ASSERT_TRUE(listening);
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

    auto deadline = std::chrono::steady_clock::now() + 20s;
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

    // Working with it keeps its heartbeat going until the guard goes.
    auto provider = run(vzl::provider_for_phone(phone));
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->is_direct());
    auto guard = run(vzl::start_heartbeat(*provider));
    ASSERT_TRUE(guard);
    deadline = std::chrono::steady_clock::now() + 10s;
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
