// Signed LAN requests: the check of one request against a signer with a
// clock of its own (valid, forged, stale, replayed, unknown phone, malformed
// headers), the nonce cache's bound and how it makes room under a flood, and
// the hex helpers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/servers/lan.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "lan_signer.hpp"
#include "test_dir.hpp"

namespace vzl = velto_zozevadir_lib;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

class LanSigned : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<vzl::AppState>(dir_.path, io_.get_executor());
    state_->wireless_list.set(vzl::Wireless{
        "3f2a9c1e-0000-4000-8000-000000000000",
        {vzl::WirelessDevice{.udid = "00008030-001A2B3C4D5E802E", .name = "Mia's iPhone",
                             .launcherSecret = lan_test::key_hex(0x5a)},
         vzl::WirelessDevice{.udid = "00008110-000C1D2E3F40401E", .name = "Leo's iPhone",
                             .launcherSecret = lan_test::key_hex(0x6b)},
         vzl::WirelessDevice{.udid = "short-key", .name = "", .launcherSecret = "abcd"},
         vzl::WirelessDevice{.udid = "empty-key", .name = "", .launcherSecret = ""},
         vzl::WirelessDevice{.udid = "no-key", .name = ""}}});
    phone_.udid = "00008030-001A2B3C4D5E802E";
    phone_.secret_hex = lan_test::key_hex(0x5a);
    other_.udid = "00008110-000C1D2E3F40401E";
    other_.secret_hex = lan_test::key_hex(0x6b);
    wall_ = phone_.now;
  }

  vzl::LanClock clock() {
    return vzl::LanClock{[this] { return wall_; }, [this] { return base_ + mono_; }};
  }
  // Both clocks of this computer move on.
  void advance(std::chrono::seconds d) {
    wall_ += d.count();
    mono_ += d;
  }

  vzl::SignedCheck check(const Headers& headers, const std::string& method = "GET",
                         const std::string& path = "/hello", const std::string& body = "") {
    boost::beast::http::fields fields;
    for (const auto& [k, v] : headers) fields.insert(k, v);
    return vzl::check_signed_request(*state_, method, path, fields, body, clock());
  }
  static Headers with(Headers h, const std::string& name, const std::string& value) {
    for (auto& [k, v] : h)
      if (k == name) v = value;
    return h;
  }
  static Headers without(Headers h, const std::string& name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  }

  TestDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<vzl::AppState> state_;
  lan_test::Signer phone_, other_;
  int64_t wall_ = 0;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration mono_{};
};

const std::string kA = vzl::kLanNotOurApp;
const std::string kB = vzl::kLanClockSkew;
const std::string kC = vzl::kLanUnknownPhone;

std::string outcome(const vzl::SignedCheck& c) { return c.udid ? "ok:" + *c.udid : std::string(c.refusal); }

}  // namespace

TEST_F(LanSigned, AValidRequestGivesThePhone) {
  EXPECT_EQ(outcome(check(phone_.headers("GET", "/hello"))), "ok:00008030-001A2B3C4D5E802E");
  std::string body = R"({"ipaUrl":"https://x"})";
  EXPECT_EQ(outcome(check(phone_.headers("POST", "/update", body), "POST", "/update", body)),
            "ok:00008030-001A2B3C4D5E802E");
}

