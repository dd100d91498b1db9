/*
 * Checks the lockdown client and the framing layer beneath it, from plain value reads to TLS
 * sessions, service starts, refused replies and time limits. The LockdownTest cases run once per
 * road: SetUp turns the harness's pair record into a provider, connect() opens a client through
 * it, and h.run drives client and phone together until the call ends. A test steers the phone
 * through its switches, which stay set until the test changes them, so their order against
 * connect() and start_session() matters. The DeviceConnectionTest cases leave the phone out and
 * write raw frames into one end of a socket pair.
 */
#include <gtest/gtest.h>

#include "fakes/phone/identity.hpp"
#include "harness.hpp"
#include "ostrel/provider.hpp"
#include "ostrel/services/lockdown.hpp"
#include "support/plist_shapes.hpp"
#include "vz/log.hpp"
#include "vz/memory_budget.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <thread>

using namespace ostrel;
using namespace ostrel_test;
using ostrel::services::lockdown::StartedService;
namespace fp = fakes::phone;

namespace {

// How the client reaches the simulated phone.
enum class Road { MuxUnix, MuxTcp, Direct };

// The result becomes the suffix of the test's name, where GoogleTest accepts only letters, digits
// and underscores. The return after the switch covers a value outside the enumerators.
std::string road_name(Road r) {
  switch (r) {
    case Road::MuxUnix: return "MuxUnix";
    case Road::MuxTcp: return "MuxTcp";
    case Road::Direct: return "Direct";
  }
  return {};
}

// Builds a canned reply from literals. The keys are set in the order given, and each value keeps
// its own plist type, so a case can put a string where the client expects a boolean or an integer.
vz::PlistDict reply_with(std::initializer_list<std::pair<const char*, vz::Plist>> items) {
  vz::PlistDict d;
  for (const auto& [k, v] : items) d.set(k, v);
  return d;
}

}  // namespace

class LockdownTest : public ::testing::TestWithParam<Road> {
 protected:
  // Runs before each test body. A failed assertion or a skip here keeps the body from running, so
  // the tests can use provider without checking it. The record goes through the same XML bytes the
  // multiplexer hands out, so parsing it is part of every test.
  void SetUp() override {
    auto record = PairingFile::from_bytes(h.record_xml);
    ASSERT_TRUE(record.ok());
    pairing = *record;
    if (GetParam() == Road::Direct) {
      // Direct has no multiplexer in between, so the phone needs a loopback address of its own to
      // listen on. Where the machine has none free, the test is skipped, since that says nothing
      // about the client.
      auto addr = fp::listen_on_own_loopback(*h.phone, h.io.get_executor());
      if (!addr) GTEST_SKIP() << "no free loopback address for the simulated phone";
      provider = std::make_unique<TcpProvider>(*addr, std::nullopt, pairing, "velto-companion");
    } else {
      provider = std::make_unique<UsbmuxdProvider>(h.address(GetParam() == Road::MuxTcp), kDeviceId,
                                                   h.phone->info().udid, kDeviceId, "velto-companion");
    }
  }

  // ASSERT macros can only be used in functions returning void, so a failed connection is thrown
  // instead. GoogleTest reports the exception as a failure of the running test.
  LockdownClient connect() {
    auto c = h.run(LockdownClient::connect(*provider));
    if (!c.ok()) throw std::runtime_error(debug_text(c.error()));
    return std::move(*c);
  }

  // Declared first so that it is destroyed last: provider goes away while the io_context,
  // multiplexer and phone in the harness still exist.
  Harness h;
  PairingFile pairing;
  std::unique_ptr<OstrelProvider> provider;
};

INSTANTIATE_TEST_SUITE_P(Roads, LockdownTest,
                         ::testing::Values(Road::MuxUnix, Road::MuxTcp, Road::Direct),
                         [](const auto& info) { return road_name(info.param); });

