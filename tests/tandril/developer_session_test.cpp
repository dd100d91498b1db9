/*
 * Checks how developer requests are addressed, wrapped and sent, and how a reply turns into a
 * value, an error and log lines. A sending test builds a DevWorld, takes a session from it,
 * scripts or spoils what the fakes will see, and then runs the request. That order matters,
 * because a queued answer has to be in place before the request goes out. The session keeps the
 * fakes' addresses, so the world must stay alive beside it. Failures are read from the whole error
 * chain, since the code often sits below a message that adds context.
 */
#include <gtest/gtest.h>

#include <set>

#include "dev_world.hpp"
#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/teams.hpp"
#include "tandril/error.hpp"
#include "vz/log.hpp"

using namespace tandril_test;
using fakes::apple::FakeDeveloperServices;
using fakes::apple::FakeResponse;
using tandril::SideloadError;
using tandril::dev::DeveloperDeviceType;
namespace ds = tandril::dev::developer_session;
namespace teams = tandril::dev::teams;
namespace app_ids = tandril::dev::app_ids;

namespace {
// The log target that count_events filters on, so that lines logged by the HTTP client or the
// fakes do not upset the exact counts.
constexpr std::string_view kLog = "tandril::dev::developer_session";

vz::PlistDict team_dict(std::string id) {
  vz::PlistDict t;
  t.set("name", "Team");
  t.set("teamId", std::move(id));
  return t;
}

// A part that is not given is left out of the plist altogether, which keeps a missing resultCode
// distinct from a zero one. The texts go in independently of the code.
FakeResponse reply(std::optional<int64_t> code, bool with_teams, std::optional<std::string> result_string = {},
                   std::optional<std::string> user_string = {}) {
  vz::PlistDict d;
  if (code) d.set("resultCode", *code);
  if (result_string) d.set("resultString", *result_string);
  if (user_string) d.set("userString", *user_string);
  if (with_teams) d.set("teams", vz::PlistArray{team_dict("T1")});
  return FakeDeveloperServices::plist_response(d);
}

size_t count_events(const vz::log::ScopedCapture& c, vz::log::Level level) {
  size_t n = 0;
  // The assignment binds last, so each event adds 1 when both level and target match and 0
  // otherwise.
  for (const auto& e : c.events()) n += e.level == level && e.target == kLog;
  return n;
}

// Looks through the whole chain for a DeveloperError and gives its code and message. Failures of
// another kind, such as a bad HTTP status, give nullopt.
std::optional<std::pair<int64_t, std::string>> developer_error(const vz::Error& e) {
  return tandril::find_coded(e, SideloadError::DeveloperError);
}
}  // namespace

TEST(DeveloperRequest, UrlsCarryThePlatformSegment) {
  EXPECT_EQ(ds::developer_services_url("https://h", "listTeams", DeveloperDeviceType::Ios),
            "https://h/services/QH65B2/listTeams.action?clientId=XABBG36SBA");
  // Without a device type the address falls back to the ios segment.
  EXPECT_EQ(ds::developer_services_url("https://h", "listAppIds", std::nullopt),
            "https://h/services/QH65B2/ios/listAppIds.action?clientId=XABBG36SBA");
  EXPECT_EQ(ds::developer_services_url("https://h", "listDevices", DeveloperDeviceType::Tvos),
            "https://h/services/QH65B2/tvos/listDevices.action?clientId=XABBG36SBA");
  EXPECT_EQ(ds::developer_services_url("https://h", "addDevice", DeveloperDeviceType::Watchos),
            "https://h/services/QH65B2/watchos/addDevice.action?clientId=XABBG36SBA");
  // Any leaves the segment out.
  EXPECT_EQ(ds::developer_services_url("https://h", "addDevice", DeveloperDeviceType::Any),
            "https://h/services/QH65B2/addDevice.action?clientId=XABBG36SBA");
}

