/*
 * Drives the team, App ID and list-cache calls of tandril::dev against a fake of Apple's developer
 * services. A test builds a DevWorld, takes a session from it, runs coroutines to their end with
 * run, and then checks both the returned value and what the fake recorded. The fake answers from
 * its own state unless a reply was queued for that action or path, so queueing has to come before
 * the call it is meant for. The cache tests place a ListCache in the session's lists pointer and
 * count recorded requests, which tells a kept reply from a new question.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "dev_world.hpp"
#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/teams.hpp"
#include "tandril/error.hpp"

using namespace tandril_test;
using fakes::apple::FakeDeveloperServices;
using fakes::apple::FakeResponse;
using tandril::SideloadError;
namespace teams = tandril::dev::teams;
namespace app_ids = tandril::dev::app_ids;

namespace {
// Picks out the code and text stored under DeveloperError, so a test can compare the service's own
// code apart from the message wrapped around it.
std::optional<std::pair<int64_t, std::string>> developer_error(const vz::Error& e) {
  return tandril::find_coded(e, SideloadError::DeveloperError);
}
FakeResponse plist(const vz::PlistDict& d) { return FakeDeveloperServices::plist_response(d); }
}  // namespace

TEST(TeamsAndAppIds, ListAddUpdateAgainstTheFake) {
  DevWorld w;
  auto s = w.session();
  auto listed = run(teams::list_teams(s));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  ASSERT_EQ(listed->size(), 1u);
  const teams::DeveloperTeam team = (*listed)[0];
  EXPECT_EQ(team.team_id, "TEAM123456");
  EXPECT_EQ(team.name.value_or(""), "Alice Example");
  EXPECT_EQ(team.type.value_or(""), "Individual");
  EXPECT_EQ(w.dev.calls().back().platform, "");

  // A new account starts with all 10 slots free; the list taken after one successful add below
  // must show 9.
  auto empty = run(app_ids::list_app_ids(s, team));
  ASSERT_TRUE(empty) << empty.error().chain_text();
  EXPECT_TRUE(empty->app_ids.empty());
  EXPECT_EQ(empty->max_quantity, 10u);
  EXPECT_EQ(empty->available_quantity, 10);

  // The identifier goes through unchanged, while the name loses its spaces, the non-ASCII letter
  // and the exclamation mark, which leaves "MyApp2".
  auto added = run(app_ids::add_app_id(s, team, "one.velto.demo", "My Ä App 2!"));
  ASSERT_TRUE(added) << added.error().chain_text();
  EXPECT_EQ(added->identifier, "one.velto.demo");
  EXPECT_EQ(added->name, "MyApp2");
  EXPECT_TRUE(added->expiration_date);
  // Looks at the last recorded call, so it has to run right after the request in question, before
  // another one goes out. The keys keep the order in which they were sent.
  auto request_keys = [&] {
    auto calls = w.dev.calls();
    std::vector<std::string> keys;
    for (const auto& [k, v] : calls.back().request.items) keys.push_back(k);
    return keys;
  };
  auto keys = request_keys();
  // Skips the first four keys and compares the rest in order, so a reordered or additional key
  // after them fails the test.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 4, keys.end()), (std::vector<std::string>{"teamId", "identifier", "name"}));

  // The same identifier a second time is refused. The message is the client's own context, and the
  // service's code is found further down the error chain.
  auto again = run(app_ids::add_app_id(s, team, "one.velto.demo", "Demo"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to add developer app ID");
  EXPECT_EQ(developer_error(again.error())->first, FakeDeveloperServices::kAppIdUnavailable);

  vz::PlistDict features;
  features.set("APG3427HIY", true);
  // The feature key travels as a top-level request key beside appIdId, not in a nested dictionary,
  // as the key list below shows.
  auto updated = run(app_ids::update_app_id(s, team, *added, features));
  ASSERT_TRUE(updated) << updated.error().chain_text();
  EXPECT_EQ(updated->features.find("APG3427HIY")->as_bool(), true);
  keys = request_keys();
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 4, keys.end()), (std::vector<std::string>{"teamId", "appIdId", "APG3427HIY"}));

  auto after = run(app_ids::list_app_ids(s, team));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->app_ids.size(), 1u);
  // 10 - 1 = 9: the refused duplicate took no slot.
  EXPECT_EQ(after->available_quantity, 9);

  // Only app_id_id differs from the record that was just updated, so the refusal shows that this
  // field, not the identifier, selects the App ID.
  app_ids::AppId unknown = *added;
  unknown.app_id_id = "NOPE";
  auto missing = run(app_ids::update_app_id(s, team, unknown, features));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to update developer app ID");
  EXPECT_EQ(developer_error(missing.error())->first, FakeDeveloperServices::kNoSuchAppId);
}

TEST(TeamsAndAppIds, FreeAccountQuota) {
  DevWorld w;
  auto s = w.session();
  // Lowers the limit in the fake's state so that two adds use up the quota.
  w.dev.with_state([](auto& st) { st.max_app_ids = 2; });
  // Only the team ID is filled in; the App ID calls work without the optional fields.
  teams::DeveloperTeam team{std::nullopt, "TEAM123456", std::nullopt, std::nullopt};
  ASSERT_TRUE(run(app_ids::add_app_id(s, team, "a.one", "One")));
  ASSERT_TRUE(run(app_ids::add_app_id(s, team, "a.two", "Two")));
  auto list = run(app_ids::list_app_ids(s, team));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->available_quantity, 0);
  // With 2 - 2 = 0 slots left, a new identifier is refused for the limit, a different code from
  // the one for a taken identifier.
  auto third = run(app_ids::add_app_id(s, team, "a.three", "Three"));
  ASSERT_FALSE(third);
  EXPECT_EQ(developer_error(third.error())->first, FakeDeveloperServices::kAppIdLimit);
  // A week later the slots are free again.
  w.dev.set_now(vz::utc_now() + std::chrono::hours(24 * 7 + 1));
  // The clock was moved by 24 * 7 + 1 = 169 hours, one hour past the week, so the very add that
  // was refused above now goes through.
  EXPECT_TRUE(run(app_ids::add_app_id(s, team, "a.three", "Three")));
}

TEST(TeamsAndAppIds, RecordReadFailures) {
  DevWorld w;
  auto s = w.session();
  teams::DeveloperTeam team{std::nullopt, "TEAM123456", std::nullopt, std::nullopt};

  // A team without teamId fails the whole list; one without the optional keys reads.
  vz::PlistDict bare;
  bare.set("teamId", "T2");
  vz::PlistDict nameless;
  nameless.set("name", "X");
  vz::PlistDict r1;
  r1.set("resultCode", 0);
  r1.set("teams", vz::PlistArray{bare, nameless});
  // The queued reply answers the next listTeams in place of the fake's own team.
  w.dev.queue_action("listTeams", plist(r1));
  auto bad = run(teams::list_teams(s));
  ASSERT_FALSE(bad);
  // chain_text joins the messages from the outermost context to the root cause, so this one string
  // pins each layer and its order.
  EXPECT_EQ(bad.error().chain_text(),
            "Failed to list developer teams: Failed to extract developer request result: Failed to deserialize plist "
            "struct for key 'teams': missing field `teamId`");
  // Setting the key again replaces the earlier array, so the record without teamId is gone and
  // only the bare one is left.
  r1.set("teams", vz::PlistArray{bare});
  w.dev.queue_action("listTeams", plist(r1));
  auto good = run(teams::list_teams(s));
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[0], (teams::DeveloperTeam{std::nullopt, "T2", std::nullopt, std::nullopt}));

  // listAppIds: quantities optional, appIds required, features required, dates optional.
  vz::PlistDict app;
  app.set("appIdId", "A1");
  app.set("identifier", "x.y");
  app.set("name", "XY");
  app.set("features", vz::PlistDict{});
  vz::PlistDict r2;
  r2.set("resultCode", 0);
  r2.set("appIds", vz::PlistArray{app});
  w.dev.queue_action("listAppIds", plist(r2));
  auto plain = run(app_ids::list_app_ids(s, team));
  ASSERT_TRUE(plain) << plain.error().chain_text();
  // Absent quantities come back empty rather than as zero, so a caller can tell an unknown quota
  // from a used-up one.
  EXPECT_FALSE(plain->max_quantity);
  EXPECT_FALSE(plain->available_quantity);
  EXPECT_FALSE(plain->app_ids[0].expiration_date);

  // Each case alters a copy of the reply that was just read successfully, so the failure can come
  // only from that one change.
  struct Case {
    const char* name;
    std::function<void(vz::PlistDict&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no appIds", [](vz::PlistDict& d) { d.erase("appIds"); },
       "Failed to deserialize app id response: missing field `appIds`"},
      {"no features",
       [&](vz::PlistDict& d) {
         // Works on a copy, because app is captured by reference and shared with the reply used
         // elsewhere in the test.
         vz::PlistDict a = app;
         a.erase("features");
         d.set("appIds", vz::PlistArray{a});
       },
       "Failed to deserialize app id response: missing field `features`"},
      {"negative maxQuantity", [](vz::PlistDict& d) { d.set("maxQuantity", -1); },
       "Failed to deserialize app id response: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vz::PlistDict r = r2;
    c.change(r);
    w.dev.queue_action("listAppIds", plist(r));
    auto failed = run(app_ids::list_app_ids(s, team));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), c.message);
    // The reply rides along masked.
    EXPECT_NE(tandril::report_text(failed.error()).find(std::string(tandril::kSensitiveMaskLine)), std::string::npos);
  }

  // 2^63 does not fit the signed quantity.
  vz::PlistDict huge = r2;
  // 2^63 is 9223372036854775808, one more than the largest int64_t. The reader is called directly
  // here, so its message comes without the "Failed to deserialize app id response" context that
  // list_app_ids puts around it.
  huge.set("availableQuantity", uint64_t{1} << 63);
  auto too_big = app_ids::read_list_app_ids(vz::Plist(huge));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "invalid value: integer `9223372036854775808`, expected i64");

  // Apple's refusal on listAppIds keeps the action's context.
  w.dev.queue_action("listAppIds", plist(FakeDeveloperServices::error_reply(1300, "no")));
  auto refused = run(app_ids::list_app_ids(s, team));
  ASSERT_FALSE(refused);
  // A refusal gets the action's context, whereas a reply of the wrong shape above got the
  // deserialize context instead.
  EXPECT_EQ(refused.error().message(), "Failed to list developer app IDs");
}

TEST(TeamsAndAppIds, SanitizeName) {
  EXPECT_EQ(app_ids::sanitize_name("Hello World 2!"), "HelloWorld2");
  // The two bytes are one UTF-8 letter, and both are dropped, so no half character is left in the
  // name.
  EXPECT_EQ(app_ids::sanitize_name("Caf\xc3\xa9 Bar"), "CafBar");
  // When no usable character is left, the fallback "App" keeps the name from being empty. An empty
  // input takes the same way out.
  EXPECT_EQ(app_ids::sanitize_name("\xc3\xa9\xc3\xa8"), "App");
  EXPECT_EQ(app_ids::sanitize_name(""), "App");
}

TEST(TeamsAndAppIds, MembershipNames) {
  vz::PlistDict a, b, c;
  a.set("name", "Free");
  b.set("name", 3);
  c.set("platform", "ios");
  vz::PlistDict d;
  d.set("name", "Paid");
  // Entries whose name is not a string, entries without a name and items that are not dictionaries
  // are skipped without an error; the remaining names keep their order.
  EXPECT_EQ(teams::membership_names({a, b, c, vz::Plist("x"), d}), (std::vector<std::string>{"Free", "Paid"}));
}

TEST(TeamsAndAppIds, IncreasedMemoryLimitPatch) {
  DevWorld w;
  auto s = w.session();
  teams::DeveloperTeam team{std::nullopt, "TEAM123456", std::nullopt, std::nullopt};
  // An id that would leave its path segment if sent raw.
  w.dev.with_state([](auto& st) {
    FakeDeveloperServices::AppIdRecord rec;
    rec.app_id_id = "../A B/?x#";
    rec.identifier = "one.velto.demo";
    rec.name = "Say \"hi\"";
    // An hour ahead of now, so the record has not expired when the request looks it up.
    rec.expiration = vz::utc_now() + std::chrono::hours(1);
    st.app_ids["TEAM123456"].push_back(rec);
  });
  app_ids::AppId app{"../A B/?x#", "one.velto.demo", "Say \"hi\"", {}, std::nullopt};
  // The slash becomes %2F, the space %20, the question mark %3F and the hash %23. The dots stay as
  // they are, but with the slash encoded they are part of one longer segment and no longer climb a
  // level.
  EXPECT_EQ(app_ids::bundle_id_url("https://h", app.app_id_id), "https://h/services/v1/bundleIds/..%2FA%20B%2F%3Fx%23");

  auto done = run(app_ids::add_increased_memory_limit(s, team, app));
  ASSERT_TRUE(done) << done.error().chain_text();
  auto reqs = w.dev.json_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The fake keeps the target as it was sent, so this checks the encoding in the real request and
  // not just in the URL helper.
  EXPECT_EQ(reqs[0].target, "/services/v1/bundleIds/..%2FA%20B%2F%3Fx%23");
  EXPECT_EQ(reqs[0].header_count("Content-Type"), 1u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.api+json");
  EXPECT_EQ(reqs[0].header("X-Apple-GS-Token"), "xcode-token");
  // Parsing the body back proves that the quotes in the name were escaped into valid JSON.
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["data"]["attributes"]["name"], "Say \"hi\"");
  // Compares the body as text, so key order counts too. The ID appears raw here although the path
  // carries it encoded, and the team ID fills both teamId and seedId.
  EXPECT_EQ(reqs[0].body,
            "{\"data\":{\"relationships\":{\"bundleIdCapabilities\":{\"data\":[{\"relationships\":{\"capability\":{"
            "\"data\":{\"id\":\"INCREASED_MEMORY_LIMIT\",\"type\":\"capabilities\"}}},\"type\":\"bundleIdCapabilities\","
            "\"attributes\":{\"settings\":[],\"enabled\":true}}]}},\"id\":\"../A B/?x#\",\"attributes\":{"
            "\"hasExclusiveManagedCapabilities\":false,\"teamId\":\"TEAM123456\",\"bundleType\":\"bundle\","
            "\"identifier\":\"one.velto.demo\",\"seedId\":\"TEAM123456\",\"name\":\"Say \\\"hi\\\"\"},\"type\":\"bundleIds\"}}");
  // The capability landed on the seeded record, so the encoded path was matched to the raw ID.
  auto caps = w.dev.with_state([](auto& st) { return st.app_ids["TEAM123456"][0].capabilities; });
  EXPECT_EQ(caps, (std::vector<std::string>{"INCREASED_MEMORY_LIMIT"}));

  std::string path = "/services/v1/bundleIds/..%2FA%20B%2F%3Fx%23";
  // Replies are queued under the encoded path, the same form in which the target is recorded.
  w.dev.queue_path(path, FakeResponse{409, {}, "{}"});
  auto conflict = run(app_ids::add_increased_memory_limit(s, team, app));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "Failed to add increased memory entitlement");
  w.dev.queue_path(path, FakeResponse{204, {}, ""});
  EXPECT_TRUE(run(app_ids::add_increased_memory_limit(s, team, app)));
  // Like the empty 204 before it, a 200 with a body that is not JSON counts as success: the status
  // decides, and the body need not parse.
  w.dev.queue_path(path, FakeResponse{200, {}, "not json"});
  auto plain = run(app_ids::add_increased_memory_limit(s, team, app));
  EXPECT_TRUE(plain) << plain.error().chain_text();
}

TEST(ListCache, EachListOnceUntilSomethingChangesIt) {
  DevWorld w;
  auto s = w.session();
  const teams::DeveloperTeam team{std::nullopt, "TEAM123456", std::nullopt, std::nullopt};
  // Counts the requests that reached the fake. A list answered from the cache leaves no record, so
  // differences in this count show whether it was used.
  auto count = [&](const std::string& action) {
    auto all = w.dev.calls();
    return size_t(std::count_if(all.begin(), all.end(), [&](const auto& c) { return c.action == action; }));
  };
  // Without a cache every list goes out.
  ASSERT_TRUE(run(app_ids::list_app_ids(s, team)));
  ASSERT_TRUE(run(app_ids::list_app_ids(s, team)));
  EXPECT_EQ(count("listAppIds"), 2u);

  s.lists = std::make_shared<tandril::dev::developer_session::ListCache>();
  // A refusal is not kept.
  w.dev.queue_action("listAppIds", plist(FakeDeveloperServices::error_reply(5000, "busy")));
  EXPECT_FALSE(run(app_ids::list_app_ids(s, team)));
  // An empty cache after the refusal means the next list has to go out again; otherwise "busy"
  // would be repeated for good.
  EXPECT_EQ(s.lists->size(), 0u);
  // Fills the cache with a teams reply first, to show that it does not answer for listAppIds: the
  // next App ID list still goes out.
  ASSERT_TRUE(run(teams::list_teams(s)));
  size_t before = count("listAppIds");
  auto first = run(app_ids::list_app_ids(s, team));
  ASSERT_TRUE(first);
  EXPECT_EQ(count("listAppIds"), before + 1);
  auto again = run(app_ids::list_app_ids(s, team));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->available_quantity, first->available_quantity);
  EXPECT_EQ(count("listAppIds"), before + 1) << "asked once";
  // Another team's list is another list.
  teams::DeveloperTeam other = team;
  // The same action for a different team must miss the cache. The result is ignored because only
  // the request count matters here.
  other.team_id = "TEAMOTHER0";
  (void)run(app_ids::list_app_ids(s, other));
  EXPECT_EQ(count("listAppIds"), before + 2);

  // The two numbers are the additional requests expected once change has run: 1 means the kept
  // list was dropped, 0 that it was still used.
  struct Case {
    const char* what;
    std::function<void()> change;
    size_t app_id_lists, team_lists;  // asked again afterwards
  } cases[] = {
      {"an App ID added", [&] { ASSERT_TRUE(run(app_ids::add_app_id(s, team, "com.example.cached", "Cached"))); }, 1, 0},
      {"a refused App ID still may have changed it",
       [&] {
         w.dev.queue_action("addAppId", plist(FakeDeveloperServices::error_reply(9401, "taken")));
         EXPECT_FALSE(run(app_ids::add_app_id(s, team, "com.example.cached", "Cached")));
       },
       1, 0},
      {"a capability through the JSON API",
       [&] {
         // This list comes from the cache filled just before, so it adds nothing to the count. It
         // is non-empty because the first case added an App ID, which makes the order of the cases
         // matter.
         auto listed = run(app_ids::list_app_ids(s, team));
         ASSERT_TRUE(listed && !listed->app_ids.empty());
         ASSERT_TRUE(run(app_ids::add_increased_memory_limit(s, team, listed->app_ids[0])));
       },
       1, 0},
      {"an action not known to leave the lists alone",
       [&] {
         (void)run(tandril::dev::developer_session::send_developer_request(
             s, tandril::dev::developer_session::developer_services_url(s, "downloadTeamProvisioningProfile", std::nullopt),
             std::nullopt));
       },
       1, 1},
  };
  for (const Case& c : cases) {
    // Both lists are fetched before the counts are taken, so each case starts from a full cache
    // whatever the previous one dropped.
    ASSERT_TRUE(run(app_ids::list_app_ids(s, team)));
    ASSERT_TRUE(run(teams::list_teams(s)));
    size_t app_id_lists = count("listAppIds"), team_lists = count("listTeams");
    c.change();
    ASSERT_TRUE(run(app_ids::list_app_ids(s, team))) << c.what;
    ASSERT_TRUE(run(teams::list_teams(s))) << c.what;
    // A second list after the change must be served from the cache again: two calls, yet the
    // expected rise is 1 and not 2.
    ASSERT_TRUE(run(app_ids::list_app_ids(s, team))) << c.what;
    EXPECT_EQ(count("listAppIds"), app_id_lists + c.app_id_lists) << c.what;
    EXPECT_EQ(count("listTeams"), team_lists + c.team_lists) << c.what;
  }
  auto listed = run(app_ids::list_app_ids(s, team));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::any_of(listed->app_ids.begin(), listed->app_ids.end(),
                          [](const auto& a) { return a.identifier == "com.example.cached"; }))
      << "the list after a change is Apple's new one";
}

TEST(ListCache, AListReplyThatCrossedAChangeIsNotKept) {
  using namespace std::chrono_literals;
  DevWorld w;
  auto s = w.session();
  s.lists = std::make_shared<tandril::dev::developer_session::ListCache>();
  const teams::DeveloperTeam team{std::nullopt, "TEAM123456", std::nullopt, std::nullopt};

  // The list goes out; Apple answers it, and while that answer is on its way
  // the same session adds an App ID.
  auto gate = w.dev.hold_next("listAppIds");
  // The two requests must overlap, which run cannot do since it blocks until its task ends. They
  // share this context on a thread of its own while the test steps them.
  boost::asio::io_context io;
  // Keeps io.run() from returning before the first coroutine is spawned or between the two.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // The order matters: opening the gate lets a held reply complete, dropping the guard lets
  // io.run() return, and only then can the join end. The joinable check allows a second call.
  auto finish = [&] {
    gate->open();
    work.reset();
    if (runner.joinable()) runner.join();
  };
  // A failed ASSERT returns from the test at once; this destructor still stops the thread then,
  // since destroying a joinable std::thread ends the process.
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finally{finish};

  // Each step's outcome lands in a slot of its own.
  auto into = [](auto task, auto* slot) -> vz::Task<void> { slot->emplace(co_await std::move(task)); };
  // Both slots are written on the runner thread and read here only after the matching future is
  // ready, so the two threads do not touch them at once.
  std::optional<vz::Result<app_ids::ListAppIdsResponse>> crossed;
  std::optional<vz::Result<app_ids::AppId>> added;
  auto listing = boost::asio::co_spawn(io, into(app_ids::list_app_ids(s, team), &crossed), boost::asio::use_future);
  // Fixes the order of events: the add starts only when the list request is already held at the
  // fake. Without this wait the add could come first and nothing would cross.
  ASSERT_TRUE(gate->wait_arrived(60s)) << "the list never reached Apple";
  auto adding = boost::asio::co_spawn(io, into(app_ids::add_app_id(s, team, "com.example.crossed", "Crossed"), &added),
                                      boost::asio::use_future);
  // The time limit turns a stuck coroutine into a failure instead of a hanging test.
  ASSERT_EQ(adding.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(added && *added);
  gate->open();
  ASSERT_EQ(listing.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(crossed);
  ASSERT_TRUE(*crossed) << crossed->error().chain_text();
  EXPECT_TRUE((*crossed)->app_ids.empty()) << "Apple answered before the App ID was added";
  // Joins the runner before the session is used from the test thread again.
  finish();

  auto count = [&] {
    auto all = w.dev.calls();
    return std::count_if(all.begin(), all.end(), [](const auto& c) { return c.action == "listAppIds"; });
  };
  auto listed = run(app_ids::list_app_ids(s, team));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  // One request for the held list and one for this call. Had the crossed reply been kept, the
  // count would be 1 and the new App ID would be absent.
  EXPECT_EQ(count(), 2) << "the crossed reply was not kept";
  ASSERT_EQ(listed->app_ids.size(), 1u);
  EXPECT_EQ(listed->app_ids[0].identifier, "com.example.crossed");
  ASSERT_TRUE(run(app_ids::list_app_ids(s, team)));
  EXPECT_EQ(count(), 2) << "a reply that crossed nothing is kept";

  // Asked to read again, the session asks Apple even with a reply kept.
  s.read_again("listAppIds");
  ASSERT_TRUE(run(app_ids::list_app_ids(s, team)));
  // The third request is the forced one, after the crossed list and the kept one.
  EXPECT_EQ(count(), 3);
}