TEST_P(LockdownTest, ReadsAndWritesValues) {
  // The same steps run against XML and then binary replies; the client is told nothing about the
  // change and has to recognise the format itself.
  for (bool binary : {false, true}) {
    h.phone->switches().binary_replies = binary;
    auto client = connect();
    auto name = h.run(client.get_value("DeviceName"));
    ASSERT_TRUE(name.ok()) << debug_text(name.error());
    EXPECT_EQ(*name->as_string(), h.phone->info().name);
    // Other domains, and every write, only inside a session.
    auto early = h.run(client.get_value("EnableWifiConnections", "com.apple.mobile.wireless_lockdown"));
    // The two refusals render differently: GetProhibited is an error kind of its own, while
    // SetProhibited has none and comes out as an unknown error carrying the phone's word.
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(debug_text(early.error()), "GetProhibited");
    auto early_write = h.run(client.set_value("EnableWifiConnections", true, "com.apple.mobile.wireless_lockdown"));
    ASSERT_FALSE(early_write.ok());
    EXPECT_EQ(debug_text(early_write.error()), "UnknownErrorType(\"SetProhibited\")");
    ASSERT_TRUE(h.run(client.start_session(pairing)).ok());
    // Values the phone keeps to itself cannot be written even then.
    for (auto [key, domain] : {std::pair<const char*, std::optional<std::string>>{"UniqueDeviceID", std::nullopt},
                               {"AmountDataAvailable", "com.apple.disk_usage"}}) {
      auto denied = h.run(client.set_value(key, std::string("x"), domain));
      ASSERT_FALSE(denied.ok()) << key;
      EXPECT_EQ(debug_text(denied.error()), "UnknownErrorType(\"SetProhibited\")") << key;
    }
    // Reading the identifier back shows that the refused write above left it as it was.
    EXPECT_EQ(*h.run(client.get_value("UniqueDeviceID"))->as_string(), h.phone->info().udid);
    auto wifi = h.run(client.get_value("EnableWifiConnections", "com.apple.mobile.wireless_lockdown"));
    EXPECT_EQ(wifi->as_bool(), false);
    ASSERT_TRUE(h.run(client.set_value("EnableWifiConnections", true,
                                       "com.apple.mobile.wireless_lockdown")).ok());
    EXPECT_EQ(h.run(client.get_value("EnableWifiConnections",
                                     "com.apple.mobile.wireless_lockdown"))->as_bool(), true);
    // Puts the value back directly in the phone, so the binary pass also starts from false. As no
    // request is sent for this, the last one recorded stays the GetValue with a domain, which the
    // layout check below relies on.
    h.phone->domain("com.apple.mobile.wireless_lockdown").set("EnableWifiConnections", false);
  }
  // Request layout: Label, Request, Key, Domain in this order.
  const vz::PlistDict& req = h.phone->requests().back();
  std::vector<std::string> keys;
  for (const auto& [k, v] : req) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Label", "Request", "Key", "Domain"}));
  EXPECT_EQ(*req.find("Label")->as_string(), "velto-companion");
}

TEST_P(LockdownTest, SessionTlsAndServiceStart) {
  bool served = false;
  // Echoes a single message and ends; when no message arrives it ends without writing. The flag is
  // captured by reference, so the test can tell that the service itself was reached.
  h.phone->add_service("com.example.echo", {[&](std::shared_ptr<fp::FakePhone>, fp::FakeConn& conn) -> vz::Task<void> {
                                              served = true;
                                              auto msg = co_await conn.read_message();
                                              if (msg) co_await conn.write_message(*msg);
                                            },
                                            true});
  auto client = connect();
  // The value returned on success is whether the phone counts as a legacy version. It is kept
  // because the service connection below needs it for its own handshake.
  auto legacy = h.run(client.start_session(pairing));
  ASSERT_TRUE(legacy.ok()) << debug_text(legacy.error());
  EXPECT_FALSE(*legacy);
  EXPECT_TRUE(client.connection().is_tls());
  // Values still work inside the session.
  EXPECT_EQ(*h.run(client.get_value("UniqueDeviceID"))->as_string(), h.phone->info().udid);
  const vz::PlistDict& start = h.phone->requests().back();
  (void)start;

  auto service = h.run(client.start_service("com.example.echo"));
  ASSERT_TRUE(service.ok()) << debug_text(service.error());
  EXPECT_TRUE(service->tls);
  EXPECT_GT(service->port, 0);

  // A service has its own port and its own connection, which the lockdown session's TLS does not
  // cover. The handshake is therefore made again here, with the same pairing and the same legacy
  // answer.
  auto conn = h.run(provider->connect(service->port));
  ASSERT_TRUE(conn.ok()) << debug_text(conn.error());
  ASSERT_TRUE(h.run(conn->start_tls(pairing, *legacy)).ok());
  vz::PlistDict ping;
  ping.set("Ping", "pong");
  ASSERT_TRUE(h.run(conn->send_plist(vz::Plist(ping))).ok());
  auto echoed = h.run(conn->read_plist());
  ASSERT_TRUE(echoed.ok()) << debug_text(echoed.error());
  EXPECT_EQ(*echoed, ping);
  EXPECT_TRUE(served);

  // Asked on the same lockdown client, so this also shows that the session outlives both the
  // service connection and a refused request.
  auto unknown = h.run(client.start_service("com.example.none"));
  EXPECT_EQ(display_text(unknown.error()), "unknown error `InvalidService` returned from device");
}

