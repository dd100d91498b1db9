// The LAN server: which peers are local, its start, fallback port, failure
// and restart with the LAN status, silent connections of one host, the
// answer over an address's share, which waiting connection gives its slot
// up, the body deadlines of strangers and phones, the peer filter from a
// non-local source on a private link (answers and silent connections), half
// requests from four addresses there, the grace a connection keeps its slot
// for and the order of those waiting for one, the answers before a
// connection's end and its bounded linger, plain load from 25 addresses,
// a new phone behind floods from many addresses, and its announcement as
// our own browser and avahi see it there.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "app/wireless.hpp"
#include "avahi_peer.hpp"
#include "lan_world.hpp"

using namespace lan_test;
using namespace std::chrono_literals;
using http::verb;
using netns_test::NetnsPair;
using vz::Json;
namespace mdns = vz::platform::mdns;

TEST(LanServer, LocalAddresses) {
  for (const char* a : {"192.168.1.20", "10.1.2.3", "172.31.255.255", "169.254.1.1", "127.0.0.1", "fe80::1",
                        "::ffff:192.168.0.5", "fc00::1", "fdff::1", "::1"})
    EXPECT_TRUE(vzl::is_local_address(asio::ip::make_address(a))) << a;
  for (const char* a : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "2001:db8::1", "::ffff:8.8.8.8", "0.0.0.0", "::",
                        "::192.168.0.5", "ff02::fb", "fec0::1", "224.0.0.251"})
    EXPECT_FALSE(vzl::is_local_address(asio::ip::make_address(a))) << a;
}

TEST(LanServer, StartsOnceFallsBackRecoversAndStops) {
  LanWorld w;
  // Every bind failing: the sentence, no port, and a later start may try again.
  vzl::LanConfig nowhere;
  nowhere.address = asio::ip::make_address_v4("192.0.2.1");
  w.start(nowhere);
  auto s = w.state->lan_status.copy();
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.port);
  EXPECT_EQ(s.error, std::string(vzl::kLanCannotStart));

  // The port taken by another program: one the system chooses. A start
  // that listens clears the earlier sentence.
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  vzl::LanConfig config;
  config.port = taken.local_endpoint().port();
  uint16_t port = w.start(config);
  ASSERT_NE(port, 0);
  EXPECT_NE(port, config.port);
  s = w.state->lan_status.copy();
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.port, port);
  EXPECT_FALSE(s.error);
  // A second start does nothing.
  vzl::ensure_lan_server(w.state, config);
  EXPECT_EQ(w.state->lan_status.copy().port, port);
  EXPECT_EQ(http_call(asio::ip::address_v4::loopback(), port, verb::get, "/hello", {}).status, 401);

  w.stop();
  s = w.state->lan_status.copy();
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.port);
  EXPECT_FALSE(s.error);
  EXPECT_ANY_THROW(http_call(asio::ip::address_v4::loopback(), port, verb::get, "/hello", {}));
}

TEST(LanServer, WithoutAResponderItServesUnannounced) {
  LanWorld w;
  w.state->mdns_daemon.reset();
  ASSERT_NE(w.start(), 0);
  EXPECT_EQ(w.state->lan_status.copy().error, std::string(vzl::kLanNoResponder));
  auto a = http_call(asio::ip::address_v4::loopback(), *w.state->lan_status.copy().port, verb::get, "/hello",
                     w.phone.headers("GET", "/hello"));
  EXPECT_EQ(a.status, 200);
}

// A full server that does not take waiting connections' slots keeps
// further clients waiting in the listen queue and serves them once a slot
// frees; a stop ends it even while it is full.
TEST(LanServer, FullServerQueuesAndStillStops) {
  LanWorld w;
  vzl::LanConfig config;
  config.limits.max_connections = 1;
  config.limits.take_waiting_slots = false;
  config.limits.max_waiting = 0;
  config.limits.header_timeout = std::chrono::seconds(120);
  uint16_t port = w.start(config);
  ASSERT_NE(port, 0);
  size_t before = vzl::http_server::open_connections();
  asio::io_context io;
  auto hold = [&] {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    LanWorld::wait_until([&] { return vzl::http_server::open_connections() > before; });
    return s;
  };
  auto holder = hold();
  ASSERT_GT(vzl::http_server::open_connections(), before);
  // The request waits behind the holder; it is answered once the holder goes.
  tcp::socket queued(io);
  queued.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> req{verb::get, "/hello", 11};
  req.set(http::field::host, "companion.local");
  for (const auto& [k, v] : w.phone.headers("GET", "/hello")) req.insert(k, v);
  http::write(queued, req);
  holder.reset();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(queued, buffer, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_FALSE(res.keep_alive());
  queued.close();
  LanWorld::wait_until([&] { return vzl::http_server::open_connections() == before; });

  holder = hold();
  w.stop();
  EXPECT_FALSE(w.state->lan_status.copy().started);
}

// One host's silent connections take no more than its share of the slots:
// another phone's request is answered while they stay open (each of them
// would otherwise hold its slot until the header deadline, here ten minutes).
TEST(LanServer, SilentConnectionsOfOneHostLeaveThePhoneItsTurn) {
  LanWorld w;
  vzl::LanConfig config;
  config.limits.header_timeout = 10min;
  uint16_t port = w.start(config);
  ASSERT_NE(port, 0);
  size_t before = vzl::http_server::open_connections();
  asio::io_context io;
  for (int count : {32, 160}) {
    SCOPED_TRACE(count);
    auto silent = silent_connections(io, asio::ip::make_address("127.0.0.2"), asio::ip::address_v4::loopback(),
                                     port, count);
    auto headers = w.phone.headers("GET", "/hello");
    auto answer = std::async(std::launch::async, [port, headers] {
      return http_call(asio::ip::address_v4::loopback(), port, verb::get, "/hello", headers);
    });
    if (answer.wait_for(60s) != std::future_status::ready) {
      w.stop();
      silent.clear();
      FAIL() << "the phone's request was not answered while the silent connections stayed open";
    }
    EXPECT_EQ(answer.get().status, 200);
    // Once the phone's connection has ended, the host holds its share only.
    const size_t share = vzl::LanConfig().limits.max_per_address;
    LanWorld::wait_until([&] { return vzl::http_server::open_connections() - before <= share; });
    EXPECT_LE(vzl::http_server::open_connections() - before, share);
    silent.clear();
    LanWorld::wait_until([&] { return vzl::http_server::open_connections() == before; });
  }
}

// A connection over its address's share is answered at once that the
// server is busy, instead of being reset: a phone behind the same address as
// a host that holds its share (one router translating for both) is told
// why, and gets its turn once one of them ends.
TEST(LanServer, OverItsAddressShareAPhoneIsToldTheServerIsBusy) {
  LanWorld w;
  vzl::LanConfig config;
  config.limits.header_timeout = 10min;
  uint16_t port = w.start(config);
  ASSERT_NE(port, 0);
  const auto loopback = asio::ip::address_v4::loopback();
  const auto host = asio::ip::make_address("127.0.0.2");
  const size_t share = config.limits.max_per_address;
  size_t before = vzl::http_server::open_connections();
  asio::io_context io;
  auto silent = silent_connections(io, host, loopback, port, static_cast<int>(share));
  LanWorld::wait_until([&] { return vzl::http_server::open_connections() - before == share; });
  ASSERT_EQ(vzl::http_server::open_connections() - before, share);
  auto ask = [&] {
    auto headers = w.phone.headers("GET", "/hello");
    return std::async(std::launch::async,
                      [=] { return http_call(loopback, port, verb::get, "/hello", headers, "", host); });
  };
  auto busy = ask();
  if (busy.wait_for(60s) != std::future_status::ready) {
    w.stop();
    silent.clear();
    FAIL() << "no answer over the address's share";
  }
  auto a = busy.get();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body,
            R"({"error":"Zozevadir is busy with other connections from this address, so try again in a moment."})");
  EXPECT_EQ(vzl::http_server::open_connections() - before, share);

  silent.pop_back();
  LanWorld::wait_until([&] { return vzl::http_server::open_connections() - before < share; });
  auto served = ask();
  if (served.wait_for(60s) != std::future_status::ready) {
    w.stop();
    silent.clear();
    FAIL() << "no answer once the address had room again";
  }
  EXPECT_EQ(served.get().status, 200);
  silent.clear();
  LanWorld::wait_until([&] { return vzl::http_server::open_connections() == before; });
}

