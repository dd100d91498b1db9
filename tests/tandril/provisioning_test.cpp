#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "apple_world.hpp"
#include "keychain_secret.hpp"
#include "secret_service.hpp"
#include "tandril/error.hpp"
#include "vz/log.hpp"

using namespace tandril_test;
using namespace tandril::anisette::remote_v3;
using fakes::apple::FakeAnisetteServer;
using fakes::apple::FakeGrandSlam;
using fakes::apple::FakeResponse;
using Step = FakeAnisetteServer::Step;
using tandril::anisette::AnisetteDataPtr;
using tandril::anisette::GrandSlamPtr;
using tandril::anisette::NeedsProvisioning;
using tandril::util::crypto::base64_encode;

namespace {
constexpr std::string_view kLog = "tandril::anisette::remote_v3";

// A storage whose reads or writes fail like a keychain that is locked or gone.
class BrokenStorage : public MemoryStorage {
 public:
  bool fail_reads = false;
  bool fail_writes = false;
  int writes = 0;
  vz::Status set(std::string_view key, std::string_view value) override {
    ++writes;
    if (fail_writes) return vz::Error(vz::platform::keychain::KeychainError::Failed, "the keychain refused the write");
    return MemoryStorage::set(key, value);
  }
  vz::Result<std::optional<std::string>> get(std::string_view key) override {
    if (fail_reads) return vz::Error(vz::platform::keychain::KeychainError::Unavailable, "the keychain is locked");
    return MemoryStorage::get(key);
  }
};

struct ProvisionWorld {
  FakeGrandSlam apple;
  FakeAnisetteServer anisette;
  GrandSlamPtr grandslam;

  explicit ProvisionWorld(bool tls = true) : anisette(tls) {
    auto gs = run(make_grandslam({anisette.client_info, anisette.user_agent}, std::nullopt, apple.base_url(),
                                 {fakes::apple::test_ca().ca_pem}));
    EXPECT_TRUE(gs) << gs.error().chain_text();
    if (gs) grandslam = *gs;
  }

  // Generous limits, so that a busy machine does not run into them; the
  // cases about a silent server shorten the one they wait out.
  static vz::ws::ClientOptions socket_options() {
    vz::ws::ClientOptions o;
    o.extra_anchors.push_back(fakes::apple::test_ca().ca_pem);
    o.message_timeout = std::chrono::seconds(60);
    o.open_timeout = std::chrono::seconds(60);
    return o;
  }
  static vz::ws::ClientOptions short_wait(std::chrono::milliseconds vz::ws::ClientOptions::*limit) {
    auto o = socket_options();
    o.*limit = std::chrono::milliseconds(1500);
    return o;
  }

  std::unique_ptr<RemoteV3AnisetteProvider> provider(std::unique_ptr<tandril::util::storage::Storage> storage,
                                                     std::string url = {},
                                                     vz::ws::ClientOptions socket = socket_options()) {
    vz::http::ClientOptions o;
    o.extra_anchors.push_back(fakes::apple::test_ca().ca_pem);
    return std::make_unique<RemoteV3AnisetteProvider>(url.empty() ? anisette.base_url() : url, std::move(storage),
                                                      *vz::http::Client::create(o), std::move(socket));
  }
};

std::string stored_text(tandril::util::storage::Storage& s) { return s.get(kStateKey)->value_or(""); }

AnisetteState stored_state(tandril::util::storage::Storage& s) {
  auto bytes = s.get_data(kStateKey);
  EXPECT_TRUE(bytes && *bytes);
  auto st = state::decode_state(bytes->value_or(""));
  EXPECT_TRUE(st) << (st ? "" : st.error().chain_text());
  return st ? *st : AnisetteState{};
}

std::string message_json(std::string result, std::optional<std::pair<std::string, std::string>> extra = {}) {
  nlohmann::json j = {{"result", result}};
  if (extra) j[extra->first] = extra->second;
  return j.dump();
}
}  // namespace