TEST_P(LockdownTest, TwoSessionsAtTheSameMoment) {
  // The lambdas are named and stay in scope until run returns because a coroutine made from a
  // lambda reaches its captures through the closure object, which has to outlive it.
  auto session = [&]() -> vz::Task<bool> {
    auto client = co_await LockdownClient::connect(*provider);
    if (!client) co_return false;
    auto legacy = co_await client->start_session(pairing);
    co_return legacy.ok();
  };
  auto both = [&]() -> vz::Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Starts both sessions and waits for both, so their requests and handshakes can interleave on
    // the one io_context. A session that returns false does not cancel the other; it only lowers
    // the sum below 2.
    auto [a, b] = co_await (session() && session());
    co_return int(a) + int(b);
  };
  EXPECT_EQ(h.run(both()), 2);
}

TEST_P(LockdownTest, SessionRefusals) {
  {  // The phone has forgotten this computer.
    h.phone->forget_hosts();
    auto client = connect();
    auto r = h.run(client.start_session(pairing));
    EXPECT_EQ(kind_of(r.error()), OstrelError::InvalidHostID);
  }
  {  // The phone now has another key: its certificate no longer matches the record.
    h.phone->trust(fp::make_host_pairing(h.phone->device_key(), "OTHER", "x"));
    // Built while the phone still has its old key and with the record's own host id and system id,
    // so that the phone will recognise this computer again after the first block made it forget.
    auto other = fp::make_host_pairing(h.phone->device_key(), pairing.host_id, pairing.system_buid);
    // Same host id, but the record's device certificate is for the old key.
    h.phone->set_device_key(fp::generate_rsa_key());
    // Without this the phone would answer InvalidHostID, as in the block above, and the
    // certificate check in the TLS handshake would never be reached.
    h.phone->trust(std::move(other));
    auto client = connect();
    auto r = h.run(client.start_session(pairing));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), OstrelError::Socket);
    // After a failed handshake the connection is given up, not used further in plain text. The
    // next call therefore reports that there is no connection instead of sending its request.
    EXPECT_FALSE(client.connection().has_stream());
    EXPECT_EQ(kind_of(h.run(client.get_value("DeviceName")).error()), OstrelError::NoEstablishedConnection);
  }
}

TEST_P(LockdownTest, HandshakeEofAndSessionReplies) {
  h.phone->switches().close_in_handshake = true;
  {
    auto client = connect();
    auto r = h.run(client.start_session(pairing));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), OstrelError::Socket);
    // Socket covers many failures, so the detail text is what shows that the peer closed during
    // the handshake and that nothing else went wrong.
    EXPECT_EQ(detail_of(r.error())->text, "tls handshake eof");
  }
  h.phone->switches().close_in_handshake = false;
  struct Case {
    vz::PlistDict reply;
    const char* text;
  };
  // A missing flag and one of the wrong type give the same text, as "yes" is not taken for true. A
  // real false is reported separately, and the client does not go on without TLS.
  const Case cases[] = {
      {reply_with({{"Request", "StartSession"}}), "missing EnableSessionSSL in StartSession response"},
      {reply_with({{"EnableSessionSSL", "yes"}}), "missing EnableSessionSSL in StartSession response"},
      {reply_with({{"EnableSessionSSL", false}}), "EnableSessionSSL is false in StartSession response"},
  };
  for (const auto& c : cases) {
    h.phone->switches().reply_overrides["StartSession"] = c.reply;
    // Each case gets a new connection, so a StartSession that failed has no influence on the next
    // one.
    auto client = connect();
    auto r = h.run(client.start_session(pairing));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(detail_of(r.error())->text, c.text);
  }
}

TEST_P(LockdownTest, LegacyVersionStillTriesTls) {
  h.phone->domain().set("ProductVersion", "4.3.5");
  // The capture has to exist before the session starts, since it is the session start that logs
  // the warning.
  vz::log::ScopedCapture capture;
  auto client = connect();
  auto r = h.run(client.start_session(pairing));
  ASSERT_TRUE(r.ok());
  // Major version 4 is below 5, so the answer is true, yet the session has been established: an
  // old version leads to a warning and not to a refusal.
  EXPECT_TRUE(*r);
  bool warned = false;
  for (const auto& e : capture.events()) warned |= e.level == vz::log::Level::Warn && e.target == "ostrel";
  EXPECT_TRUE(warned);
}

