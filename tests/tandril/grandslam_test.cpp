/*
 * Runs the GrandSlam client against local HTTPS servers and checks the headers it sends, its
 * resends after a 429 and the errors it makes of bad replies. A reply has to pass an HTTP status
 * check, then parse as a plist, then hold a Response dictionary, which is what plist_request
 * returns. An error code inside that dictionary is a separate matter, read by
 * check_grandslam_status, which is tested here on hand-made dictionaries. The pause rule and the
 * URL bag lookup are also tested without a server.
 */
#include <gtest/gtest.h>

#include "https_server.hpp"
#include "tandril/auth/grandslam.hpp"
#include "tandril/error.hpp"
#include "test_ca.hpp"
#include "test_util.hpp"
#include "vz/log.hpp"

using namespace tandril::auth::grandslam;
using fakes::apple::FakeRequest;
using fakes::apple::FakeResponse;
using fakes::apple::HttpsServer;
using tandril_test::run;

namespace {
// Each call gives a fresh client that trusts the test authority. The URL bag is filled by hand, so
// no bag has to be fetched, and its .invalid host is reserved never to resolve; the transport
// tests pass their own server's address.
GrandSlam client() {
  GrandSlam gs;
  gs.client_info = "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>";
  gs.user_agent = "akd/1.0 CFNetwork/808.1.4";
  vz::http::ClientOptions o;
  o.extra_anchors.push_back(fakes::apple::test_ca().ca_pem);
  gs.http = *vz::http::Client::create(o);
  gs.url_bag.set("gsService", "https://example.invalid/gs");
  return gs;
}
FakeResponse plist_reply(const vz::Plist& p, int status = 200) {
  return FakeResponse{status, {{"Content-Type", "text/x-xml-plist"}}, vz::plist_to_xml(p).value()};
}
vz::Plist response_with(vz::PlistDict resp) {
  vz::PlistDict root;
  root.set("Response", std::move(resp));
  return root;
}
}  // namespace

TEST(GrandSlamTransport, StandardHeadersInOrder) {
  auto h = client().standard_headers(false);
  ASSERT_TRUE(h);
  std::vector<std::string> names;
  for (const auto& [n, v] : h->items) names.push_back(n);
  // The names are compared as a list, so a change of order fails just like a missing header.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Accept", "X-Mme-Client-Info", "User-Agent",
                                             "X-Xcode-Version", "X-Apple-App-Info", "Connection"}));
  EXPECT_EQ(*h->get("Accept"), "text/x-xml-plist");
  EXPECT_EQ(*client().standard_headers(true)->get("Content-Type"), "application/json");
  GrandSlam bad = client();
  // Holds bytes outside ASCII. The error comes from building the headers, before there is a
  // request to send.
  bad.user_agent = "caf\xc3\xa9";
  EXPECT_FALSE(bad.standard_headers(false));
}