TEST_F(LanSigned, ForgedOrMalformedRequestsAreRefused) {
  auto good = [&] { return phone_.headers("GET", "/hello"); };
  std::string nonce = phone_.fresh_nonce();
  std::string sig = phone_.mac("GET", "/hello", std::to_string(phone_.now), nonce, "");
  auto signed_with_nonce = [&](const std::string& n) {
    return Headers{{"x-velto-device", phone_.udid},
                   {"x-velto-time", std::to_string(phone_.now)},
                   {"x-velto-nonce", n},
                   {"x-velto-signature", phone_.mac("GET", "/hello", std::to_string(phone_.now), n, "")}};
  };
  lan_test::Signer stranger = phone_;
  stranger.secret_hex = lan_test::key_hex(0x11);
  std::string sig_upper = sig;
  for (char& c : sig_upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* what;
    Headers headers;
    std::string expected;
  } cases[] = {
      {"signed with another key", stranger.headers("GET", "/hello"), kA},
      {"signed for another route", phone_.headers("POST", "/update"), kA},
      {"signed over another body", phone_.headers("GET", "/hello", "x"), kA},
      {"no device", without(good(), "x-velto-device"), kA},
      {"no time", without(good(), "x-velto-time"), kA},
      {"no nonce", without(good(), "x-velto-nonce"), kA},
      {"no signature", without(good(), "x-velto-signature"), kA},
      {"time only +", with(good(), "x-velto-time", "+"), kA},
      {"time only -", with(good(), "x-velto-time", "-"), kA},
      {"time empty", with(good(), "x-velto-time", ""), kA},
      {"time 12a", with(good(), "x-velto-time", "12a"), kA},
      {"time +-5", with(good(), "x-velto-time", "+-5"), kA},
      {"time out of range", with(good(), "x-velto-time", "99999999999999999999"), kA},
      {"nonce of 15", signed_with_nonce(std::string(15, 'a')), kA},
      {"nonce of 65", signed_with_nonce(std::string(65, 'a')), kA},
      {"nonce with g", signed_with_nonce("0123456789abcdeg"), kA},
      {"device empty", with(good(), "x-velto-device", "  "), kA},
      {"device of 65", with(good(), "x-velto-device", std::string(65, 'd')), kA},
      {"device with a control byte", with(good(), "x-velto-device", phone_.udid + "\x01"), kA},
      {"signature of 62", with(signed_with_nonce(nonce), "x-velto-signature", sig.substr(0, 62)), kA},
      {"signature of 66", with(signed_with_nonce(nonce), "x-velto-signature", sig + "00"), kA},
      {"signature not hex", with(signed_with_nonce(nonce), "x-velto-signature", sig.substr(0, 63) + "z"), kA},
      {"unknown phone", with(good(), "x-velto-device", "ffff"), kC},
      {"phone without key", with(good(), "x-velto-device", "no-key"), kC},
      {"phone with a short key", with(good(), "x-velto-device", "short-key"), kC},
      {"phone with an empty key", with(good(), "x-velto-device", "empty-key"), kC},
      {"unknown phone with a malformed nonce",
       with(with(good(), "x-velto-device", "ffff"), "x-velto-nonce", "xyz"), kA},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check(c.headers)), c.expected) << c.what;

  // An empty key would let anyone sign: a phone holding one is no phone of ours.
  lan_test::Signer empty_key{"empty-key", ""};
  empty_key.now = phone_.now;
  EXPECT_EQ(outcome(check(empty_key.headers("GET", "/hello"))), kC);

  // Upper-case hex and white space around values are accepted, the value
  // trimmed; only the first of a repeated header counts.
  EXPECT_EQ(outcome(check(with(signed_with_nonce(nonce), "x-velto-signature", sig_upper))),
            "ok:00008030-001A2B3C4D5E802E");
  Headers padded = phone_.headers("GET", "/hello");
  for (auto& [k, v] : padded) v = " \t" + v + " ";
  EXPECT_EQ(outcome(check(padded)), "ok:00008030-001A2B3C4D5E802E");
  Headers twice = phone_.headers("GET", "/hello");
  twice.push_back({"x-velto-device", "ffff"});
  EXPECT_EQ(outcome(check(twice)), "ok:00008030-001A2B3C4D5E802E");
  // A nonce of 16 upper-case hex digits.
  EXPECT_EQ(outcome(check(signed_with_nonce("ABCDEF0123456789"))), "ok:00008030-001A2B3C4D5E802E");
}