TEST_P(LockdownTest, StartServicePortChecks) {
  struct Case {
    vz::PlistDict reply;
    std::optional<StartedService> result;
    const char* text;
  };
  // A case holds either a result or an error text. 1 is the lowest port accepted, 0 and 65536 lie
  // just outside the range, and -1 fails earlier with a text of its own. 0x100000000 + 80 would
  // become the valid port 80 if it were narrowed to 16 or 32 bits first, so the range has to be
  // checked on the full value. A TLS flag that is not a boolean counts as false.
  const Case cases[] = {
      {reply_with({{"Port", 49152}}), StartedService{49152, false}, nullptr},
      {reply_with({{"Port", 62000}, {"EnableServiceSSL", true}}), StartedService{62000, true}, nullptr},
      {reply_with({{"Port", 1}, {"EnableServiceSSL", "yes"}}), StartedService{1, false}, nullptr},
      {reply_with({{"EnableServiceSSL", true}}), std::nullopt, "missing Port in StartService response"},
      {reply_with({{"Port", "49152"}}), std::nullopt, "missing Port in StartService response"},
      {reply_with({{"Port", -1}}), std::nullopt, "Port is not an unsigned integer in StartService response"},
      {reply_with({{"Port", 0}}), std::nullopt, "Port is out of range in StartService response"},
      {reply_with({{"Port", 65536}}), std::nullopt, "Port is out of range in StartService response"},
      {reply_with({{"Port", int64_t{0x100000000} + 80}}), std::nullopt,
       "Port is out of range in StartService response"},
  };
  // One session serves all the cases, so a reply refused for its content must leave the connection
  // usable for the next request.
  auto client = connect();
  ASSERT_TRUE(h.run(client.start_session(pairing)).ok());
  for (const auto& c : cases) {
    h.phone->switches().reply_overrides["StartService"] = c.reply;
    auto r = h.run(client.start_service("com.apple.afc"));
    if (c.result) {
      ASSERT_TRUE(r.ok()) << debug_text(r.error());
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(kind_of(r.error()), OstrelError::UnexpectedResponse);
      EXPECT_EQ(detail_of(r.error())->text, c.text);
    }
  }
  // StartService carries no Label.
  EXPECT_FALSE(h.phone->requests().back().contains("Label"));
}

