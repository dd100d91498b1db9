/*
 * Exercises the account code in two ways: against a local fake of the Apple service, and as plain
 * function calls on values made in memory. A test that needs the network makes its own AppleWorld,
 * may queue replies on it, runs the coroutine to its end through `run`, then reads the result and
 * sometimes the fake's request log. Tests of two-factor headers and number selection skip sign-in
 * by filling an account's fields by hand. No test depends on state left by another.
 */
#include <gtest/gtest.h>

#include "apple_world.hpp"
#include "tandril/error.hpp"

using namespace tandril_test;
using fakes::apple::FakeGrandSlam;
using fakes::apple::FakeResponse;

namespace {
// Status and body are independent here, so a valid plist can be sent under an error status, as the
// 500 row of UrlBagReplies does.
FakeResponse plist(int status, const vz::PlistDict& d) { return FakeResponse{status, {}, vz::plist_to_xml(vz::Plist(d)).value()}; }

// Sets nothing but the email and the spd, so it suits functions that send no request. Passing
// nullopt gives the state in which there is no sign-in data to build headers from.
AppleAccount offline_account(std::optional<vz::PlistDict> spd) {
  AppleAccount a;
  a.email = "alice@example.com";
  a.spd = std::move(spd);
  return a;
}

tandril::anisette::AnisetteData anisette_data() {
  tandril::anisette::AnisetteData d;
  d.machine_id = "mid";
  d.one_time_password = "otp";
  d.routing_info = "17106176";
  d.device_id = "dev";
  return d;
}
}  // namespace

// Checks the state of an account that has been built but not signed in, then the single request's
// headers as the fake received them.
TEST(AccountBuilder, NewAccountAndUrlBagRequest) {
  AppleWorld w;
  auto account = w.account();
  ASSERT_TRUE(account) << account.error().chain_text();
  EXPECT_EQ(account->login_state, LoginState::needs_login());
  EXPECT_FALSE(account->spd);
  EXPECT_FALSE(account->trusted_numbers);
  EXPECT_FALSE(account->two_factor_note);
  EXPECT_EQ(account->retry_429, 10u);
  EXPECT_EQ(*account->grandslam->url_bag_get("gsService"), w.apple.base_url() + FakeGrandSlam::kGsPath);
  EXPECT_EQ(account->grandslam->client_info, w.anisette.client_info);

  // Index 0 relies on the bag fetch being the first request the fake sees; `at` throws if nothing
  // was sent.
  auto bag = w.apple.server().requests().at(0);
  EXPECT_EQ(bag.path(), FakeGrandSlam::kBagPath);
  // The count is checked apart from the value because reading one value would not show that the
  // header had been sent twice.
  EXPECT_EQ(bag.header_count("X-Mme-Client-Info"), 1u);
  // This request carries the fixed kUrlBagClientInfo, although the client info kept on the account
  // for later use is the one from the anisette server.
  EXPECT_EQ(bag.header("X-Mme-Client-Info"), kUrlBagClientInfo);
  EXPECT_EQ(bag.header("User-Agent"), w.anisette.user_agent);
  EXPECT_EQ(bag.header("X-Xcode-Version"), "27.0 (27A5218g)");
}

TEST(AccountBuilder, UrlBagReplies) {
  vz::PlistDict urls;
  urls.set("gsService", "https://x/gs");
  vz::PlistDict good;
  good.set("urls", urls);
  vz::PlistDict array;
  array.set("urls", vz::PlistArray{vz::Plist("x")});
  // The body decides the outcome, not the status: a good plist is accepted even with 500. A `urls`
  // entry of the wrong type counts as missing, while a root that is an array counts as a parse
  // failure.
  struct Case {
    FakeResponse reply;
    std::string error;  // empty: accepted
  } cases[] = {
      {FakeResponse{500, {}, "<html>oops</html>"}, "Failed to parse URL Bag plist"},
      {plist(500, good), ""},
      {plist(200, array), "URL Bag plist missing 'urls' dictionary"},
      {FakeResponse{200, {}, vz::plist_to_xml(vz::Plist(vz::PlistArray{vz::Plist(urls)})).value()}, "Failed to parse URL Bag plist"},
  };
  // Each row gets a fresh world, so the queued reply is the one its own bag request consumes.
  for (auto& c : cases) {
    AppleWorld w;
    w.apple.queue(FakeGrandSlam::kBagPath, c.reply);
    auto account = w.account();
    if (c.error.empty()) {
      EXPECT_TRUE(account) << account.error().chain_text();
    } else {
      ASSERT_FALSE(account);
      EXPECT_EQ(account.error().message(), c.error);
    }
  }
}