TEST_F(LanSigned, TheTimeWindowIs300SecondsEitherWay) {
  struct Case {
    int64_t offset;
    std::string expected;
  } cases[] = {{300, "ok"}, {-300, "ok"}, {301, kB}, {-301, kB}, {0, "ok"}};
  for (const auto& c : cases) {
    phone_.now = wall_ + c.offset;
    std::string got = outcome(check(phone_.headers("GET", "/hello")));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.offset;
  }
  // The clock is told about before the phone is looked up.
  phone_.now = wall_ + 400;
  EXPECT_EQ(outcome(check(with(phone_.headers("GET", "/hello"), "x-velto-device", "ffff"))), kB);
  EXPECT_EQ(outcome(check(with(phone_.headers("GET", "/hello"), "x-velto-time", "-9223372036854775808"))), kB);

  // "+1700000000" and "01700000000" are signed as 1700000000.
  phone_.now = wall_;
  for (std::string sent : {"+" + std::to_string(wall_), "0" + std::to_string(wall_)})
    EXPECT_EQ(outcome(check(with(phone_.headers("GET", "/hello"), "x-velto-time", sent))).substr(0, 2), "ok") << sent;
}

TEST_F(LanSigned, ANonceIsTakenOnceAndOnlyByAValidSignature) {
  std::string nonce = phone_.fresh_nonce();
  Headers forged = with(phone_.headers("GET", "/hello", "", nonce), "x-velto-signature", std::string(64, '0'));
  EXPECT_EQ(outcome(check(forged)), kA);
  Headers real = phone_.headers("GET", "/hello", "", nonce);
  EXPECT_EQ(outcome(check(real)).substr(0, 2), "ok");
  EXPECT_EQ(outcome(check(real)), kA);  // replayed
  advance(599s);
  phone_.now = wall_;
  EXPECT_EQ(outcome(check(phone_.headers("GET", "/hello", "", nonce))), kA);
  // After 600 s the same nonce, newly signed, is taken again.
  advance(1s);
  phone_.now = wall_;
  EXPECT_EQ(outcome(check(phone_.headers("GET", "/hello", "", nonce))).substr(0, 2), "ok");
}

TEST_F(LanSigned, ARequestSignedAheadCannotBeReplayedAtTheWindowsFarEdge) {
  // Signed 300 s ahead: in the window from now until 600 s from now.
  phone_.now = wall_ + 300;
  Headers ahead = phone_.headers("GET", "/hello");
  EXPECT_EQ(outcome(check(ahead)).substr(0, 2), "ok");
  advance(600s);
  EXPECT_EQ(outcome(check(ahead)), kA);
  advance(1s);
  EXPECT_EQ(outcome(check(ahead)), kB);
}

TEST_F(LanSigned, AWallClockSteppingBackRevivesNoOldRequest) {
  Headers old = phone_.headers("GET", "/hello");
  EXPECT_EQ(outcome(check(old)).substr(0, 2), "ok");
  mono_ += 3600s;  // an hour passes; the wall clock is then set back to near the old time
  wall_ += 100;
  EXPECT_EQ(outcome(check(old)), kA);
}

// A full cache first lets go of the nonces whose signed time has left the
// window: a new request is taken at once, and those old requests are still
// refused, by the time check.
TEST_F(LanSigned, AFullNonceCacheLetsGoWhatLeftTheWindow) {
  // Half the entries were signed 301 s ago, half 300 s ahead; all are new
  // on the monotonic clock.
  state_->lan_nonces.with([&](vzl::LanNonceCache& cache) {
    for (size_t i = 0; i < vzl::kLanNonceLimit; ++i)
      cache.nonces[fmt::format("{:032x}", i)] = vzl::LanNonce{base_ + mono_, wall_ + (i % 2 ? 300 : -301), other_.udid};
  });
  other_.now = wall_ - 301;
  Headers stale = other_.headers("GET", "/hello", "", fmt::format("{:032x}", 0));
  EXPECT_EQ(outcome(check(phone_.headers("GET", "/hello"))).substr(0, 2), "ok");
  EXPECT_EQ(outcome(check(stale)), kB);
  // Those signed ahead are still inside the window and stay.
  EXPECT_EQ(state_->lan_nonces.copy().nonces.size(), vzl::kLanNonceLimit / 2 + 1);
}