// While every slot is taken, a new connection takes the slot of one that
// waits for its request past its grace (none here): a stranger's before a
// known phone's, then one of the address that holds the most, then the one
// that has waited longest. The others keep theirs.
TEST(LanServer, AFullServerTakesTheSlotOfTheRightWaitingConnection) {
  const auto loopback = asio::ip::address_v4::loopback();
  const auto a = asio::ip::make_address("127.0.0.2");
  const auto b = asio::ip::make_address("127.0.0.3");
  const auto phone_at = asio::ip::make_address("127.0.0.4");
  const auto newcomer = asio::ip::make_address("127.0.0.5");
  struct Case {
    const char* name;
    std::vector<asio::ip::address> holders;  // in the order they came
    size_t gives_way;
  };
  const Case cases[] = {
      {"of equal shares, the longest waiting", {a, b}, 0},
      {"the address holding the most before the longest waiting", {b, a, a}, 1},
      {"a stranger before a known phone that waited longer", {phone_at, a}, 1},
      {"a stranger before a known phone holding more", {a, phone_at, phone_at}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanWorld w;
    // The phone was last seen at its address.
    vzl::note_device_address(*w.state, kPhone, phone_at);
    vzl::LanConfig config;
    config.limits.max_connections = c.holders.size();
    config.limits.slot_grace = 0ms;
    config.limits.header_timeout = 10min;
    uint16_t port = w.start(config);
    ASSERT_NE(port, 0);
    size_t before = vzl::http_server::open_connections();
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (const auto& from : c.holders) {
      held.push_back(std::move(silent_connections(io, from, loopback, port, 1).front()));
      LanWorld::wait_until([&] { return vzl::http_server::open_connections() - before == held.size(); });
    }
    ASSERT_EQ(vzl::http_server::open_connections() - before, c.holders.size());
    auto headers = w.other.headers("GET", "/hello");
    auto answer = std::async(std::launch::async,
                             [=] { return http_call(loopback, port, verb::get, "/hello", headers, "", newcomer); });
    if (answer.wait_for(60s) != std::future_status::ready) {
      w.stop();
      held.clear();
      FAIL() << "the newcomer was not served while the others waited";
    }
    EXPECT_EQ(answer.get().status, 200);
    EXPECT_TRUE(read_until_closed(*held[c.gives_way], 60s)) << "the connection that gives way was not closed";
    for (size_t i = 0; i < held.size(); ++i) {
      if (i == c.gives_way) continue;
      EXPECT_TRUE(still_open(*held[i])) << "holder " << i;
    }
    held.clear();
    LanWorld::wait_until([&] { return vzl::http_server::open_connections() == before; });
  }
}

// A request body from a peer not yet known to be a phone has a deadline fit
// for the small bodies phones send; once a phone's signed request came from
// an address, a body from there has the whole body deadline.
TEST(LanServer, AStrangersBodyHasTheShortDeadlineAPhonesTheWholeOne) {
  LanWorld w;
  vzl::LanConfig config;
  config.limits.body_timeout = 10min;
  config.limits.stranger_body_timeout = 100ms;
  uint16_t port = w.start(config);
  ASSERT_NE(port, 0);
  const auto loopback = asio::ip::address_v4::loopback();
  const auto phone_at = asio::ip::make_address("127.0.0.2");
  const auto stranger_at = asio::ip::make_address("127.0.0.3");
  // The phone greets the computer first.
  EXPECT_EQ(http_call(loopback, port, verb::get, "/hello", w.phone.headers("GET", "/hello"), "", phone_at).status, 200);

  // Then its update, of which the first part arrives before the stranger's
  // half body, and the rest only once the stranger was closed.
  const std::string body = R"({"ipaUrl":"https://api.velto.app/ipa/a.ipa","bundleId":"one.velto.app"})";
  std::string head = "POST /update HTTP/1.1\r\nHost: companion.local\r\nContent-Type: application/json\r\n";
  for (const auto& [k, v] : w.phone.headers("POST", "/update", body)) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  asio::io_context io;
  tcp::socket phone(io);
  phone.open(tcp::v4());
  phone.bind(tcp::endpoint(phone_at, 0));
  phone.connect(tcp::endpoint(loopback, port));
  asio::write(phone, asio::buffer(head + body.substr(0, 10)));
  auto stranger = half_requests(io, {stranger_at}, loopback, port, 1, Half::Body);

  EXPECT_TRUE(read_until_closed(*stranger.front(), 60s)) << "the stranger's half body kept its connection";
  ASSERT_TRUE(still_open(phone)) << "the phone's half body lost its connection as soon";
  asio::write(phone, asio::buffer(body.substr(10)));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(phone, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Read whole and signed right: it gets as far as the missing Apple ID.
  EXPECT_EQ(res.result_int(), 409u) << res.body();
}

TEST(LanServer, NamesOnTheLink) {
  auto info = vzl::lan_service_info("3f2a9c1e-0000-4000-8000-000000000000", 47822);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->instance, "Velto Zozevadir 3f2a9c1e");
  EXPECT_EQ(info->service_type, "_velto-zozevadir._tcp.local.");
  EXPECT_EQ(info->port, 47822);
  EXPECT_EQ(info->txt, (std::vector<mdns::TxtProperty>{{"id", "3f2a9c1e-0000-4000-8000-000000000000"}, {"v", "1"}}));
  EXPECT_EQ(vzl::lan_host_name("3f2a9c1e-0000-4000-8000-000000000000"), "velto-companion-3f2a9c1e.local.");
  EXPECT_FALSE(vzl::lan_service_info("3f2a", 1));
  EXPECT_FALSE(vzl::lan_host_name("3f.a9c1e-0000"));
}

namespace {

// The steady clock of a server's grace times, standing still until a test
// moves it.
class StillClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> now() const {
    return [moved = moved_, start = start_] { return start + std::chrono::nanoseconds(moved->load()); };
  }
  void move(std::chrono::nanoseconds d) { *moved_ += d.count(); }

 private:
  std::shared_ptr<std::atomic<int64_t>> moved_ = std::make_shared<std::atomic<int64_t>>(0);
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The server counts of this process beyond those when a test began.
struct Counts {
  size_t open = vzl::http_server::open_connections();
  size_t waiting = vzl::http_server::waiting_connections();
  size_t header = vzl::http_server::waiting_with_header();
  size_t read = vzl::http_server::waiting_with_request();
  size_t open_more() const { return vzl::http_server::open_connections() - open; }
  size_t waiting_more() const { return vzl::http_server::waiting_connections() - waiting; }
  size_t header_more() const { return vzl::http_server::waiting_with_header() - header; }
  size_t read_more() const { return vzl::http_server::waiting_with_request() - read; }
  bool back() const { return open_more() == 0 && waiting_more() == 0; }
};

}  // namespace

// The server in one namespace of a private link; peers and browsers in the other.
class LanLink : public ::testing::Test {
 protected:
  static constexpr const char* kFarServer = "198.51.100.1";
  static constexpr const char* kFarPeer = "198.51.100.2";

  void SetUp() override {
    std::string why = pair_.make();
    if (!why.empty()) GTEST_SKIP() << "the LAN server on a private link: " << why;
    // A second, non-local network on the same link.
    for (auto [ns, veth, address] : {std::tuple{pair_.ns_a(), pair_.veth_a(), kFarServer},
                                     std::tuple{pair_.ns_b(), pair_.veth_b(), kFarPeer}}) {
      auto r = vz::platform::run_program(netns_test::kIp, {"-n", ns, "addr", "add", std::string(address) + "/24", "dev", veth},
                                         10s);
      ASSERT_TRUE(r && r->success);
    }
    w_ = std::make_unique<LanWorld>(pair_.ns_a());
    // The shared responder is made inside the server's namespace.
    auto daemon = NetnsPair::in(pair_.ns_a(), [&] { return vzl::shared_mdns_daemon(*w_->state); });
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->host_name(), "velto-companion-3f2a9c1e.local.");
  }
  void TearDown() override { w_.reset(); }

  uint16_t start(std::chrono::milliseconds header_timeout = 10s) {
    vzl::LanConfig config;
    config.address = asio::ip::address_v4::any();
    config.limits.header_timeout = header_timeout;
    return w_->start(config);
  }
  Answer call_from(const char* from, const char* to, uint16_t port, std::vector<std::pair<std::string, std::string>> h) {
    return NetnsPair::in(pair_.ns_b(), [&] {
      return http_call(asio::ip::make_address(to), port, verb::get, "/hello", h, "", asio::ip::make_address(from));
    });
  }

  // `count` more addresses of the peers' end of the link, 10.213.7.`first` on.
  std::vector<asio::ip::address> add_peers(int first, int count) {
    std::vector<std::string> texts;
    std::vector<asio::ip::address> out;
    for (int i = first; i < first + count; ++i) {
      texts.push_back("10.213.7." + std::to_string(i));
      out.push_back(asio::ip::make_address(texts.back()));
    }
    EXPECT_TRUE(add_addresses(pair_.ns_b(), pair_.veth_b(), texts));
    return out;
  }

  // `count` addresses of the peers' end of the link in 10.214/16, and the
  // route to them from the server's end through the peers' first address
  // (one neighbour for the server, however many addresses).
  std::vector<asio::ip::address> add_many_peers(int count) {
    std::vector<asio::ip::address> out;
    const auto batch = w_->dir.path / "peers.batch";
    {
      std::ofstream lines(batch);
      for (int i = 0; i < count; ++i) {
        std::string text = "10.214." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        lines << "addr add " << text << "/16 dev " << pair_.veth_b() << "\n";
        out.push_back(asio::ip::make_address(text));
      }
    }
    auto added = vz::platform::run_program(netns_test::kIp, {"-n", pair_.ns_b(), "-batch", batch.string()}, 60s);
    EXPECT_TRUE(added && added->success);
    auto routed = vz::platform::run_program(
        netns_test::kIp, {"-n", pair_.ns_a(), "route", "add", "10.214.0.0/16", "via", NetnsPair::kAddressB}, 10s);
    EXPECT_TRUE(routed && routed->success);
    return out;
  }

  // The server with `slots` slots and a waiting room of `room` places, a
  // grace of 100 ms on `clock`, and deadlines far beyond the test.
  uint16_t start_on(const StillClock& clock, size_t slots, size_t room) {
    vzl::LanConfig config;
    config.address = asio::ip::address_v4::any();
    config.limits.max_connections = slots;
    config.limits.max_waiting = room;
    config.limits.slot_grace = 100ms;
    config.limits.clock = clock.now();
    config.limits.header_timeout = 10min;
    config.limits.body_timeout = 10min;
    config.limits.stranger_body_timeout = 10min;
    return w_->start(config);
  }

  // A connection from `from` to the server that has sent `bytes`.
  std::unique_ptr<tcp::socket> open_from(asio::io_context& io, const asio::ip::address& from, uint16_t port,
                                         const std::string& bytes) {
    return NetnsPair::in(pair_.ns_b(), [&] {
      auto s = std::make_unique<tcp::socket>(io);
      s->open(tcp::v4());
      s->bind(tcp::endpoint(from, 0));
      s->connect(tcp::endpoint(asio::ip::make_address(NetnsPair::kAddressA), port));
      if (!bytes.empty()) asio::write(*s, asio::buffer(bytes));
      return s;
    });
  }

  NetnsPair pair_;
  std::unique_ptr<LanWorld> w_;
};