TEST(AnisetteProvisioning, FreshIdentityIsProvisionedStoredAndLoadedAgain) {
  ProvisionWorld w;
  auto storage = std::make_unique<MemoryStorage>();
  MemoryStorage* store = storage.get();
  auto p = w.provider(std::move(storage));
  vz::log::ScopedCapture capture;
  auto r = run(p->provision(w.grandslam, false));
  ASSERT_TRUE(r) << r.error().chain_text();

  auto s = p->state();
  ASSERT_TRUE(s && s->is_provisioned());
  ASSERT_EQ(s->keychain_identifier.size(), 16u);
  std::string id_b64 = base64_encode(s->keychain_identifier);
  EXPECT_EQ(*s->adi_pb, FakeAnisetteServer::blob_for(id_b64));
  EXPECT_TRUE(w.anisette.knows(id_b64));

  // The stored item: base64 of an XML property list with both values, identifier first.
  std::string xml = *tandril::util::crypto::base64_decode(stored_text(*store));
  EXPECT_TRUE(xml.starts_with("<?xml"));
  EXPECT_LT(xml.find("keychain_identifier"), xml.find("adi_pb"));
  AnisetteState kept = stored_state(*store);
  EXPECT_EQ(kept.keychain_identifier, s->keychain_identifier);
  EXPECT_EQ(kept.adi_pb, s->adi_pb);

  // The conversation relayed Apple's values and closed cleanly.
  auto talks = w.anisette.ended_conversations();
  ASSERT_EQ(talks.size(), 1u);
  EXPECT_EQ(talks[0].answers,
            (std::vector<std::string>{"{\"identifier\":\"" + id_b64 + "\"}", "{\"spim\":\"spim-1\"}",
                                      "{\"ptm\":\"ptm-1\",\"tk\":\"tk-1\"}"}));
  EXPECT_TRUE(talks[0].client_closed);
  auto stats = w.apple.stats();
  EXPECT_EQ(stats.start_provisionings, 1);
  EXPECT_EQ(stats.finish_provisionings, 1);
  for (const auto& req : w.apple.server().requests()) {
    if (req.path() != FakeGrandSlam::kStartProvisioningPath) continue;
    EXPECT_EQ(req.header("X-Apple-I-MD-LU"), local_user_digest(s->keychain_identifier));
    EXPECT_EQ(req.header("X-Mme-Device-Id"), device_id_text(s->keychain_identifier));
  }

  for (const char* line : {"No existing anisette state found", "Provisioning required...", "Provisioning successful"}) {
    EXPECT_TRUE(capture.contains(vz::log::Level::Info, kLog, line)) << line;
  }
  // No value of the machine identity reaches the log.
  for (const auto& e : capture.events()) {
    for (const std::string& secret : {id_b64, base64_encode(*s->adi_pb), std::string("spim-1"), std::string("ptm-1")}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    }
  }

  // Headers now come for the identity.
  auto headers = run(p->get_anisette_headers());
  ASSERT_TRUE(headers);
  EXPECT_TRUE(std::holds_alternative<AnisetteDataPtr>(*headers));

  // A new provider on the same storage loads it and only stores it again.
  auto again = std::make_unique<MemoryStorage>();
  ASSERT_TRUE(again->set(kStateKey, stored_text(*store)));
  MemoryStorage* again_store = again.get();
  auto p2 = w.provider(std::move(again));
  vz::log::ScopedCapture capture2;
  ASSERT_TRUE(run(p2->provision(w.grandslam, false)));
  EXPECT_TRUE(capture2.contains(vz::log::Level::Info, kLog, "Loaded existing anisette state"));
  EXPECT_EQ(w.anisette.conversations().size(), 1u);
  EXPECT_EQ(p2->state()->keychain_identifier, s->keychain_identifier);
  EXPECT_EQ(stored_state(*again_store).adi_pb, s->adi_pb);
}