TEST_P(LockdownTest, ErrorReplies) {
  struct Case {
    vz::PlistDict reply;
    std::string debug;
  };
  // Error is looked at before Value, so the first case fails although it has a value. An integer
  // error takes its name from ErrorString, and only without one is the number shown: 42 gives
  // DeviceLocked or "42". A description is added in brackets to an unknown name. Without Error, a
  // missing Value is the failure.
  const Case cases[] = {
      {reply_with({{"Error", "InvalidHostID"}, {"Value", 1}}), "InvalidHostID"},
      {reply_with({{"Error", 42}, {"ErrorString", "DeviceLocked"}}), "DeviceLocked"},
      {reply_with({{"Error", 42}}), "UnknownErrorType(\"42\")"},
      {reply_with({{"Error", "Busy"}, {"ErrorDescription", "Try later"}}), "UnknownErrorType(\"Busy (Try later)\")"},
      {reply_with({{"Error", "Busy"}}), "UnknownErrorType(\"Busy\")"},
      {reply_with({{"Error", true}}), "UnexpectedResponse(\"error value is not a string or integer\")"},
      {reply_with({{"Request", "GetValue"}}), "UnexpectedResponse(\"missing Value in GetValue response\")"},
  };
  auto client = connect();
  for (const auto& c : cases) {
    h.phone->switches().reply_overrides["GetValue"] = c.reply;
    auto r = h.run(client.get_value("DeviceName"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(debug_text(r.error()), c.debug);
  }
  // The GetValue override of the last case is still set, and this domain is prohibited outside a
  // session. The expectation therefore needs the phone to check its lock before either of them.
  h.phone->switches().locked = true;
  auto locked = h.run(client.get_value("AmountDataAvailable", "com.apple.disk_usage"));
  EXPECT_EQ(kind_of(locked.error()), OstrelError::DeviceLocked);
}

TEST_P(LockdownTest, LimitsOnLengthsAndSilence) {
  {
    h.phone->switches().oversized_length = true;
    auto client = connect();
    auto r = h.run(client.get_value("DeviceName"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), OstrelError::Socket);
    // With a length that cannot be accepted there is no telling where the next frame begins, so
    // the stream is dropped and not read further.
    EXPECT_FALSE(client.connection().has_stream());
    h.phone->switches().oversized_length = false;
  }
  {
    h.phone->switches().silent = true;
    auto client = connect();
    // Set after connecting, so the short limit applies to the request and not to opening the
    // connection.
    client.connection().set_io_limit(std::chrono::milliseconds(200));
    auto r = h.run(client.get_value("DeviceName"));
    EXPECT_EQ(kind_of(r.error()), OstrelError::Timeout);
    EXPECT_FALSE(client.connection().has_stream());
    h.phone->switches().silent = false;
  }
  {  // A silent phone inside a TLS session times out as well.
    auto client = connect();
    ASSERT_TRUE(h.run(client.start_session(pairing)).ok());
    // Switched on only now because starting the session needs the phone's answers.
    h.phone->switches().silent = true;
    client.connection().set_io_limit(std::chrono::milliseconds(200));
    EXPECT_EQ(kind_of(h.run(client.get_value("DeviceName")).error()), OstrelError::Timeout);
    EXPECT_FALSE(client.connection().has_stream());
    h.phone->switches().silent = false;
  }
  {  // A slow answer within a whole-operation limit.
    // The answer would come after 300 ms, while with_limit ends the whole operation after 100 ms.
    // The connection's own limit is left at its default and plays no part.
    h.phone->switches().reply_delay = std::chrono::milliseconds(300);
    auto client = connect();
    auto r = h.run(with_limit(client.get_value("DeviceName"), std::chrono::milliseconds(100)));
    EXPECT_EQ(kind_of(r.error()), OstrelError::Timeout);
  }
}

// A phone (or a host on the network at a phone's address) that answers the
// first request with a list whose objects share one subtree, in bytes no
// object uses or beside distinct values: within lockdown's limit before a
// session, a property-list failure refused as it builds past its share;
// longer, refused by its length alone. The next connection reads as before.
TEST_P(LockdownTest, AReplyThatStandsForAnEnormousTreeIsRefused) {
  // 48 KiB fits within the 64 KiB allowed before a session, so that reply is read and fails while
  // its tree is built. 1 MiB and 4 MiB are over it and are refused before any of the content
  // matters.
  for (uint64_t size : {uint64_t{48} << 10, uint64_t{1} << 20, uint64_t{4} << 20}) {
    for (bool filled : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (filled ? " filled" : " padded"));
      h.phone->switches().raw_replies =
          vz_test::shared_tree_list(size, filled, {{"Request", "GetValue"}, {"Value", "x"}});
      auto client = connect();
      auto r = h.run(client.get_value("UniqueDeviceID"));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is_refused_answer(r.error())) << debug_text(r.error());
      EXPECT_EQ(refusal_cause(r.error()), size < kLockdownBeforeSession ? "unreadable" : "oversized")
          << debug_text(r.error());
      // Checked while the client still exists: whatever the refused reply took from the budget
      // must be given back by the failure itself and not by closing the connection.
      EXPECT_EQ(vz::outside_memory().in_use(), 0u);
    }
  }
  // Lets the phone answer for itself again, so the last read shows that the refusals left nothing
  // behind on its side or the client's.
  h.phone->switches().raw_replies.reset();
  auto client = connect();
  auto r = h.run(client.get_value("UniqueDeviceID"));
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  EXPECT_EQ(*r->as_string(), h.phone->info().udid);
}

// Lockdown's answers are short: before a session a message may take 64 KiB,
// in one 1 MiB (a whole domain of values takes a few kilobytes); a longer one
// is refused by its length and drops the connection.
TEST_P(LockdownTest, MessagesWithinLockdownsLimits) {
  // The 1024 bytes left free hold the plist markup around the value. A value as long as the limit
  // fills it alone, so the markup takes the frame over. The third case would be far too long
  // before a session, so it also shows that starting one raises the limit.
  const struct {
    bool session;
    size_t value;
    bool read;
  } cases[] = {
      {false, kLockdownBeforeSession - 1024, true},
      {false, kLockdownBeforeSession, false},
      {true, kSmallServiceMessage - 1024, true},
      {true, kSmallServiceMessage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + (c.session ? " in a session" : ""));
    h.phone->domain("").set("DeviceName", std::string(c.value, 'n'));
    auto client = connect();
    if (c.session) {
      ASSERT_TRUE(h.run(client.start_session(pairing)).ok());
    }
    auto r = h.run(client.get_value("DeviceName"));
    if (c.read) {
      ASSERT_TRUE(r.ok()) << debug_text(r.error());
      EXPECT_EQ(r->as_string()->size(), c.value);
      EXPECT_TRUE(client.connection().has_stream());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(refusal_cause(r.error()), "oversized") << debug_text(r.error());
      EXPECT_FALSE(client.connection().has_stream());
    }
  }
}