// One key floods the cache with fresh nonces inside the window: another
// phone's new request is still taken, the flooding key's next request too,
// and no replay of either gets in, of a nonce still held or of one let go.
TEST_F(LanSigned, ANonceFloodFromOneKeyLocksNoOneOut) {
  std::vector<Headers> flood;
  for (size_t i = 0; i < vzl::kLanNonceLimit; ++i) {
    other_.now = wall_ - 200 + static_cast<int64_t>(i % 400);
    flood.push_back(other_.headers("GET", "/hello"));
    ASSERT_EQ(outcome(check(flood.back())).substr(0, 2), "ok") << i;
  }
  EXPECT_EQ(state_->lan_nonces.copy().nonces.size(), vzl::kLanNonceLimit);

  advance(10s);
  phone_.now = wall_;
  Headers fresh = phone_.headers("GET", "/hello");
  EXPECT_EQ(outcome(check(fresh)), "ok:00008030-001A2B3C4D5E802E");
  EXPECT_EQ(outcome(check(fresh)), kA);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(outcome(check(phone_.headers("GET", "/hello"))).substr(0, 2), "ok") << i;
  other_.now = wall_;
  EXPECT_EQ(outcome(check(other_.headers("GET", "/hello"))), "ok:00008110-000C1D2E3F40401E");
  EXPECT_LE(state_->lan_nonces.copy().nonces.size(), vzl::kLanNonceLimit);

  // Every request of the flood, let go or held, is refused again; the phone's
  // nonces all stayed.
  size_t refused = 0;
  for (const auto& h : flood) refused += outcome(check(h)) == kA;
  EXPECT_EQ(refused, flood.size());
  auto held = state_->lan_nonces.copy().nonces;
  EXPECT_EQ(std::count_if(held.begin(), held.end(), [&](const auto& n) { return n.second.device == phone_.udid; }),
            51);
}

TEST(LanHex, EncodesAndDecodes) {
  EXPECT_EQ(vzl::hex_encode(std::string("\x00\xAB\x0F", 3)), "00ab0f");
  EXPECT_EQ(vzl::hex_encode(""), "");
  EXPECT_EQ(vzl::hex_decode("00AB0f"), std::string("\x00\xAB\x0F", 3));
  EXPECT_EQ(vzl::hex_decode(""), std::string());
  EXPECT_FALSE(vzl::hex_decode("abc"));
  EXPECT_FALSE(vzl::hex_decode("0g"));
  EXPECT_TRUE(vzl::launcher_key_bytes(lan_test::key_hex(1)));
  EXPECT_FALSE(vzl::launcher_key_bytes(lan_test::key_hex(1).substr(2)));
  EXPECT_FALSE(vzl::launcher_key_bytes(""));
}

TEST(LanHex, OnlyAUsableKeyCountsAsAPairedPhone) {
  TestDir dir;
  boost::asio::io_context io;
  vzl::AppState state(dir.path, io.get_executor());
  EXPECT_FALSE(vzl::any_launcher_secret(state));
  state.wireless_list.set(vzl::Wireless{"", {vzl::WirelessDevice{.udid = "a", .launcherSecret = ""},
                                             vzl::WirelessDevice{.udid = "b", .launcherSecret = "zz"}}});
  EXPECT_FALSE(vzl::any_launcher_secret(state));
  state.wireless_list.with([](vzl::Wireless& w) { w.devices[1].launcherSecret = lan_test::key_hex(2); });
  EXPECT_TRUE(vzl::any_launcher_secret(state));
}