// The server forgets the identity: the next fetch is refused with -45061 and
// the provisioning retry makes, provisions and stores a new one.
TEST(AnisetteProvisioning, RejectedIdentityIsResetAndProvisionedAfresh) {
  ProvisionWorld w;
  auto storage = std::make_unique<MemoryStorage>();
  MemoryStorage* store = storage.get();
  auto locked = std::make_shared<tandril::anisette::LockedProvider>(w.provider(std::move(storage)));
  auto* p = static_cast<RemoteV3AnisetteProvider*>(locked->provider.get());
  auto first = run(tandril::anisette::provision_with_retries(locked, w.grandslam, 3));
  ASSERT_TRUE(first) << first.error().chain_text();
  std::string old_id = p->state()->keychain_identifier;

  w.anisette.forget_identities();
  vz::log::ScopedCapture capture;
  auto second = run(tandril::anisette::provision_with_retries(locked, w.grandslam, 3));
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_TRUE(capture.contains(vz::log::Level::Warn, kLog, "Server says anisette not provisioned"));
  EXPECT_TRUE(capture.contains(vz::log::Level::Warn, kLog, "Resetting anisette state"));
  EXPECT_NE(p->state()->keychain_identifier, old_id);
  EXPECT_EQ(stored_state(*store).keychain_identifier, p->state()->keychain_identifier);
  EXPECT_EQ(w.anisette.conversations().size(), 2u);
}