TEST(GrandSlamTransport, TooManyRequestsIsResentWithinTheCount) {
  // Retry-After 0 removes the pause between resends, which would otherwise slow the test.
  HttpsServer server([](const FakeRequest&) { return FakeResponse{429, {{"Retry-After", "0"}}, ""}; });
  vz::log::ScopedCapture capture;
  auto r = run(client().plist_request(server.base_url() + "/gs", {}, std::nullopt, 2u));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Received 429 Too Many Requests, no retries left");
  // The count is of resends, not of tries: 2 allows the first request and two more. The warnings
  // give the number left before each resend, first 2, then 1.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(capture.contains(vz::log::Level::Warn, "tandril::auth::grandslam",
                               "Received 429 Too Many Requests, retrying request (2 retries left)"));
  EXPECT_TRUE(capture.contains(vz::log::Level::Warn, "tandril::auth::grandslam",
                               "Received 429 Too Many Requests, retrying request (1 retries left)"));

  // Without a count a 429 is treated like other error statuses, and the number can still be found
  // in the error chain.
  auto no_count = run(client().plist_request(server.base_url() + "/gs", {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(no_count);
  EXPECT_EQ(no_count.error().message(), "Received error response from grandslam");
  EXPECT_EQ(vz::http::find_status(no_count.error()), 429);
}

TEST(GrandSlamTransport, PauseBeforeResend) {
  using std::chrono::milliseconds;
  // A number in the header is taken as seconds, up to a limit of 30. Otherwise the pause starts at
  // one second and doubles with each attempt: attempt 2 gives 4 seconds, 4 gives 16, and 5 would
  // give 32 but is held to 30. A header that is not a number, like "soon", falls back to the
  // doubling. Attempt 40 checks that the limit holds where a 32-bit shift would overflow.
  EXPECT_EQ(retry_pause(std::string("3"), 0), milliseconds(3000));
  EXPECT_EQ(retry_pause(std::string("900"), 0), milliseconds(30000));
  EXPECT_EQ(retry_pause(std::nullopt, 0), milliseconds(1000));
  EXPECT_EQ(retry_pause(std::nullopt, 2), milliseconds(4000));
  EXPECT_EQ(retry_pause(std::string("soon"), 4), milliseconds(16000));
  EXPECT_EQ(retry_pause(std::nullopt, 5), milliseconds(30000));
  EXPECT_EQ(retry_pause(std::nullopt, 40), milliseconds(30000));
}

TEST(GrandSlamTransport, BadReplies) {
  struct Case {
    FakeResponse reply;
    const char* message;
  } cases[] = {
      {plist_reply(vz::PlistDict{}), "grandslam response missing 'Response'"},
      {[] {
         vz::PlistDict root;
         root.set("Response", "text");
         return plist_reply(root);
       }(),
       "grandslam response missing 'Response'"},
      {FakeResponse{200, {}, "not a plist"}, "Failed to parse grandslam response plist"},
      {FakeResponse{500, {}, ""}, "Received error response from grandslam"},
  };
  // The first two rows show that a Response of the wrong type counts as missing. The 500 has an
  // empty body, which would not parse either, so its message shows that the status is checked
  // first.
  for (auto& c : cases) {
    HttpsServer server([&](const FakeRequest&) { return c.reply; });
    // Ten resends are allowed, yet the 500 row still expects the general message and not the one
    // about retries running out.
    auto r = run(client().plist_request(server.base_url() + "/gs", {}, std::nullopt, 10u));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(GrandSlamTransport, RequestBodyAndExtraHeaders) {
  vz::PlistDict ok;
  ok.set("answer", 42);
  HttpsServer server([&](const FakeRequest&) { return plist_reply(response_with(ok)); });
  vz::http::Headers extra;
  // The standard headers already hold a Connection entry. The caller's value has to replace it, so
  // the count below must be 1.
  extra.add("Connection", "keep-alive");
  extra.add("X-Extra", "1");
  vz::PlistDict req;
  req.set("o", "init");
  auto r = run(client().plist_request(server.base_url() + "/gs", request_envelope(req), extra, 10u));
  ASSERT_TRUE(r) << r.error().message();
  // The outer Response is already taken off, so the answer is found at the top of the result.
  EXPECT_EQ(*r->find("answer")->as_int(), 42);
  auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.header("Connection"), "keep-alive");
  EXPECT_EQ(got.header_count("Connection"), 1u);
  EXPECT_EQ(got.header("X-Extra"), "1");
  auto body = vz::parse_plist(got.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->get("Header")->get("Version")->as_string(), "1.0.1");
  EXPECT_EQ(*body->get("Request")->get("o")->as_string(), "init");
}

TEST(GrandSlamStatus, Cases) {
  vz::PlistDict plain;
  EXPECT_TRUE(check_grandslam_status(plain));

  vz::PlistDict status;
  // A code without an em text gets the message "Unknown error".
  status.set("ec", -22406);
  vz::PlistDict with_status;
  with_status.set("Status", status);
  auto r = check_grandslam_status(with_status);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Auth error -22406: Unknown error");

  vz::PlistDict zero;
  // Zero means success, even when a text comes with it.
  zero.set("ec", 0);
  zero.set("em", "fine");
  vz::PlistDict with_zero;
  with_zero.set("Status", zero);
  EXPECT_TRUE(check_grandslam_status(with_zero));

  vz::PlistDict top;
  // Status is not a dictionary here, so the code and text are read from the top level instead.
  top.set("Status", "text");
  top.set("ec", 5);
  top.set("em", "five");
  auto t = check_grandslam_status(top);
  ASSERT_FALSE(t);
  EXPECT_EQ(tandril::find_coded(t.error(), tandril::SideloadError::AuthWithMessage)->first, 5);
}

TEST(GrandSlamUrlBag, MissingKey) {
  GrandSlam gs = client();
  EXPECT_EQ(*gs.url_bag_get("gsService"), "https://example.invalid/gs");
  auto r = gs.url_bag_get("validateCode");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unable to find key in URL bag");
  ASSERT_NE(r.error().cause(), nullptr);
  // The outer message stays general, and it is the cause that names the missing key.
  EXPECT_EQ(r.error().cause()->message(), "Plist missing string for key 'validateCode'");
}