TEST(DeviceConnectionTest, FramingEdgesOverASocketPair) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  DeviceConnection conn(PlainSocket(std::move(a)), "velto-companion");
  auto run = [&](auto task) { return run_on(io, std::move(task)); };
  // A blocking write with no reader yet. That works here because these frames are small enough for
  // the socket's buffer; larger ones need a second thread, as in the markup test below.
  auto send_raw = [&](std::string bytes) { boost::asio::write(b, boost::asio::buffer(bytes)); };
  // A zero-length frame and a top-level array are both property-list failures.
  send_raw(std::string(4, '\0'));
  EXPECT_EQ(kind_of(run(conn.read_plist()).error()), OstrelError::Plist);
  std::string array = vz::plist_to_xml(vz::Plist(vz::PlistArray{vz::Plist(1)})).value();
  // A frame is a four-byte length, highest byte first, followed by the body. A body of 300 bytes
  // would be preceded by 0, 0, 1, 44. The array can be sent on this connection at all because the
  // empty frame before it was consumed without dropping the stream.
  uint32_t n = static_cast<uint32_t>(array.size());
  send_raw(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + array);
  EXPECT_EQ(kind_of(run(conn.read_plist()).error()), OstrelError::Plist);
  // A raw read above the ceiling allocates nothing and drops the stream.
  EXPECT_EQ(kind_of(run(conn.read_raw(kMaxMessageSize + 1)).error()), OstrelError::Socket);
  EXPECT_EQ(kind_of(run(conn.write_raw("x")).error()), OstrelError::NoEstablishedConnection);
}

// The time limit counts from each operation's start, and a limit made
// shorter between operations holds for the next one at once (a heartbeat
// lengthens and shortens it around its long wait).
TEST(DeviceConnectionTest, ALimitShortenedBetweenOperationsHoldsForTheNext) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  DeviceConnection conn(PlainSocket(std::move(a)), "velto-companion");
  // Exactly the four bytes of the first read, so that one ends at once under the default limit and
  // the second finds nothing waiting.
  boost::asio::write(b, boost::asio::buffer(std::string("abcd")));
  auto first = run_on(io, conn.read_raw(4));
  ASSERT_TRUE(first.ok()) << debug_text(first.error());
  EXPECT_EQ(*first, "abcd");
  conn.set_io_limit(std::chrono::milliseconds(200));
  // Far below the default limit of the first read: a read still waiting
  // for that one fails this bound.
  auto silent = run_on(io, conn.read_raw(4), std::chrono::seconds(10));
  EXPECT_EQ(kind_of(silent.error()), OstrelError::Timeout);
  EXPECT_FALSE(conn.has_stream());
}