TEST(AnisetteProvisioning, FailedResetKeepsTheStoredIdentity) {
  ProvisionWorld w;
  auto storage = std::make_unique<MemoryStorage>();
  MemoryStorage* store = storage.get();
  auto p = w.provider(std::move(storage));
  ASSERT_TRUE(run(p->provision(w.grandslam, false)));
  std::string good = stored_text(*store);

  w.anisette.script_conversation({Step::message(message_json("GiveIdentifier")), Step::message(message_json("Timeout"))});
  auto r = run(p->provision(w.grandslam, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Failed to provision: Anisette provisioning timed out");
  EXPECT_EQ(stored_text(*store), good);
  ASSERT_TRUE(p->state());
  EXPECT_FALSE(p->state()->is_provisioned());
  std::string fresh = p->state()->keychain_identifier;

  // The next provision carries on with the same new identifier.
  ASSERT_TRUE(run(p->provision(w.grandslam, false)));
  auto talks = w.anisette.conversations();
  EXPECT_EQ(talks[1].identifier_b64, base64_encode(fresh));
  EXPECT_EQ(talks[2].identifier_b64, base64_encode(fresh));
  EXPECT_EQ(stored_state(*store).keychain_identifier, fresh);
}

// What is stored decides whether provisioning starts afresh; a keychain that
// cannot be read leaves everything as it was.
TEST(AnisetteProvisioning, StoredStateCases) {
  AnisetteState good{std::string("0123456789abcdef"), std::string("blob")};
  vz::PlistDict no_blob;
  no_blob.set("keychain_identifier", vz::Plist::data(good.keychain_identifier));
  vz::PlistDict extra = no_blob;
  extra.set("adi_pb", vz::Plist::data("blob"));
  extra.set("other", 1);
  vz::PlistDict short_id;
  short_id.set("keychain_identifier", vz::Plist::data("short"));
  short_id.set("adi_pb", vz::Plist::data("blob"));
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the item's text
    enum { Loaded, Fresh, Unparsed } expect;
  } cases[] = {
      {"nothing", std::nullopt, Case::Fresh},
      {"not base64", std::string("not base64!"), Case::Fresh},
      {"base64 of rubbish", base64_encode("rubbish"), Case::Unparsed},
      {"no adi_pb", base64_encode(vz::plist_to_xml(vz::Plist(no_blob)).value()), Case::Unparsed},
      {"identifier of 5 bytes", base64_encode(vz::plist_to_xml(vz::Plist(short_id)).value()), Case::Unparsed},
      {"extra keys", base64_encode(vz::plist_to_xml(vz::Plist(extra)).value()), Case::Loaded},
      {"binary form", base64_encode(vz::plist_to_binary(vz::Plist(extra))), Case::Loaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisionWorld w;
    if (c.expect == Case::Loaded) {
      w.anisette.known_identifier_b64 = base64_encode(good.keychain_identifier);
      w.anisette.known_adi_pb_b64 = base64_encode("blob");
    }
    auto storage = std::make_unique<MemoryStorage>();
    if (c.stored) {
      ASSERT_TRUE(storage->set(kStateKey, *c.stored));
    }
    auto p = w.provider(std::move(storage));
    vz::log::ScopedCapture capture;
    auto r = run(p->provision(w.grandslam, false));
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(capture.contains(vz::log::Level::Info, kLog, "Loaded existing anisette state"), c.expect == Case::Loaded);
    EXPECT_EQ(capture.contains(vz::log::Level::Info, kLog, "No existing anisette state found"), c.expect == Case::Fresh);
    EXPECT_EQ(capture.contains(vz::log::Level::Warn, kLog, "Failed to parse existing anisette state, starting fresh"),
              c.expect == Case::Unparsed);
    EXPECT_EQ(w.anisette.conversations().size(), c.expect == Case::Loaded ? 0u : 1u);
  }
}

TEST(AnisetteProvisioning, KeychainFailuresEndProvisioning) {
  ProvisionWorld w;
  auto storage = std::make_unique<BrokenStorage>();
  BrokenStorage* store = storage.get();
  store->fail_reads = true;
  auto p = w.provider(std::move(storage));
  auto r = run(p->provision(w.grandslam, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find_kind<vz::platform::keychain::KeychainError>());
  EXPECT_EQ(r.error().message(), "Failed to read the stored anisette state");
  EXPECT_EQ(store->writes, 0);
  EXPECT_TRUE(w.anisette.conversations().empty());
  EXPECT_FALSE(p->state());

  // A write that fails is the storage's error; the slot keeps the provisioned state.
  store->fail_reads = false;
  store->fail_writes = true;
  auto w2 = run(p->provision(w.grandslam, false));
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().message(), "the keychain refused the write");
  EXPECT_TRUE(p->state()->is_provisioned());
}

TEST(AnisetteProvisioning, ClientInfoFailureComesFirst) {
  ProvisionWorld w;
  w.anisette.queue("/v3/client_info", FakeResponse{500, {}, ""});
  auto storage = std::make_unique<BrokenStorage>();
  BrokenStorage* store = storage.get();
  store->fail_reads = true;
  auto p = w.provider(std::move(storage));
  auto r = run(p->provision(w.grandslam, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "anisette server returned an error for /v3/client_info");
  EXPECT_TRUE(w.anisette.conversations().empty());
}

// The server's message orders and error kinds.
TEST(AnisetteProvisioning, ConversationCases) {
  const std::string give_id = message_json("GiveIdentifier");
  const std::string success = message_json("ProvisioningSuccess", std::pair{"adi_pb", base64_encode("blob")});
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string error;  // empty: success
  } cases[] = {
      {"identifier twice", {Step::message(give_id), Step::message(give_id), Step::message(success)}, ""},
      {"success at once", {Step::message(success)}, ""},
      {"ping on the way", {Step{Step::Op::Ping, {}}, Step::message(give_id), Step{Step::Op::Ping, {}}, Step::message(success)}, ""},
      {"ping, then the server leaves", {Step{Step::Op::Ping, {}}}, "Provisioning socket closed unexpectedly"},
      {"binary", {Step{Step::Op::Binary, {}}}, "Provisioning socket closed unexpectedly"},
      {"close", {Step{Step::Op::Close, {}}}, "Provisioning socket closed unexpectedly"},
      {"drop", {Step{Step::Op::Drop, {}}}, "Provisioning socket closed unexpectedly"},
      {"unknown kind", {Step::message(message_json("Nope"))}, "unknown variant `Nope`"},
      {"end without cpim", {Step::message(message_json("GiveEndProvisioningData"))}, "missing field `cpim`"},
      {"not json", {Step::message("{\"result\": tru")}, "syntax error"},
      {"server time-out", {Step::message(message_json("Timeout"))}, "Anisette provisioning timed out"},
      {"invalid identifier", {Step::message(message_json("InvalidIdentifier"))},
       "Anisette provisioning failed: invalid identifier"},
      {"start error", {Step::message(message_json("StartProvisioningError", std::pair{"message", "no start"}))},
       "Anisette provisioning failed: start provisioning error"},
      {"end error", {Step::message(message_json("EndProvisioningError", std::pair{"message", "no end"}))},
       "Anisette provisioning failed: end provisioning error"},
      {"blob without padding", {Step::message(message_json("ProvisioningSuccess", std::pair{"adi_pb", "YmxvYg"}))},
       "Invalid padding or symbol in the provisioning blob"},
      {"silent server", {Step{Step::Op::Stall, {}}}, "timed out waiting for a WebSocket message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisionWorld w;
    w.anisette.script_conversation(c.steps);
    bool stalls = c.steps.back().op == Step::Op::Stall;
    auto p = w.provider(std::make_unique<MemoryStorage>(), {},
                        stalls ? ProvisionWorld::short_wait(&vz::ws::ClientOptions::message_timeout)
                               : ProvisionWorld::socket_options());
    AnisetteState st = AnisetteState::make_new();
    st.adi_pb = "old";
    std::string id = st.keychain_identifier;
    auto r = run(p->provision_session(st, w.grandslam));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().chain_text();
      EXPECT_EQ(st.adi_pb, "blob");
      auto talks = w.anisette.ended_conversations();
      for (const auto& a : talks[0].answers) EXPECT_EQ(a, "{\"identifier\":\"" + base64_encode(id) + "\"}");
      EXPECT_TRUE(talks[0].client_closed);
      auto pings = std::count_if(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.op == Step::Op::Ping; });
      EXPECT_EQ(talks[0].pongs, pings);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << r.error().chain_text();
      EXPECT_EQ(st.adi_pb, "old");
    }
  }
}

TEST(AnisetteProvisioning, ServerMessageIsAttachedMasked) {
  ProvisionWorld w;
  w.anisette.script_conversation({Step::message(message_json("StartProvisioningError", std::pair{"message", "why not"}))});
  auto p = w.provider(std::make_unique<MemoryStorage>());
  auto r = run(p->provision(w.grandslam, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Failed to provision: Anisette provisioning failed: start provisioning error");
  {
    ScopedEnv env("DEBUG_SENSITIVE", nullptr);
    EXPECT_EQ(tandril::report_text(r.error()).find("why not"), std::string::npos);
  }
  ScopedEnv env("DEBUG_SENSITIVE", "1");
  EXPECT_NE(tandril::report_text(r.error()).find("why not"), std::string::npos);
}

TEST(AnisetteProvisioning, AppleSideFailures) {
  vz::PlistDict no_spim;
  vz::PlistDict bad_status;
  bad_status.set("ec", -1);
  bad_status.set("em", "no");
  no_spim.set("Status", vz::PlistDict{});
  vz::PlistDict status_error_with_spim;
  status_error_with_spim.set("Status", bad_status);
  status_error_with_spim.set("spim", "spim-x");
  auto wrapped = [](const vz::PlistDict& resp) {
    vz::PlistDict root;
    root.set("Response", resp);
    return FakeResponse{200, {}, vz::plist_to_xml(vz::Plist(root)).value()};
  };
  struct Case {
    const char* name;
    FakeResponse start;
    std::string error;
  } cases[] = {
      {"no spim", wrapped(no_spim), "Start provisioning response missing spim: Plist missing string for key 'spim'"},
      {"429 is not retried", FakeResponse{429, {}, ""},
       "Failed to send start provisioning request: Received error response from grandslam"},
      {"an error status with spim goes on", wrapped(status_error_with_spim), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisionWorld w;
    w.apple.queue(FakeGrandSlam::kStartProvisioningPath, c.start);
    auto p = w.provider(std::make_unique<MemoryStorage>());
    AnisetteState st = AnisetteState::make_new();
    auto r = run(p->provision_session(st, w.grandslam));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().chain_text();
      EXPECT_EQ(w.anisette.conversations()[0].spim, "spim-x");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << r.error().chain_text();
    }
  }
}

TEST(AnisetteProvisioning, MissingUrlBagKeyFailsBeforeConnecting) {
  ProvisionWorld w;
  auto gs = std::make_shared<tandril::auth::grandslam::GrandSlam>(*w.grandslam);
  gs->url_bag.erase("midFinishProvisioning");
  auto p = w.provider(std::make_unique<MemoryStorage>());
  AnisetteState st = AnisetteState::make_new();
  auto r = run(p->provision_session(st, gs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Unable to find key in URL bag: Plist missing string for key 'midFinishProvisioning'");
  EXPECT_TRUE(w.anisette.server().requests().empty());
}

TEST(AnisetteProvisioning, ConnectionFailures) {
  ProvisionWorld w;
  // A port nobody listens on.
  unsigned short closed_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // A listener that never answers: the TLS handshake cannot finish.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  struct Case {
    const char* name;
    std::string url;
    vz::ws::ClientOptions socket;
    std::string error;
    bool timed_out;
  } cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(closed_port), ProvisionWorld::socket_options(),
       "failed to connect to the WebSocket server", false},
      {"untrusted certificate", w.anisette.base_url(), vz::ws::ClientOptions{}, "TLS handshake", false},
      {"no answer", silent_url, ProvisionWorld::short_wait(&vz::ws::ClientOptions::open_timeout),
       "Timed out connecting to provisioning socket. Try a different anisette server.", true},
      {"unknown host", "https://no-such-host.invalid", ProvisionWorld::socket_options(),
       "failed to resolve the WebSocket host", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = w.provider(std::make_unique<MemoryStorage>(), c.url, c.socket);
    AnisetteState st = AnisetteState::make_new();
    auto r = run(p->provision_session(st, w.grandslam));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to connect to provisioning socket");
    EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << r.error().chain_text();
    EXPECT_EQ(r.error().chain_text().find("Timed out") != std::string::npos, c.timed_out) << r.error().chain_text();
  }
}

TEST(AnisetteProvisioning, OversizedMessageIsARefusedRead) {
  ProvisionWorld w;
  std::string big = message_json("StartProvisioningError", std::pair{"message", std::string((1 << 20) + 10, 'x')});
  w.anisette.script_conversation({Step::message(big)});
  auto p = w.provider(std::make_unique<MemoryStorage>());
  AnisetteState st = AnisetteState::make_new();
  auto r = run(p->provision_session(st, w.grandslam));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vz::ws::WsError::Read)) << r.error().chain_text();
}

TEST(AnisetteProvisioning, PlainAddressOnlyOnThisComputer) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://ani.example.com", true},
      {"https://ani.example.com:8443/base", true},
      {"http://127.0.0.1:6969", true},
      {"http://127.1.2.3", true},
      {"http://localhost:6969", true},
      {"http://[::1]:6969", true},
      {"ws://127.0.0.1/v3/provisioning_session", true},
      {"http://ani.example.com", false},
      {"http://192.168.1.2:6969", false},
      {"ws://ani.example.com/v3/provisioning_session", false},
      {"https://user:secret@ani.example.com", false},
      {"http://user@127.0.0.1", false},
      {"ftp://ani.example.com", false},
      {"ani.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_anisette_url(c.url).ok(), c.ok) << c.url;

  EXPECT_EQ(provisioning_socket_url("https://a.example", std::nullopt), "wss://a.example/v3/provisioning_session");
  EXPECT_EQ(provisioning_socket_url("http://127.0.0.1:1", std::nullopt), "ws://127.0.0.1:1/v3/provisioning_session");
  EXPECT_EQ(provisioning_socket_url("https://a.example", std::string("https://fwd/?u=")),
            "wss://fwd/?u=wss%3A%2F%2Fa.example%2Fv3%2Fprovisioning_session");
  EXPECT_EQ(address_for_log("wss://a.example:1/v3/provisioning_session?token=secret"),
            "wss://a.example:1/v3/provisioning_session");

  // A remote plain address is refused before anything is sent.
  ProvisionWorld w;
  auto p = w.provider(std::make_unique<MemoryStorage>(), "http://ani.example.com");
  auto r = run(p->provision(w.grandslam, false));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain_text().find("must use https"), std::string::npos);
}