namespace {

// The status and body that the server sent on `socket` before closing it;
// status 0 when it closed it without an answer, -1 when it kept it open.
Answer answer_on(tcp::socket& socket) {
  auto sent = read_until_closed(socket, 60s);
  if (!sent) return Answer{.status = -1};
  return parse_answer(*sent);
}

}  // namespace

namespace {

// The server's looks at its grace clock: how many there were, and, once
// armed, a hold of the run time's threads that the next look queues
// behind what the server has queued by then.
class Looks {
 public:
  // On the server's thread, as it looks.
  void look(LanWorld& w) {
    std::lock_guard lock(mu_);
    ++count_;
    if (armed_) held_ = w.queue_hold();
    armed_ = false;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // The hold the armed look queued, once it did.
  std::unique_ptr<LanWorld::Held> take_hold() {
    std::lock_guard lock(mu_);
    return std::move(held_);
  }
  // No look holds the run time any more.
  void disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
    held_.reset();
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  bool armed_ = false;
  std::unique_ptr<LanWorld::Held> held_;
};

// An unsigned /hello: it notes no phone at its address, whose connections
// stay a stranger's.
const std::string kUnsignedHello = "GET /hello HTTP/1.1\r\nHost: companion.local\r\n\r\n";

// The LAN server on one thread, every slot and its waiting room taken:
// three slots and one place, a grace of 100 ms on a still clock whose
// looks are seen, and deadlines far beyond the test. The keeper, a
// stranger's keep-alive connection, has had its first request answered;
// silent connections from the phone's address hold the other slots (no
// stranger takes them); a newcomer from another address waits in the room.
class FullOnOneThread {
 public:
  void start() {
    const auto phone_at = asio::ip::make_address("127.0.0.4");
    vzl::note_device_address(*w.state, kPhone, phone_at);
    vzl::LanConfig config;
    config.limits.max_connections = 3;
    config.limits.max_waiting = 1;
    config.limits.slot_grace = 100ms;
    config.limits.clock = [looks = looks, still = clock.now(), &w = w] {
      looks->look(w);
      return still();
    };
    config.limits.header_timeout = 10min;
    config.limits.body_timeout = 10min;
    config.limits.stranger_body_timeout = 10min;
    port_ = w.start(config);
    ASSERT_NE(port_, 0);
    keeper = open_from(asio::ip::make_address("127.0.0.2"));
    asio::write(*keeper, asio::buffer(kUnsignedHello));
    http::response<http::string_body> first;
    http::read(*keeper, keeper_buffer, first);
    ASSERT_EQ(first.result_int(), 401u);
    ASSERT_TRUE(first.keep_alive());
    phone = open_from(phone_at);
    phone_too = open_from(phone_at);
    LanWorld::wait_until([&] { return counts.open_more() == 3; });
    newcomer = open_from(asio::ip::make_address("127.0.0.3"));
    LanWorld::wait_until([&] { return counts.waiting_more() == 1; });
    ASSERT_EQ(counts.open_more(), 3u);
    ASSERT_EQ(counts.waiting_more(), 1u);
  }
  ~FullOnOneThread() {
    looks->disarm();
    keeper.reset();
    newcomer.reset();
    phone.reset();
    phone_too.reset();
    LanWorld::wait_until([&] { return counts.back(); });
  }

  LanWorld w{"", 1};
  StillClock clock;
  std::shared_ptr<Looks> looks = std::make_shared<Looks>();
  const Counts counts;
  asio::io_context io;
  std::unique_ptr<tcp::socket> keeper, phone, phone_too, newcomer;
  boost::beast::flat_buffer keeper_buffer;

 private:
  std::unique_ptr<tcp::socket> open_from(const asio::ip::address& from) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(from, 0));
    s->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return s;
  }
  uint16_t port_ = 0;
};

}  // namespace

// A keep-alive connection past its grace whose next request waits in its
// socket keeps its slot: a newcomer whose request is read first (the run
// time's one thread takes them up in the order they came) waits, and both
// are answered.
TEST(LanServer, ASlotWhoseNextRequestWaitsInItsSocketIsKept) {
  FullOnOneThread s;
  s.start();
  if (HasFatalFailure()) return;
  {
    auto held = s.w.hold_threads();
    asio::write(*s.newcomer, asio::buffer(signed_hello_bytes(s.w.other, true)));
    asio::write(*s.keeper, asio::buffer(kUnsignedHello));
    s.clock.move(10min);
  }
  http::response<http::string_body> second;
  boost::system::error_code ec;
  http::read(*s.keeper, s.keeper_buffer, second, ec);
  EXPECT_FALSE(ec) << "the keep-alive connection lost its slot with its next request in its socket: "
                   << ec.message();
  EXPECT_EQ(second.result_int(), 401u) << second.body();
  s.keeper.reset();
  EXPECT_EQ(answer_on(*s.newcomer).status, 200);
}