TEST(AccountBuilder, AnisetteServerDownFailsBeforeApple) {
  AppleWorld w;
  unsigned short port;
  {
    // The server lives just long enough to obtain a port number. It is destroyed at the closing
    // brace, so the later connection goes to a port where that server no longer listens.
    fakes::apple::FakeAnisetteServer gone;
    port = gone.server().port();
  }
  auto account = w.account({}, "https://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(), "Failed to get anisette client info");
  EXPECT_NE(account.error().chain_text().find("anisette server"), std::string::npos);
  // An empty log proves the order of the steps: client info is fetched first, and its failure
  // stops the build before the URL bag is requested.
  EXPECT_TRUE(w.apple.server().requests().empty());
}

// Uses the builder directly and gives it a provider and endpoints but no trust root for the fake's
// certificate. The failure must therefore appear at the bag fetch, with the TLS error kept as its
// cause.
TEST(AccountBuilder, UntrustedGrandSlamIsRefused) {
  AppleWorld w;
  AppleAccountBuilder b(w.apple.account().email);
  b.anisette_provider(w.provider());
  b.endpoints(AccountEndpoints{w.apple.base_url(), w.apple.base_url()});
  auto account = run(b.build());
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(), "Failed to fetch URL Bag");
  EXPECT_TRUE(account.error().cause()->is(vz::http::HttpError::Tls));
}

// Reserved characters in the target are escaped, so `:` becomes %3A and `?` becomes %3F, while
// letters, digits and `-._~` stay. The proxy prefix is copied as it is, including its own `/` and
// `?`.
TEST(ForwardingMiddleware, PercentEncodesTheWholeUrl) {
  EXPECT_EQ(tandril::auth::middleware::forwarded_url("https://proxy.example/fwd?u=", "https://gsa.apple.com/a?b=c"),
            "https://proxy.example/fwd?u=https%3A%2F%2Fgsa.apple.com%2Fa%3Fb%3Dc");
  EXPECT_EQ(tandril::auth::middleware::forwarded_url("p/", "Az09-._~"), "p/Az09-._~");
}

TEST(LoginStateTest, DebugForms) {
  EXPECT_EQ(LoginState::logged_in().debug(), "LoggedIn");
  // 4294967295 is the largest 32-bit unsigned value; formatting it through a signed 32-bit type
  // would print -1.
  EXPECT_EQ(LoginState::needs_sms_2fa(4294967295u).debug(), "NeedsSMS2FA(4294967295)");
  EXPECT_EQ(LoginState::needs_sms_2fa_verification(2).debug(), "NeedsSMS2FAVerification(2)");
  EXPECT_EQ(LoginState::needs_extra_step("a \"b\"").debug(), "NeedsExtraStep(\"a \\\"b\\\"\")");
}