TEST(AnisetteProvisioning, PlainSocketToThisComputer) {
  ProvisionWorld w(false);
  auto p = w.provider(std::make_unique<MemoryStorage>());
  auto r = run(p->provision(w.grandslam, false));
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_TRUE(p->state()->is_provisioned());
}

TEST(AnisetteProvisioning, MessageParsing) {
  EXPECT_TRUE(parse_provisioning_message(R"({"result":"GiveIdentifier","extra":1})"));
  EXPECT_FALSE(parse_provisioning_message(R"({"result":"GiveEndProvisioningData","cpim":"a","cpim":"b"})"));
  EXPECT_FALSE(parse_provisioning_message(R"({"result":"ProvisioningSuccess","adi_pb":1})"));
  EXPECT_FALSE(parse_provisioning_message(R"({"adi_pb":"x"})"));
  auto end = parse_provisioning_message(R"({"result":"GiveEndProvisioningData","cpim":"c"})");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ProvisioningMessage::Kind::GiveEndProvisioningData);
  EXPECT_EQ(end->data, "c");
}

// The machine identity through the real Secret Service: provisioned and
// stored under the server's own service name, then loaded by a new provider.
TEST(KeychainIntegration, AnisetteStateThroughSecretService) {
  if (!inside_secret_service()) {
    run_inside_secret_service("KeychainIntegration.AnisetteStateThroughSecretService");
    return;
  }
  auto probe = vz::platform::keychain::get_password("one.velto.zozevadir.probe", "probe");
  if (!probe && probe.error().is(vz::platform::keychain::KeychainError::Unavailable)) std::_Exit(kNoSecretService);
  ProvisionWorld w;
  std::string service = "one.velto.zozevadir.anisette.127.0.0.1:" + std::to_string(w.anisette.server().port());
  using tandril::util::keyring_storage::KeyringStorage;
  auto p = w.provider(std::make_unique<KeyringStorage>(service));
  auto r = run(p->provision(w.grandslam, false));
  ASSERT_TRUE(r) << r.error().chain_text();
  KeyringStorage direct(service);
  AnisetteState kept = stored_state(direct);
  EXPECT_EQ(kept.keychain_identifier, p->state()->keychain_identifier);

  auto p2 = w.provider(std::make_unique<KeyringStorage>(service));
  vz::log::ScopedCapture capture;
  ASSERT_TRUE(run(p2->provision(w.grandslam, false)));
  EXPECT_TRUE(capture.contains(vz::log::Level::Info, kLog, "Loaded existing anisette state"));
  EXPECT_EQ(w.anisette.conversations().size(), 1u);
  auto headers = run(p2->get_anisette_headers());
  ASSERT_TRUE(headers);
  EXPECT_TRUE(std::holds_alternative<AnisetteDataPtr>(*headers));
  EXPECT_TRUE(direct.remove(kStateKey));
}