// The reply rules, taken by key (teams) and whole.
TEST(DeveloperRequest, ResultCodeCases) {
  // With a code set, text must equal the DeveloperError's message. Without one, no DeveloperError
  // may be in the chain and text need only occur somewhere in it. An empty logged skips the text
  // check, but the counts still hold.
  struct Case {
    const char* name;
    FakeResponse answer;
    bool by_key;
    bool ok;
    std::optional<int64_t> code;  // the DeveloperError expected
    std::string text;             // its message, or a text the chain must hold
    size_t warnings, errors;
    std::string logged;
  };
  // By key, the key decides: a reply with teams succeeds even with code 7460, which is then only
  // logged as an error. Taken whole, the same reply fails. The message is userString, else
  // resultString, else a fixed text, and the log adds resultString in brackets, so "rs" alone
  // reads "rs (rs)". An HTTP 500 fails even when its body is a good plist.
  std::vector<Case> cases = {
      {"zero with key", reply(0, true), true, true, {}, "", 0, 0, ""},
      {"no code with key", reply(std::nullopt, true), true, true, {}, "", 1, 0, ""},
      {"code and key by key", reply(7460, true, "rs", "us"), true, true, {}, "", 0, 1, "Developer request returned error code 7460: us (rs)"},
      {"code without key", reply(7460, false, "rs", "us"), true, false, 7460, "us", 0, 1, ""},
      {"whole with both texts", reply(7460, true, "rs", "us"), false, false, 7460, "us", 0, 1,
       "Developer request returned error code 7460: us (rs)"},
      {"whole without userString", reply(7460, true, "rs"), false, false, 7460, "rs", 0, 1,
       "Developer request returned error code 7460: rs (rs)"},
      {"whole without texts", reply(7460, true), false, false, 7460, "No error message given.", 0, 1,
       "Developer request returned error code 7460: No error message given. (No error message given.)"},
      {"zero without key", reply(0, false), true, false, {},
       "Failed to extract developer request result: Plist missing dictionary for key 'teams'", 0, 0, ""},
      {"http 500 with a plist", FakeResponse{500, {}, reply(0, true).body}, true, false, {},
       "Developer request failed: HTTP status server error (500 Internal Server Error)", 0, 0, ""},
      {"not a plist", FakeResponse{200, {}, "<html>"}, false, false, {}, "Failed to parse developer request plist", 0, 0, ""},
      {"text resultCode", FakeResponse{200, {}, reply(0, true).body}, false, true, {}, "", 0, 0, ""},
  };
  // A quoted "0" counts as no result code.
  {
    vz::PlistDict d;
    d.set("resultCode", "0");
    d.set("teams", vz::PlistArray{});
    // Replaces the answer of the last row, which is found by position, so new rows have to go
    // above it.
    cases.back().answer = FakeDeveloperServices::plist_response(d);
    cases.back().warnings = 1;
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row, so no queued answer, recorded call or cached anisette data
    // carries over to the next.
    DevWorld w;
    auto s = w.session();
    w.dev.queue_action("listTeams", c.answer);
    // Opened after the session is set up, so only the request's own lines are counted.
    vz::log::ScopedCapture capture;
    std::string url = ds::developer_services_url(s, "listTeams", std::nullopt);
    // Starts as success, and both branches write to it only on failure. That lets the checks below
    // serve requests by key and whole ones alike.
    vz::Status result;
    if (c.by_key) {
      auto r = run(ds::send_request_for_key<std::vector<teams::DeveloperTeam>>(s, url, std::nullopt, "teams",
                                                                                &teams::read_teams));
      if (r) {
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].team_id, "T1");
      } else {
        result = r.error();
      }
    } else {
      auto r = run(ds::send_developer_request(s, url, std::nullopt));
      if (!r) result = r.error();
    }
    EXPECT_EQ(result.ok(), c.ok) << (result ? "" : result.error().chain_text());
    if (!result) {
      auto dev = developer_error(result.error());
      // Checked in both directions: a DeveloperError that was not expected fails the row just as a
      // missing one does.
      EXPECT_EQ(dev.has_value(), c.code.has_value());
      if (c.code && dev) {
        EXPECT_EQ(dev->first, *c.code);
        EXPECT_EQ(dev->second, c.text);
        EXPECT_EQ(result.error().find_kind<SideloadError>(), SideloadError::DeveloperError);
      } else {
        EXPECT_NE(result.error().chain_text().find(c.text), std::string::npos) << result.error().chain_text();
      }
    }
    // The counts are exact, so a stray extra line fails the row even where no text is given.
    EXPECT_EQ(count_events(capture, vz::log::Level::Warn), c.warnings);
    EXPECT_EQ(count_events(capture, vz::log::Level::Error), c.errors);
    if (c.warnings) { EXPECT_TRUE(capture.contains(vz::log::Level::Warn, kLog, "No resultCode in developer request response")); }
    if (!c.logged.empty()) { EXPECT_TRUE(capture.contains(vz::log::Level::Error, kLog, c.logged)); }
  }
}