// An id must fit 32 unsigned bits. Both -1 and 4294967296 are refused rather than wrapped, which
// would turn the latter into 0. The unknown key `x` does no harm, but a missing key is named in
// the error.
TEST(TwoFactor, TrustedNumberRecords) {
  auto j = [](const char* text) { return nlohmann::json::parse(text); };
  auto ok = parse_trusted_number(j(R"j({"numberWithDialCode":"+1","lastTwoDigits":"12","pushMode":"sms","id":4294967295,"x":1})j"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 4294967295u);
  EXPECT_FALSE(parse_trusted_number(j(R"j({"numberWithDialCode":"+1","lastTwoDigits":"12","pushMode":"sms","id":-1})j")));
  EXPECT_FALSE(parse_trusted_number(j(R"j({"numberWithDialCode":"+1","lastTwoDigits":"12","pushMode":"sms","id":4294967296})j")));
  auto missing = parse_trusted_number(j(R"j({"numberWithDialCode":"+1","lastTwoDigits":"12","id":1})j"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `pushMode`");
  EXPECT_EQ(debug_form(*ok),
            "TrustedNumber { number_with_dial_code: \"+1\", last_two_digits: \"12\", push_mode: \"sms\", id: 4294967295 }");
}

TEST(TwoFactor, ServiceErrors) {
  EXPECT_FALSE(parse_service_errors("not json"));
  EXPECT_FALSE(parse_service_errors(R"j({"serviceErrors":[]})j"));
  EXPECT_FALSE(parse_service_errors(R"j({"serviceErrors":{}})j"));
  // The result comes from the first entry. Its code is the number 5, not a string, so it becomes
  // "unknown", and the absent title gets a default; the second entry's "-1" must not show up.
  auto e = parse_service_errors(R"j({"serviceErrors":[{"code":5,"message":"m"},{"code":"-1"}]})j");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "unknown");
  EXPECT_EQ(e->title, "No title provided");
  EXPECT_EQ(e->message, "m");
}

TEST(TwoFactor, Headers) {
  vz::PlistDict spd;
  spd.set("adsid", "000-1");
  // The token contains a colon itself, which shows that the two parts are joined with `:` and
  // encoded without escaping.
  spd.set("GsIdmsToken", "tok:en");
  auto h = build_2fa_headers(offline_account(spd), anisette_data());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 5u);
  EXPECT_EQ(*h->get("X-Apple-Identity-Token"), tandril::util::crypto::base64_encode("000-1:tok:en"));
  EXPECT_EQ(*h->get("X-Apple-I-MD-RINFO"), "17106176");

  auto none = build_2fa_headers(offline_account(std::nullopt), anisette_data());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "SPD data not available, cannot build 2FA headers");
  // An spd that lacks the token fails with a different message from an absent spd, so the two
  // cases stay distinguishable.
  vz::PlistDict partial;
  partial.set("adsid", "000-1");
  auto no_token = build_2fa_headers(offline_account(partial), anisette_data());
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "Failed to build 2FA headers");
}

TEST(TwoFactor, SelectTrustedNumber) {
  AppleAccount a = offline_account(std::nullopt);
  EXPECT_FALSE(select_trusted_number(a, 1));
  // Both records share id 7, and the resulting state holds just the id, not which record matched.
  a.trusted_numbers = std::vector<TrustedNumber>{{"+1", "12", "sms", 7}, {"+2", "34", "sms", 7}};
  EXPECT_EQ(*select_trusted_number(a, 7), LoginState::needs_sms_2fa(7));
  auto missing = select_trusted_number(a, 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Selected trusted number ID not found in trusted numbers");
}

// A reply without the numbers leaves the field unset, so the second call fetches again and fills
// it. The third call finds the field set and sends nothing, hence two requests for three calls.
TEST(TwoFactor, TrustedNumbersAreFetchedOnceAndAgainAfterAFailure) {
  AppleWorld w;
  auto account = w.account();
  ASSERT_TRUE(account);
  vz::PlistDict spd;
  spd.set("adsid", w.apple.account().adsid);
  spd.set("GsIdmsToken", w.apple.account().idms_token);
  account->spd = spd;
  // The queued reply covers one request; the next one gets the fake's ordinary answer with two
  // numbers.
  w.apple.queue("/auth", FakeResponse{200, {}, R"j({"other":1})j"});
  run(get_trusted_phone_numbers(*account));
  EXPECT_FALSE(account->trusted_numbers);
  run(get_trusted_phone_numbers(*account));
  ASSERT_TRUE(account->trusted_numbers);
  EXPECT_EQ(account->trusted_numbers->size(), 2u);
  run(get_trusted_phone_numbers(*account));
  int fetches = 0;
  for (const auto& r : w.apple.server().requests()) fetches += r.path() == "/auth";
  EXPECT_EQ(fetches, 2);
}

// The empty and 17-byte inputs are not a positive multiple of 16 bytes. The 32-byte input has a
// valid length, so its refusal has to come from the padding check after decryption.
TEST(SpdDecryption, RefusesBadLengthAndPadding) {
  std::string K(32, '\x05');
  for (const std::string& bad : {std::string(), std::string(17, 'a'), std::string(32, '\0')}) {
    EXPECT_FALSE(decrypt_spd(K, bad));
  }
}