// A reply whose markup hides nesting from a reader that takes a quote of
// either kind, ">" inside a tag, a comment, a CDATA section, a processing
// instruction or a document type for something else: a property-list
// failure, never a crash, and the connection reads the next reply; the
// well-formed spellings read as written.
TEST(DeviceConnectionTest, HostileMarkupInAReplyIsRefusedOrRead) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  DeviceConnection conn(PlainSocket(std::move(a)), "velto-companion");
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Sends one frame from another thread (a big one fills the socket's buffer
  // before the client reads) and reads it.
  auto exchange = [&](const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    // The writer has to run beside the reader, otherwise a body of megabytes would block with
    // nobody emptying the buffer. Joining before the return means that the whole frame has been
    // written, so the next exchange begins at a frame boundary.
    std::thread phone([&] {
      boost::asio::write(b, boost::asio::buffer(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body));
    });
    auto r = run_on(io, conn.read_plist());
    phone.join();
    return r;
  };
  const int n = 200000;
  // Each refused body relies on a miscount. With the closers in a comment, a reader that counts
  // them goes down by 200000 and back up with the openers that follow, and sees no depth; one that
  // skips the comment finds 200000 nested arrays.
  const std::string closers = repeat("</array>", n);
  const std::string deep = repeat("<array>", n) + repeat("</array>", n);
  struct Case {
    const char* name;
    std::string body;
  } refused[] = {
      {"a quote as an attribute", repeat("<dict><key '\"'/></dict><key>\"></key>", 230000)},
      {"a double quote as an attribute", repeat("<dict><key \"'\"/></dict><key>'></key>", 230000)},
      {"quoted values holding quotes and \">\"", "<plist><dict><key>k</key>" + repeat("<array a='\"' b=\"'>\">", n)},
      {"closers in a processing instruction", "<?x >" + closers + "?><plist><dict><key>k</key>" + deep + "</dict></plist>"},
      {"closers in a document type's subset", "<!DOCTYPE plist [" + closers + "]><plist><dict><key>k</key>" + deep +
                                                  "</dict></plist>"},
      {"closers in a comment", "<plist><dict><key>k</key><!--" + closers + "-->" + repeat("<array>", n)},
      {"closers in a CDATA section", "<plist><dict><key>k</key><array><string><![CDATA[" + closers + "]]></string>" +
                                         repeat("<array>", n)},
      {"an element declaration", "<!ELEMENT plist ANY><plist><dict/></plist>"},
  };
  // All bodies go over one connection, so each refusal must have consumed its frame to the end, or
  // the next exchange would start in the middle of it.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = exchange(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), OstrelError::Plist);
  }
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- <dict> -->\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  // The markup that misled above is harmless here and must not change the value. "Val&#117;e"
  // reads as "Value" because 117 is the letter u, the CDATA section yields "</string>" as plain
  // text, and the comment beside it adds nothing.
  struct Fine {
    const char* name;
    std::string body;
    std::string value;
  } fine[] = {
      {"quotes and \">\" in attributes", "<plist version='1.0' a=\"'>\"><dict b='\"'><key>Value</key>"
                                         "<string>v</string></dict></plist>",
       "v"},
      {"markup in comments and CDATA", head + "<plist version=\"1.0\"><dict><!-- </dict> --><key>Value</key>"
                                              "<string><![CDATA[</string>]]><!-- <x> --></string></dict></plist>",
       "</string>"},
      {"entities and a processing instruction", head + "<?note </dict>?><plist version=\"1.0\"><dict><key>Val&#117;e</key>"
                                                       "<string>&lt;&amp;&gt;</string></dict></plist>",
       "<&>"},
  };
  for (const auto& c : fine) {
    SCOPED_TRACE(c.name);
    auto r = exchange(c.body);
    ASSERT_TRUE(r.ok()) << debug_text(r.error());
    ASSERT_TRUE(r->find("Value") && r->find("Value")->as_string());
    EXPECT_EQ(*r->find("Value")->as_string(), c.value);
  }
}

// A value of any shape renders to a bounded text: containers deeper than
// the limit shown as "[...]", the text cut after its size; small values as
// they always were.
TEST(DeviceConnectionTest, RenderingIsBoundedInDepthAndSize) {
  vz::PlistDict small;
  small.set("a", vz::PlistArray{vz::Plist(1), vz::Plist("x")});
  // Fixes the exact format for small values: four spaces for each level and a comma after the last
  // element too.
  EXPECT_EQ(render_plist(vz::Plist(small)), "{\n    \"a\": [\n        1,\n        \"x\",\n    ],\n}");
  // The first case is a single deep chain, which the depth limit shortens enough to fit. The
  // others exceed the size through repetition, one long string or many keys, and so end in the cut
  // mark.
  struct Case {
    const char* name;
    vz::Plist value;
    const char* shows;
  } cases[] = {
      {"nested to the readers' limit", vz_test::deep_value(511, 1), "[...]"},
      {"deep many times", vz_test::deep_value(511, 2000), "... (cut)"},
      {"a long text", vz::Plist(std::string(kMaxMessageSize, 'x')), "... (cut)"},
      {"many keys", vz_test::dict_of(std::vector<std::string>(100000, std::string(40, 'k'))), "... (cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = render_plist(c.value);
    // The size limit applies to the rendered text, and the 16 bytes leave room for the nine of the
    // cut mark added after it.
    EXPECT_LE(shown.size(), kRenderBytes + 16);
    EXPECT_NE(shown.find(c.shows), std::string::npos);
  }
}

// An error value of another type is logged, bounded whatever its shape.
TEST(DeviceConnectionTest, AnErrorOfAnyShapeIsLoggedBounded) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  DeviceConnection conn(PlainSocket(std::move(a)), "velto-companion");
  vz::PlistDict reply;
  // The surrounding dictionary adds one level, which gives 511, the depth named above as the
  // readers' limit. The reply can thus still be read, and it fails because of the type of Error
  // and not as a property-list failure.
  reply.set("Error", vz_test::deep_value(510, 20));
  const std::string body = vz::plist_to_binary(vz::Plist(reply));
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::thread phone([&] {
    boost::asio::write(b, boost::asio::buffer(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body));
  });
  vz::log::ScopedCapture capture;
  auto r = run_on(io, conn.read_plist());
  phone.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind_of(r.error()), OstrelError::UnexpectedResponse);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vz::log::Level::Error);
  EXPECT_TRUE(events[0].message.starts_with("Error is not a string or integer from read_plist: {"));
  // The fixed words before the value take 50 bytes and the cut mark 9, so 100 is enough for both.
  EXPECT_LE(events[0].message.size(), kRenderBytes + 100);
}