TEST(DeveloperRequest, EnvelopeAndHeaders) {
  DevWorld w;
  auto s = w.session();
  vz::PlistDict body;
  body.set("teamId", "TEAM123456");
  body.set("zeta", 1);
  ASSERT_TRUE(run(ds::send_developer_request(s, ds::developer_services_url(s, "listAppIds", std::nullopt), body)));
  // The same request again, to show what changes between calls (requestId) and what is kept (the
  // anisette data).
  ASSERT_TRUE(run(ds::send_developer_request(s, ds::developer_services_url(s, "listAppIds", std::nullopt), body)));
  auto calls = w.dev.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : calls[0].request.items) keys.push_back(k);
  // The envelope's four fields come first, then the caller's in the order they were set.
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale", "teamId", "zeta"}));
  EXPECT_EQ(calls[0].platform, "ios");
  EXPECT_NE(*calls[0].request.find("requestId")->as_string(), *calls[1].request.find("requestId")->as_string());
  const auto& http = calls[0].http;
  EXPECT_EQ(http.header("X-Apple-GS-Token"), "xcode-token");
  EXPECT_EQ(http.header("X-Apple-I-Identity-Id"), "001234-05-abcdef");
  EXPECT_EQ(http.header("X-Apple-I-MD-M"), "machine-id");
  EXPECT_EQ(http.header("Content-Type"), "text/x-xml-plist");
  EXPECT_EQ(http.header("X-Xcode-Version"), "27.0 (27A5218g)");
  // Counted because a header added twice could still read correctly through header().
  EXPECT_EQ(http.header_count("X-Apple-GS-Token"), 1u);
  EXPECT_NE(http.body.find("<?xml"), std::string::npos);
  // The anisette data was fetched once and then reused.
  EXPECT_EQ(w.world.anisette.headers_served(), 1);
}

TEST(DeveloperRequest, ExpiredSessionIsApplesRefusal) {
  DevWorld w;
  auto s = w.session();
  // DevWorld copied the fake's own token into the session. Overwriting it makes the two differ,
  // which the fake answers as an expired session.
  s.token.token = "stale";
  auto r = run(teams::list_teams(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to list developer teams");
  // The message above is the outer context, while the code is found further down the chain.
  EXPECT_EQ(developer_error(r.error())->first, FakeDeveloperServices::kSessionExpired);
}

TEST(DeveloperRequest, AnisetteFailureIsNamed) {
  DevWorld w;
  auto s = w.session();
  // The request needs anisette headers before it can be sent, so this 503 stops it early. The
  // empty call list below proves that nothing reached the developer services.
  w.world.anisette.queue("/v3/client_info", FakeResponse{503, {}, ""});
  auto r = run(ds::send_developer_request(s, ds::developer_services_url(s, "listTeams", std::nullopt), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to get anisette headers");
  EXPECT_TRUE(w.dev.calls().empty());
}