// A slot past its grace given up to a newcomer while nothing of a request
// waited in it: what of a request arrives after that, before the
// connection has taken it up (the run time's one thread is held in
// between), is answered that the server is busy, not lost. The newcomer is
// served.
TEST(LanServer, ARequestThatComesAsItsSlotIsGivenUpIsToldTheServerIsBusy) {
  const std::string body(1000, 'x');
  const std::string post = "POST /update HTTP/1.1\r\nHost: companion.local\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000\r\n\r\n";
  struct Case {
    const char* what;
    std::string before;  // read by the server while the slot was kept
    std::string after;   // sent once the slot was given up
  };
  const Case cases[] = {
      {"a keep-alive connection's next two requests, pipelined", "", kUnsignedHello + kUnsignedHello},
      {"the rest of a body begun within the grace", post + body.substr(0, 10), body.substr(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FullOnOneThread s;
    s.start();
    if (HasFatalFailure()) return;
    if (!c.before.empty()) {
      // The end of its header begins the keeper's grace anew: a look.
      int looked = s.looks->count();
      asio::write(*s.keeper, asio::buffer(c.before));
      LanWorld::wait_until([&] { return s.looks->count() > looked; });
      ASSERT_GT(s.looks->count(), looked);
    }
    s.looks->arm();
    s.clock.move(10min);
    // The newcomer's request read, its look finds the keeper past its grace
    // and hands its slot over; the hold comes before the keeper is told.
    asio::write(*s.newcomer, asio::buffer(signed_hello_bytes(s.w.other, true)));
    std::unique_ptr<LanWorld::Held> held;
    LanWorld::wait_until([&] { return (held = s.looks->take_hold()) != nullptr; });
    ASSERT_TRUE(held) << "the newcomer's request was not read";
    LanWorld::wait_until([&] { return s.w.held_by_all(*held); });
    ASSERT_TRUE(s.w.held_by_all(*held));
    ASSERT_EQ(s.counts.waiting_more(), 0u) << "the newcomer did not take the keeper's slot";
    asio::write(*s.keeper, asio::buffer(c.after));
    LanWorld::wait_until([&] { return delivered(*s.keeper); });
    ASSERT_TRUE(delivered(*s.keeper));
    held.reset();
    Answer kept = answer_on(*s.keeper);
    EXPECT_EQ(kept.status, 503) << "the request that came as its slot was given up was dropped";
    EXPECT_EQ(kept.body, kFullBody);
    EXPECT_EQ(answer_on(*s.newcomer).status, 200);
  }
}

namespace {

// A phone's connection to the LAN server on loopback from 127.0.0.2, with a
// receive buffer of 2 KiB (set before it connects): what it has not read of
// the answers waits in the server's sending queue. Given once the server
// has it in a slot.
std::unique_ptr<tcp::socket> slow_reader(asio::io_context& io, uint16_t port, const Counts& counts) {
  const size_t open = counts.open_more();
  auto s = std::make_unique<tcp::socket>(io);
  s->open(tcp::v4());
  s->set_option(asio::socket_base::receive_buffer_size(2048));
  s->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  s->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  LanWorld::wait_until([&] { return counts.open_more() > open; });
  return s;
}

// Whether the server has closed its end of `socket`: a byte sent on it is
// answered with a reset. While the server still reads what comes, the byte
// is taken in and dropped.
bool closed_by_server(tcp::socket& socket) {
  const char c = 'x';
  if (::send(socket.native_handle(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return errno == EPIPE || errno == ECONNRESET;
  char got;
  return ::recv(socket.native_handle(), &got, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

}  // namespace

// A phone pipelines 20 updates in one write and does not read their answers
// yet. The 12th is carried out while silent connections take every other
// slot (none past its grace: the clock stands still), so its answer ends the
// connection with 8 updates unread behind it. Once the server has let the
// connection go, its slot free, the phone reads: every update the companion
// started has its answer, whole, and the connection ends cleanly, not with a
// reset that throws away the answers still waiting to be sent.
TEST(LanServer, EveryUpdateCarriedOutIsAnsweredWholeWhenAnAnswerEndsItsConnection) {
  constexpr size_t kSent = 20, kCarriedOut = 12;
  LanWorld w;
  w.remember_apple_id();
  StillClock clock;
  vzl::LanConfig config;
  config.limits.clock = clock.now();
  config.limits.header_timeout = 10min;
  const size_t slots = config.limits.max_connections;
  const uint16_t port = w.start(config);
  ASSERT_NE(port, 0);
  const Counts counts;
  // The job runner holds its thread at the 12th update until every slot is
  // taken (or the test ends).
  auto runs = std::make_shared<std::atomic<size_t>>(0);
  std::promise<void> slots_taken;
  auto run = w.state->run_install_job;
  w.state->run_install_job = [run, runs, taken = slots_taken.get_future().share()](
                                 std::shared_ptr<vzl::AppState> state, std::string id, vzl::InstallRequest request) {
    run(std::move(state), std::move(id), std::move(request));
    if (++*runs == kCarriedOut) taken.wait();
  };
  asio::io_context io;
  // Silent connections, eight (an address's share) from each address,
  // 127.0.0.3 on.
  std::vector<std::unique_ptr<tcp::socket>> silent;
  auto add_silent = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      asio::ip::address_v4 from(0x7f000003u + static_cast<uint32_t>(silent.size() / 8));
      silent.push_back(std::move(silent_connections(io, from, asio::ip::address_v4::loopback(), port, 1).front()));
    }
  };
  add_silent(slots - 2);
  LanWorld::wait_until([&] { return counts.open_more() == slots - 2; });
  ASSERT_EQ(counts.open_more(), slots - 2);
  auto phone = slow_reader(io, port, counts);
  std::string updates;
  for (size_t i = 1; i <= kSent; ++i)
    updates += signed_update_bytes(
        w.phone, Json({{"ipaUrl", "https://api.velto.app/ipa/a.ipa"}, {"bundleId", "one.velto.my-app"},
                       {"appId", "app-" + std::to_string(i)}})
                     .dump());
  asio::write(*phone, asio::buffer(updates));
  LanWorld::wait_until([&] { return *runs == kCarriedOut; });
  ASSERT_EQ(runs->load(), kCarriedOut);
  add_silent(1);
  LanWorld::wait_until([&] { return counts.open_more() == slots; });
  ASSERT_EQ(counts.open_more(), slots);
  slots_taken.set_value();
  LanWorld::wait_until([&] { return counts.open_more() == slots - 1; });
  ASSERT_EQ(counts.open_more(), slots - 1) << "the connection kept its slot after its last answer";

  auto sent = read_to_end(*phone, 60s);
  ASSERT_TRUE(sent) << "the server kept the connection open";
  EXPECT_FALSE(sent->reset) << "the connection ended with a reset";
  Answers got = parse_answers(sent->bytes);
  EXPECT_EQ(got.cut, 0u) << "an answer came cut";
  auto started = w.started_jobs();
  ASSERT_EQ(started.size(), kCarriedOut);
  ASSERT_EQ(got.whole.size(), kCarriedOut) << "updates were carried out whose answers were lost";
  for (size_t i = 0; i < kCarriedOut; ++i) {
    EXPECT_EQ(got.whole[i].status, 202) << i;
    EXPECT_EQ(Json::parse(got.whole[i].body).value("id", ""), started[i].first) << i;
  }
  EXPECT_EQ(got.whole.back().header("connection"), "close");
}

// A phone pipelines 16 greetings, then a request that ends the connection,
// then 16 more that are never read, and does not read the answers yet. Once
// the server has let the connection go, the phone reads: every answer the
// server gave comes whole, and the connection ends cleanly.
TEST(LanServer, TheAnswersBeforeAConnectionsEndArriveWhole) {
  LanWorld w;
  const uint16_t port = w.start();
  ASSERT_NE(port, 0);
  const Counts counts;
  const vzl::LanConfig config;
  const std::string header_over = "GET /hello HTTP/1.1\r\nHost: companion.local\r\nX-Pad: " +
                                  std::string(config.limits.max_header_bytes * 2, 'a') + "\r\n\r\n";
  const std::string body_over = "POST /update HTTP/1.1\r\nHost: companion.local\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(config.limits.max_body_bytes + 1) + "\r\n\r\n" +
                                std::string(64 * 1024, ' ');
  struct Case {
    const char* what;
    std::string last;
    int status;  // of its answer; 0: none
  };
  const Case cases[] = {
      {"a request that asks to close it", signed_hello_bytes(w.phone, true), 200},
      {"a header over its limit", header_over, 0},
      {"a body over its limit", body_over, 413},
  };
  constexpr size_t kBefore = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto phone = slow_reader(io, port, counts);
    std::string bytes;
    for (size_t i = 0; i < kBefore; ++i) bytes += signed_hello_bytes(w.phone);
    bytes += c.last;
    for (size_t i = 0; i < kBefore; ++i) bytes += signed_hello_bytes(w.phone);
    boost::system::error_code ec;
    asio::write(*phone, asio::buffer(bytes), ec);
    LanWorld::wait_until([&] { return counts.back(); });
    ASSERT_TRUE(counts.back()) << "the connection was not let go";

    auto sent = read_to_end(*phone, 60s);
    ASSERT_TRUE(sent) << "the server kept the connection open";
    EXPECT_FALSE(sent->reset) << "the connection ended with a reset";
    Answers got = parse_answers(sent->bytes);
    EXPECT_EQ(got.cut, 0u) << "an answer came cut";
    EXPECT_EQ(got.whole.size(), kBefore + (c.status ? 1 : 0)) << "answers were lost";
    if (got.whole.size() != kBefore + (c.status ? 1 : 0)) continue;
    for (size_t i = 0; i < kBefore; ++i) EXPECT_EQ(got.whole[i].status, 200) << i;
    if (c.status) {
      EXPECT_EQ(got.whole.back().status, c.status);
      EXPECT_EQ(got.whole.back().header("connection"), "close");
    }
  }
}

// A peer that has its last answer but neither closes nor stops sending
// does not keep the server's socket: what it sends is taken in and dropped
// until the linger's time has passed on the server's clock, or until it has
// sent more than a request may hold; then the server closes its end.
TEST(LanServer, APeerThatNeverClosesIsClosedAfterTheLingersTimeOrBytes) {
  LanWorld w;
  StillClock clock;
  vzl::LanConfig config;
  config.limits.clock = clock.now();
  // Looked at every tenth of a second, on a clock that stands still until moved.
  config.limits.linger_timeout = 100ms;
  const size_t most = config.limits.max_header_bytes + config.limits.max_body_bytes;
  const uint16_t port = w.start(config);
  ASSERT_NE(port, 0);
  const Counts counts;
  struct Case {
    const char* what;
    std::function<void(tcp::socket&)> then;
  };
  const Case cases[] = {
      {"its time passed", [&](tcp::socket&) { clock.move(10min); }},
      {"it sent more than a request may hold",
       [&](tcp::socket& s) {
         boost::system::error_code ec;
         asio::write(s, asio::buffer(std::string(most + 64 * 1024, 'x')), ec);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto phone = slow_reader(io, port, counts);
    asio::write(*phone, asio::buffer(signed_hello_bytes(w.phone, true)));
    auto sent = read_to_end(*phone, 60s);
    ASSERT_TRUE(sent);
    ASSERT_FALSE(sent->reset);
    EXPECT_EQ(parse_answer(sent->bytes).status, 200);
    LanWorld::wait_until([&] { return counts.back(); });
    // Still read from: a byte sent is taken in.
    bool closed = closed_by_server(*phone);
    if (!closed) LanWorld::wait_until([&] { return delivered(*phone) || (closed = closed_by_server(*phone)); });
    EXPECT_FALSE(closed) << "the server closed the connection before its time";
    if (closed) continue;
    c.then(*phone);
    LanWorld::wait_until([&] { return closed_by_server(*phone); });
    EXPECT_TRUE(closed_by_server(*phone)) << "the server kept the connection";
  }
}

TEST_F(LanLink, PeersOutsideTheLocalRangesAreTurnedAway) {
  uint16_t port = start();
  ASSERT_NE(port, 0);
  auto far = call_from(kFarPeer, kFarServer, port, w_->phone.headers("GET", "/hello"));
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, R"({"error":"Velto Zozevadir only answers on your own network."})");
  EXPECT_FALSE(far.has("cache-control"));
  // Not even the server's own 404 reaches it; nor did its request note an address.
  auto far_missing = NetnsPair::in(pair_.ns_b(), [&] {
    return http_call(asio::ip::make_address(kFarServer), port, verb::get, "/nowhere", {}, "",
                     asio::ip::make_address(kFarPeer));
  });
  EXPECT_EQ(far_missing.status, 403);
  EXPECT_FALSE(w_->state->wireless_list.copy().devices[0].lastIp);

  auto near = call_from(NetnsPair::kAddressB, NetnsPair::kAddressA, port, w_->phone.headers("GET", "/hello"));
  EXPECT_EQ(near.status, 200) << near.body;
  EXPECT_EQ(near.header("cache-control"), "no-store");
  EXPECT_EQ(w_->state->wireless_list.copy().devices[0].lastIp, std::string(NetnsPair::kAddressB));
}

// Peers outside the local network are turned away as they connect: their
// silent connections hold no slot (each would otherwise hold one until the
// header deadline, here ten minutes), a phone's request is answered while
// they stay open, and a far peer that does ask is still told why.
TEST_F(LanLink, SilentConnectionsFromARefusedAddressHoldNoSlot) {
  uint16_t port = start(10min);
  ASSERT_NE(port, 0);
  asio::io_context io;
  for (int count : {32, 160}) {
    SCOPED_TRACE(count);
    auto silent = NetnsPair::in(pair_.ns_b(), [&] {
      return silent_connections(io, asio::ip::make_address(kFarPeer), asio::ip::make_address(kFarServer), port,
                                count);
    });
    auto headers = w_->phone.headers("GET", "/hello");
    auto near = std::async(std::launch::async,
                           [&, headers] { return call_from(NetnsPair::kAddressB, NetnsPair::kAddressA, port, headers); });
    if (near.wait_for(60s) != std::future_status::ready) {
      w_.reset();
      silent.clear();
      FAIL() << "the phone's request was not answered while the far connections stayed open";
    }
    EXPECT_EQ(near.get().status, 200);
    auto far = call_from(kFarPeer, kFarServer, port, w_->phone.headers("GET", "/hello"));
    EXPECT_EQ(far.status, 403);
    EXPECT_EQ(far.body, R"({"error":"Velto Zozevadir only answers on your own network."})");
  }
}

// Four addresses of one host hold half requests in every slot, each of
// which would otherwise keep it for the header deadline (10 s) or the body
// deadline (30 s): a phone that is not known yet is answered at once all
// the same, with those deadlines as they are, and the connections beyond an
// address's share are told that the server is busy.
TEST_F(LanLink, HalfRequestsFromFourAddressesLeaveThePhoneItsTurn) {
  const vzl::LanConfig defaults;
  EXPECT_EQ(defaults.limits.header_timeout, 10s);
  EXPECT_EQ(defaults.limits.body_timeout, 30s);
  std::vector<asio::ip::address> four;
  for (const char* address : {"10.213.7.3", "10.213.7.4", "10.213.7.5", "10.213.7.6"}) {
    auto r = vz::platform::run_program(
        netns_test::kIp, {"-n", pair_.ns_b(), "addr", "add", std::string(address) + "/24", "dev", pair_.veth_b()}, 10s);
    ASSERT_TRUE(r && r->success);
    four.push_back(asio::ip::make_address(address));
  }
  uint16_t port = start();
  ASSERT_NE(port, 0);
  const auto server = asio::ip::make_address(NetnsPair::kAddressA);
  const size_t slots = defaults.limits.max_connections;
  // Well under the deadlines above, and far over the milliseconds the
  // answer takes.
  constexpr auto kPhoneBound = 5s;
  for (const HalfFlood& c : kHalfFloods) {
    SCOPED_TRACE(c.what);
    // The phone comes from an address it was not seen at before.
    w_->forget_addresses();
    size_t before = vzl::http_server::open_connections();
    asio::io_context io;
    auto held = NetnsPair::in(pair_.ns_b(), [&] { return half_requests(io, four, server, port, c.count, c.half); });
    LanWorld::wait_until([&] { return vzl::http_server::open_connections() - before == slots; });
    ASSERT_EQ(vzl::http_server::open_connections() - before, slots);

    auto headers = w_->phone.headers("GET", "/hello");
    auto phone = std::async(std::launch::async,
                            [&, headers] { return call_from(NetnsPair::kAddressB, NetnsPair::kAddressA, port, headers); });
    if (phone.wait_for(kPhoneBound) != std::future_status::ready) {
      w_.reset();
      held.clear();
      FAIL() << "the phone's request was not answered within " << kPhoneBound.count() << " s";
    }
    EXPECT_EQ(phone.get().status, 200);
    for (size_t i = slots; i < held.size(); ++i) {
      auto sent = read_until_closed(*held[i], 60s);
      ASSERT_TRUE(sent) << "connection " << i << " over its address's share was kept";
      Answer busy = parse_answer(*sent);
      EXPECT_EQ(busy.status, 503) << "connection " << i;
      EXPECT_EQ(busy.body, R"({"error":")" + std::string(vzl::kLanBusy) + R"("})") << "connection " << i;
    }
    held.clear();
    LanWorld::wait_until([&] { return vzl::http_server::open_connections() == before; });
  }
}

// A connection keeps its slot for its grace: one newly accepted that has
// sent nothing, and one whose request's body is being read, keep their
// slots while a newcomer whose request has been read waits for one; the
// server's clock stands still meanwhile, however long this machine takes.
// Once the grace has passed, the newcomer takes the slot of the one that
// waited longest, and is answered.
TEST_F(LanLink, AConnectionKeepsItsSlotForItsGrace) {
  const auto from = add_peers(3, 3);
  StillClock clock;
  uint16_t port = start_on(clock, 2, 1);
  ASSERT_NE(port, 0);
  const Counts counts;
  asio::io_context io;
  auto silent = open_from(io, from[0], port, "");
  LanWorld::wait_until([&] { return counts.open_more() == 1; });
  auto half_body = open_from(io, from[1], port, half_request(Half::Body));
  LanWorld::wait_until([&] { return counts.open_more() == 2; });
  ASSERT_EQ(counts.open_more(), 2u);
  auto newcomer = open_from(io, from[2], port, signed_hello_bytes(w_->phone, true));
  LanWorld::wait_until([&] { return counts.read_more() == 1; });
  EXPECT_EQ(counts.read_more(), 1u) << "the newcomer's request was not read";
  EXPECT_TRUE(still_open(*silent)) << "a connection lost its slot within its grace";
  EXPECT_TRUE(still_open(*half_body)) << "a connection whose body was being read lost its slot within its grace";
  EXPECT_TRUE(still_open(*newcomer)) << "the newcomer was answered or closed before a slot was free";

  clock.move(100ms);
  EXPECT_EQ(answer_on(*newcomer).status, 200);
  EXPECT_EQ(answer_on(*silent).status, 0) << "the silent connection was not closed";
  EXPECT_TRUE(still_open(*half_body)) << "a second slot was taken for one newcomer";
  silent.reset();
  half_body.reset();
  LanWorld::wait_until([&] { return counts.back(); });
}

// A full waiting room keeps a connection that has not sent its request yet
// while its grace runs: a further stranger is told at once that the
// companion is busy. Once that grace has passed, a newcomer takes its place
// and the one it replaces is told the same; a newcomer whose request has
// been read is never turned out, and gets the slot that comes free.
TEST_F(LanLink, AFullWaitingRoomTurnsOutOnlyWhatHadItsChanceAndAnswersIt) {
  const auto from = add_peers(3, 3);
  const auto& phone_at = from[0];
  vzl::note_device_address(*w_->state, kPhone, phone_at);
  StillClock clock;
  uint16_t port = start_on(clock, 1, 1);
  ASSERT_NE(port, 0);
  const Counts counts;
  asio::io_context io;
  // The slot is held by a connection from the phone's address, which no
  // stranger takes.
  auto holder = open_from(io, phone_at, port, "");
  LanWorld::wait_until([&] { return counts.open_more() == 1; });
  auto unsent = open_from(io, from[1], port, "");
  LanWorld::wait_until([&] { return counts.waiting_more() == 1; });
  ASSERT_EQ(counts.waiting_more(), 1u);
  auto early = open_from(io, from[2], port, signed_hello_bytes(w_->other, true));
  Answer told = answer_on(*early);
  EXPECT_EQ(told.status, 503);
  EXPECT_EQ(told.body, kFullBody);
  EXPECT_TRUE(still_open(*unsent)) << "a connection lost its place within its grace";

  clock.move(100ms);
  auto late = open_from(io, from[2], port, signed_hello_bytes(w_->other, true));
  Answer busy = answer_on(*unsent);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, kFullBody);
  LanWorld::wait_until([&] { return counts.read_more() == 1; });
  EXPECT_EQ(counts.read_more(), 1u) << "the late newcomer's request was not read";
  clock.move(10min);
  EXPECT_TRUE(still_open(*holder)) << "a stranger took the slot of a connection from a phone's address";
  holder.reset();
  EXPECT_EQ(answer_on(*late).status, 200);
  LanWorld::wait_until([&] { return counts.back(); });
}

// Who gives up a place in a full waiting room to a newcomer, and when the
// newcomer is told at once that the companion is busy instead: within
// their grace, places go only to a known phone (a stranger's: one that has
// sent nothing, then one whose header came, then one whose request was
// read) and to an address's first connection (a place of an address
// holding two or more, whose request was not read); past it, one whose
// request has not begun to come goes to anyone, and one whose header came
// keeps its place while its body comes. The one turned out is told the
// companion is busy, at once, even while it waits for a slot; the newcomer
// is served once the slot's holder has had its grace.
TEST_F(LanLink, WhoGivesUpAPlaceInAFullWaitingRoom) {
  const auto from = add_peers(3, 5);
  const auto &a = from[0], &b = from[1], &c = from[2], &phone_at = from[3], &holder_at = from[4];
  vzl::note_device_address(*w_->state, kPhone, phone_at);
  // What a connection in the room has sent.
  enum class Sent { Nothing, HalfHeader, HalfBody, Request };
  struct Place {
    asio::ip::address from;
    Sent sent;
  };
  struct Case {
    const char* name;
    std::vector<Place> room;  // in the order they came
    bool past_grace;
    asio::ip::address newcomer;
    std::optional<size_t> gives_way;  // none: the newcomer is told busy
  };
  const Sent nothing = Sent::Nothing, header = Sent::HalfHeader, body = Sent::HalfBody, whole = Sent::Request;
  // A stranger's request, unsigned: it notes no phone at its address.
  const std::string stranger_hello = "GET /hello HTTP/1.1\r\nHost: companion.local\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"within its grace, a stranger's place is kept from a stranger", {{a, nothing}}, false, c, std::nullopt},
      {"past its grace, a place with nothing come goes", {{a, nothing}}, true, c, 0},
      {"past its grace, a place with half a header goes", {{a, header}}, true, c, 0},
      {"past its grace, a place whose header came is kept", {{a, body}}, true, c, std::nullopt},
      {"within its grace, a known phone takes a stranger's place", {{a, nothing}}, false, phone_at, 0},
      {"a known phone takes one with nothing come before one whose header came", {{a, body}, {b, nothing}}, false,
       phone_at, 1},
      {"a known phone takes a place whose header came when there is no other", {{a, body}}, false, phone_at, 0},
      {"a known phone takes one whose header came before one whose request was read", {{a, whole}, {b, body}},
       false, phone_at, 1},
      {"a known phone takes a place whose request was read when there is no other", {{a, whole}}, false, phone_at,
       0},
      {"a known phone's place is kept from a known phone within its grace", {{phone_at, nothing}}, false, phone_at,
       std::nullopt},
      {"an address's first takes the place of the address holding two", {{a, nothing}, {b, nothing}, {b, nothing}},
       false, c, 1},
      {"an address's first takes a place whose header came of an address holding two", {{b, body}, {b, body}}, false,
       c, 0},
      {"a further connection of an address in the room takes none", {{a, nothing}, {b, nothing}, {b, nothing}}, false,
       a, std::nullopt},
      {"an address's first takes no place whose request was read", {{b, whole}, {b, whole}}, false, c,
       std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StillClock clock;
    uint16_t port = start_on(clock, 1, k.room.size());
    ASSERT_NE(port, 0);
    const Counts counts;
    asio::io_context io;
    auto holder = open_from(io, holder_at, port, "");
    LanWorld::wait_until([&] { return counts.open_more() == 1; });
    std::vector<std::unique_ptr<tcp::socket>> room;
    size_t headers = 0, read = 0;
    for (const Place& p : k.room) {
      const Half half = p.sent == Sent::HalfHeader ? Half::Header : p.sent == Sent::HalfBody ? Half::Body : Half::Nothing;
      room.push_back(open_from(io, p.from, port, p.sent == Sent::Request ? stranger_hello : half_request(half)));
      headers += p.sent == Sent::HalfBody || p.sent == Sent::Request;
      read += p.sent == Sent::Request;
      LanWorld::wait_until([&] {
        return counts.waiting_more() == room.size() && counts.header_more() == headers && counts.read_more() == read;
      });
    }
    ASSERT_EQ(counts.waiting_more(), room.size());
    ASSERT_EQ(counts.header_more(), headers);
    ASSERT_EQ(counts.read_more(), read);
    if (k.past_grace) clock.move(10min);
    const bool known = k.newcomer == phone_at;
    auto newcomer = open_from(io, k.newcomer, port, known ? signed_hello_bytes(w_->phone, true) : stranger_hello);
    if (!k.gives_way) {
      Answer told = answer_on(*newcomer);
      EXPECT_EQ(told.status, 503);
      EXPECT_EQ(told.body, kFullBody);
    } else {
      Answer told = answer_on(*room[*k.gives_way]);
      EXPECT_EQ(told.status, 503);
      EXPECT_EQ(told.body, kFullBody);
    }
    for (size_t i = 0; i < room.size(); ++i) {
      if (i != k.gives_way) {
        EXPECT_TRUE(still_open(*room[i])) << "place " << i;
      }
    }
    if (k.gives_way) {
      clock.move(10min);
      EXPECT_EQ(answer_on(*newcomer).status, known ? 200 : 401);
    }
    w_->stop();
    holder.reset();
    room.clear();
    newcomer.reset();
    LanWorld::wait_until([&] { return counts.back(); });
    ASSERT_TRUE(counts.back());
  }
}

// A new phone whose update's body comes slowly, more than a grace after
// its header, keeps its place in a full waiting room: a newcomer is told
// the companion is busy, and the phone's request, once whole, is answered.
TEST_F(LanLink, ASlowBodyKeepsItsPlaceInAFullWaitingRoom) {
  const auto from = add_peers(3, 3);
  StillClock clock;
  uint16_t port = start_on(clock, 1, 1);
  ASSERT_NE(port, 0);
  const Counts counts;
  asio::io_context io;
  auto holder = open_from(io, from[0], port, "");
  LanWorld::wait_until([&] { return counts.open_more() == 1; });
  const std::string body = R"({"ipaUrl":"https://api.velto.app/ipa/a.ipa","bundleId":"one.velto.app"})";
  std::string head = "POST /update HTTP/1.1\r\nHost: companion.local\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\n";
  for (const auto& [k, v] : w_->phone.headers("POST", "/update", body)) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto phone = open_from(io, from[1], port, head + body.substr(0, 10));
  LanWorld::wait_until([&] { return counts.header_more() == 1; });
  ASSERT_EQ(counts.header_more(), 1u);

  clock.move(10min);
  auto newcomer = open_from(io, from[2], port, signed_hello_bytes(w_->other, true));
  Answer told = answer_on(*newcomer);
  EXPECT_EQ(told.status, 503);
  EXPECT_EQ(told.body, kFullBody);
  ASSERT_TRUE(still_open(*phone)) << "the phone's slow body lost its place";
  asio::write(*phone, asio::buffer(body.substr(10)));
  // Read whole and signed right: it gets as far as the missing Apple ID.
  Answer served = answer_on(*phone);
  EXPECT_EQ(served.status, 409) << served.body;
  holder.reset();
  LanWorld::wait_until([&] { return counts.back(); });
}

// Among the connections waiting for a slot with their requests read, a
// known phone's gets the first slot that is given up, though a stranger's
// request came first; the stranger's is answered next.
TEST_F(LanLink, AKnownPhoneGetsTheFirstSlotGivenUp) {
  const auto from = add_peers(3, 3);
  const auto& phone_at = from[2];
  vzl::note_device_address(*w_->state, kPhone, phone_at);
  StillClock clock;
  uint16_t port = start_on(clock, 1, 4);
  ASSERT_NE(port, 0);
  const Counts counts;
  asio::io_context io;
  auto silent = open_from(io, from[0], port, "");
  LanWorld::wait_until([&] { return counts.open_more() == 1; });
  auto stranger = open_from(io, from[1], port, signed_hello_bytes(w_->other, true));
  LanWorld::wait_until([&] { return counts.read_more() == 1; });
  auto phone = open_from(io, phone_at, port, signed_hello_bytes(w_->phone, true));
  LanWorld::wait_until([&] { return counts.read_more() == 2; });
  ASSERT_EQ(counts.read_more(), 2u);

  clock.move(100ms);
  // The stranger's answer can only follow the end of the phone's connection.
  std::array<pollfd, 2> fds{pollfd{phone->native_handle(), POLLIN, 0}, pollfd{stranger->native_handle(), POLLIN, 0}};
  int ready = 0;
  for (int i = 0; i < 600 && ready == 0; ++i) ready = ::poll(fds.data(), fds.size(), 100);
  ASSERT_GT(ready, 0) << "neither was answered";
  EXPECT_TRUE(fds[0].revents & POLLIN) << "the stranger was answered first";
  EXPECT_EQ(answer_on(*phone).status, 200);
  EXPECT_EQ(answer_on(*stranger).status, 200);
  EXPECT_EQ(answer_on(*silent).status, 0);
  LanWorld::wait_until([&] { return counts.back(); });
}

// Under plain load nothing sent is lost: 200 connections from 25 addresses
// (eight of each, its share; more than the slots), each sending signed
// requests at once, every request answered: 200, or 503 with the busy
// sentence that a client may retry. Real sockets on the link, bounded
// generously.
TEST_F(LanLink, UnderPlainLoadEveryRequestSentIsAnswered) {
  const auto from = add_peers(10, 25);
  uint16_t port = start();
  ASSERT_NE(port, 0);
  constexpr int kClients = 200, kEach = 5;
  std::vector<std::vector<std::string>> requests(kClients);
  for (auto& r : requests)
    for (int i = 0; i < kEach; ++i) r.push_back(signed_hello_bytes(w_->phone));
  LoadTally tally;
  NetnsPair::in(pair_.ns_b(), [&] {
    asio::io_context io;
    const tcp::endpoint to(asio::ip::make_address(NetnsPair::kAddressA), port);
    for (int i = 0; i < kClients; ++i)
      asio::co_spawn(io, ask_in_turn(io, from[static_cast<size_t>(i) % from.size()], to, requests[i], tally),
                     asio::detached);
    io.run_for(5min);
  });
  const int answered = tally.ok + tally.busy + tally.other;
  EXPECT_EQ(tally.unanswered.load(), 0) << "requests sent and not answered";
  EXPECT_EQ(answered, kClients * kEach) << "requests still waiting after five minutes";
  EXPECT_EQ(tally.other.load(), 0);
  EXPECT_GT(tally.ok.load(), 0);
  std::printf("plain load, %d connections from %zu addresses: %d answered 200, %d answered 503, %d not answered\n",
              kClients, from.size(), tally.ok.load(), tally.busy.load(), tally.unanswered.load());
}

// Floods from 32, 64 and 128 addresses, four connections each (under its
// share), of half headers, half bodies or silent connections, each opened
// again as soon as the server closes it: a phone's first request from an
// address it was never seen at, sent a tenth of a second after its
// connection was made as on a busy Wi-Fi, is answered within 3 s, with the
// server's usual limits. Real sockets on the link.
TEST_F(LanLink, ANewPhoneIsAnsweredBehindFloodsFromManyAddresses) {
  constexpr int kPerAddress = 4, kTries = 2;
  const auto flooders = add_peers(100, 128);
  auto fresh = add_peers(3, 3 * 3 * kTries);
  uint16_t port = start();
  ASSERT_NE(port, 0);
  const tcp::endpoint server(asio::ip::make_address(NetnsPair::kAddressA), port);
  const size_t slots = vzl::LanConfig().limits.max_connections;
  constexpr auto kNewPhoneBound = 3s;
  size_t next = 0;
  for (int addresses : {32, 64, 128}) {
    for (Half half : {Half::Header, Half::Body, Half::Nothing}) {
      SCOPED_TRACE(std::to_string(addresses) + " addresses, " +
                   (half == Half::Header ? "half headers" : half == Half::Body ? "half bodies" : "silent"));
      const Counts counts;
      {
        std::vector<asio::ip::address> from(flooders.begin(), flooders.begin() + addresses);
        ReopeningFlood flood(from, server, addresses * kPerAddress, half, pair_.ns_b());
        LanWorld::wait_until([&] { return counts.open_more() >= slots; });
        ASSERT_GE(counts.open_more(), slots);
        for (int t = 0; t < kTries; ++t) {
          const auto at = fresh[next++];
          const std::string request = signed_hello_bytes(w_->phone, true);
          auto started = std::chrono::steady_clock::now();
          auto phone = std::async(std::launch::async, [&, at, request] {
            return NetnsPair::in(pair_.ns_b(), [&] {
              return late_call(server.address(), port, at, request, 100ms, kNewPhoneBound + 60s);
            });
          });
          if (phone.wait_for(kNewPhoneBound) != std::future_status::ready) {
            w_.reset();
            FAIL() << "the new phone's request was not answered within " << kNewPhoneBound.count() << " s";
          }
          Answer a;
          try {
            a = phone.get();
          } catch (const std::exception& e) {
            ADD_FAILURE() << "the new phone's connection was closed unanswered: " << e.what();
            continue;
          }
          EXPECT_EQ(a.status, 200) << a.body;
          std::printf("%d addresses: new phone answered in %.0f ms\n", addresses,
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        }
      }
      LanWorld::wait_until([&] { return counts.back(); });
    }
  }
}

// 2,048 silent connections from 1,024 addresses, far more than the slots
// and places: the server goes on accepting, and tells each one that can
// have no place at once that the companion is busy. A new phone is told at
// once that the companion is busy while every place is within its grace,
// and is served within 3 s of its first try when it asks again as it is
// told to; a known phone is answered within 3 s. The server's usual
// limits; real sockets on the link.
TEST_F(LanLink, PhonesAreAnsweredBehindAFloodOfSilentConnectionsFromManyAddresses) {
  constexpr int kAddresses = 1024, kConnections = 2048;
  constexpr auto kBound = 3s;
  // The flood's ends and the server's, in this one process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t wanted = 3 * kConnections;
  if (files.rlim_cur < wanted) {
    if (files.rlim_max < wanted) GTEST_SKIP() << "needs " << wanted << " open files";
    files.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  const auto flooders = add_many_peers(kAddresses);
  const auto from = add_peers(3, 2);
  const auto &phone_at = from[0], &new_at = from[1];
  vzl::note_device_address(*w_->state, kPhone, phone_at);
  uint16_t port = start();
  ASSERT_NE(port, 0);
  const vzl::LanConfig defaults;
  const tcp::endpoint server(asio::ip::make_address(NetnsPair::kAddressA), port);
  const Counts counts;
  asio::io_context io;
  auto flood = NetnsPair::in(pair_.ns_b(), [&] {
    return half_requests(io, flooders, server.address(), port, kConnections, Half::Nothing);
  });
  LanWorld::wait_until([&] {
    return counts.open_more() == defaults.limits.max_connections &&
           counts.waiting_more() == defaults.limits.max_waiting;
  });
  ASSERT_EQ(counts.open_more(), defaults.limits.max_connections) << counts.waiting_more();
  ASSERT_EQ(counts.waiting_more(), defaults.limits.max_waiting);

  using Ms = std::chrono::duration<double, std::milli>;
  auto call = [&](const asio::ip::address& at, Signer& who) {
    return NetnsPair::in(pair_.ns_b(), [&] {
      return late_call(server.address(), port, at, signed_hello_bytes(who, true), 0ms, kBound + 60s);
    });
  };
  // A copy of the signer: a phone that was not answered in time outlives
  // the world.
  auto fresh = std::async(std::launch::async, [&, other = w_->other]() mutable {
    return ask_until_not_busy([&] { return call(new_at, other); }, kBound);
  });
  if (fresh.wait_for(kBound) != std::future_status::ready) {
    w_.reset();
    FAIL() << "the new phone was not served within " << kBound.count() << " s";
  }
  Tries t = fresh.get();
  EXPECT_EQ(t.last.status, 200) << t.last.body;
  std::printf("new phone first answered in %.0f ms, served after %d tries in %.0f ms\n", t.first_ms, t.count,
              t.last_ms);
  auto started = std::chrono::steady_clock::now();
  auto known = std::async(std::launch::async, [&, phone = w_->phone]() mutable { return call(phone_at, phone); });
  if (known.wait_for(kBound) != std::future_status::ready) {
    w_.reset();
    FAIL() << "the known phone was not answered within " << kBound.count() << " s";
  }
  EXPECT_EQ(known.get().status, 200);
  std::printf("known phone answered in %.0f ms\n", Ms(std::chrono::steady_clock::now() - started).count());

  flood.clear();
  LanWorld::wait_until([&] { return counts.back(); });
}

TEST_F(LanLink, AnnouncedWhileServingWithdrawnAfterAndAnnouncedAgainWithTheNewPort) {
  auto browser = NetnsPair::in(pair_.ns_b(), [&] { return mdns::Daemon::create({.interfaces = {pair_.veth_b()}}); });
  ASSERT_TRUE(browser);
  auto rx = (*browser)->browse(vzl::kLanServiceType);
  ASSERT_TRUE(rx);
  const std::string full = std::string("Velto Zozevadir 3f2a9c1e.") + vzl::kLanServiceType;
  auto wait_for = [&](mdns::EventKind kind) -> std::optional<mdns::ServiceEvent> {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = (*rx)->recv_for(200ms);
      if (e && e->kind == kind && e->fullname == full) return e;
    }
    return std::nullopt;
  };

  uint16_t port = start();
  ASSERT_NE(port, 0);
  auto seen = wait_for(mdns::EventKind::ServiceResolved);
  ASSERT_TRUE(seen) << "our browser did not see the announcement";
  EXPECT_EQ(seen->resolved.port, port);
  EXPECT_EQ(seen->resolved.host_name, "velto-companion-3f2a9c1e.local.");
  EXPECT_EQ(seen->resolved.txt,
            (std::vector<mdns::TxtProperty>{{"id", "3f2a9c1e-0000-4000-8000-000000000000"}, {"v", "1"}}));
  // Only the IPv4 addresses of the link, for the IPv4 listener.
  for (const auto& a : seen->resolved.addresses) EXPECT_TRUE(a.is_v4()) << a.to_string();
  EXPECT_NE(std::find(seen->resolved.addresses.begin(), seen->resolved.addresses.end(),
                      asio::ip::make_address(NetnsPair::kAddressA)),
            seen->resolved.addresses.end());

  w_->stop();
  EXPECT_TRUE(wait_for(mdns::EventKind::ServiceRemoved)) << "no goodbye when serving ended";

  // The port taken now: the next start announces the port it got.
  asio::io_context io;
  auto taken = NetnsPair::in(pair_.ns_a(), [&] {
    return std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::any(), port));
  });
  vzl::LanConfig config;
  config.address = asio::ip::address_v4::any();
  config.port = port;
  uint16_t again = w_->start(config);
  ASSERT_NE(again, 0);
  EXPECT_NE(again, port);
  auto back = wait_for(mdns::EventKind::ServiceResolved);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->resolved.port, again);
}

class LanAvahi : public LanLink {
 protected:
  void SetUp() override {
    LanLink::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why = avahi_.start(pair_.ns_b(), pair_.veth_b());
    if (!why.empty()) GTEST_SKIP() << "avahi as a peer: " << why;
  }
  void TearDown() override {
    avahi_.stop();
    LanLink::TearDown();
  }
  netns_test::AvahiPeer avahi_;
};

TEST_F(LanAvahi, AvahiBrowseSeesTheCompanion) {
  uint16_t port = start();
  ASSERT_NE(port, 0);
  const std::string listed = "Velto\\032Zozevadir\\0323f2a9c1e";
  auto out = avahi_.browse_until("_velto-zozevadir._tcp",
                                 [&](const std::string& o) { return o.find("=;") != std::string::npos &&
                                                                    o.find(listed) != std::string::npos; });
  ASSERT_TRUE(out) << "avahi-browse did not see the companion";
  // Either address of the server's end of the link.
  bool addressed = out->find(std::string(";") + NetnsPair::kAddressA + ";" + std::to_string(port) + ";") != std::string::npos ||
                   out->find(std::string(";") + kFarServer + ";" + std::to_string(port) + ";") != std::string::npos;
  EXPECT_TRUE(addressed) << *out;
  EXPECT_NE(out->find("velto-companion-3f2a9c1e.local"), std::string::npos) << *out;
  EXPECT_NE(out->find("\"id=3f2a9c1e-0000-4000-8000-000000000000\""), std::string::npos) << *out;

  w_->stop();
  EXPECT_TRUE(avahi_.browse_until("_velto-zozevadir._tcp",
                                  [&](const std::string& o) { return o.find(listed) == std::string::npos; }))
      << "avahi still lists the companion after the goodbye";
}