namespace {
// The caller must keep phone and done alive until the handshake has ended, as only ctx is held by
// the coroutine. done stays empty until then, which keeps an unfinished handshake apart from a
// failed one.
vz::Task<void> serve_tls(fp::FakeConn& phone, std::shared_ptr<boost::asio::ssl::context> ctx,
                         std::optional<bool>* done) {
  done->emplace(co_await phone.start_tls_server(std::move(ctx)));
}
}  // namespace

TEST(DeviceConnectionTest, PresentsOnlyTheHostCertificateWhenTheRootIsSeparate) {
  // A record written by another program: the host certificate is issued by a root of its own.
  fp::Key root_key = fp::generate_rsa_key(), host_key = fp::generate_rsa_key();
  fp::Key device_key = fp::generate_rsa_key();
  fp::Cert root = fp::make_certificate(root_key.get(), root_key.get(), "Root");
  fp::Cert host = fp::make_certificate(host_key.get(), root_key.get(), "Host");
  // Changing the issuer name alters the signed part of the certificate, so the signature made on
  // creation no longer fits and the next line signs it again with the root's key. X509_sign
  // returns the signature's length, or 0 on failure.
  X509_set_issuer_name(host.get(), X509_get_subject_name(root.get()));
  ASSERT_GT(X509_sign(host.get(), root_key.get(), EVP_sha256()), 0);
  fp::Cert device = fp::make_certificate(device_key.get(), host_key.get(), "Device");
  PairingFile pairing;
  pairing.root_certificate = fp::cert_der(root.get());
  pairing.host_certificate = fp::cert_der(host.get());
  pairing.device_certificate = fp::cert_der(device.get());
  pairing.host_private_key = fp::key_pem_pkcs8(host_key.get());

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  DeviceConnection conn(PlainSocket(std::move(a)), "velto-companion");
  fp::FakeConn phone{fp::Socket(std::move(b))};
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(ctx->native_handle(), device.get());
  SSL_CTX_use_PrivateKey(ctx->native_handle(), device_key.get());
  // A server that only asks for a certificate also accepts a client without one, so the second
  // flag makes it compulsory. The callback accepts whatever chain arrives, leaving the judgement
  // to the count and comparison at the end.
  SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx->native_handle(), [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  std::optional<bool> served;
  // This only queues the server side; it advances when run_on drives the io_context for the
  // client's handshake.
  boost::asio::co_spawn(io, serve_tls(phone, ctx, &served), boost::asio::detached);
  auto st = run_on(io, conn.start_tls(pairing, false));
  ASSERT_TRUE(st.ok()) << debug_text(st.error());
  // The client can finish first, since in TLS 1.3 the server handles the client's certificate
  // after the client is done. The io_context may have stopped with the client's task and must be
  // restarted before it runs anything more. The loop waits up to about 60 seconds, 600 turns of
  // 100 ms.
  io.restart();
  for (int i = 0; i < 600 && !served; ++i) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_EQ(served, std::optional<bool>(true));
  // A count of 2 would mean that the root had been sent along with the host certificate.
  EXPECT_EQ(phone.peer_certificate_count(), 1);
  EXPECT_EQ(fp::cert_der(phone.peer_certificate()), pairing.host_certificate);
}

TEST(LegacyVersionTest, MajorVersionBelowFive) {
  struct Case {
    std::optional<vz::Plist> value;
    bool legacy;
  };
  // Only a string whose major number reads as below 5 is legacy: "4.3.5" gives 4, and "+3" gives 3
  // despite its sign. Text without a number, the integer 4 and an absent value, passed as a null
  // pointer, all count as not legacy.
  const Case cases[] = {{vz::Plist("4.3.5"), true}, {vz::Plist("17.1"), false}, {vz::Plist("+3"), true},
                        {vz::Plist("abc"), false},  {vz::Plist("300.1"), false}, {vz::Plist(4), false},
                        {std::nullopt, false}};
  for (const auto& c : cases)
    EXPECT_EQ(services::lockdown::is_legacy_version(c.value ? &*c.value : nullptr), c.legacy);
}
