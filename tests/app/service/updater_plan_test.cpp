// The updater's pure parts: reading the service's records, the keys, the
// plan of one cycle, the back-off table and the texts.
#include <gtest/gtest.h>

#include <fstream>

#include "app/service/updater.hpp"
#include "test_dir.hpp"

namespace vzl = velto_zozevadir_lib;
using namespace std::chrono_literals;

namespace {

vz::UtcTime at(const char* text) { return *vz::parse_rfc3339(text); }

TEST(UpdateRecords, EmptyObjectsAndDefaults) {
  auto u = vzl::parse_updates(" {}\n");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_FALSE(u->pollSeconds);
  EXPECT_TRUE(u->installs.empty());
  EXPECT_TRUE(u->requests.empty());
  auto a = vzl::parse_account_apps("{}");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->apps.empty());

  u = vzl::parse_updates(R"({"pollSeconds":null,"future":[1,{"x":null}],
    "installs":[{"appId":"a1","udid":"U1","bundleId":"one.b","expiresAt":"2026-12-20T10:00:00+02:00","next":1}],
    "requests":[{"appId":"a2","udid":"U2","bundleId":"one.c"}]})");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_FALSE(u->pollSeconds);
  ASSERT_EQ(u->installs.size(), 1u);
  const auto& i = u->installs[0];
  EXPECT_EQ(i.appName, "");
  EXPECT_FALSE(i.updateAvailable);
  EXPECT_FALSE(i.buildId);
  EXPECT_FALSE(i.latestBuildId);
  EXPECT_EQ(i.expiresAt, at("2026-12-20T08:00:00Z"));
  ASSERT_EQ(u->requests.size(), 1u);
  EXPECT_EQ(u->requests[0].requestedAt, "");
  EXPECT_EQ(u->requests[0].appName, "");

  a = vzl::parse_account_apps(R"({"apps":[{"id":"a","name":"A","bundleId":"one.a"},
    {"id":"b","name":"B","bundleId":"one.b","built":false,"updatedAt":"yesterday"}]})");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->apps.size(), 2u);
  EXPECT_TRUE(a->apps[0].built);
  EXPECT_FALSE(a->apps[0].updatedAt);
  EXPECT_FALSE(a->apps[1].built);
  EXPECT_EQ(a->apps[1].updatedAt, "yesterday");

  u = vzl::parse_updates(R"({"pollSeconds":45,"installs":[{"appId":"a","udid":"U","bundleId":"b",
    "buildId":"b1","latestBuildId":null,"expiresAt":"2026-12-20T08:00:00Z","updateAvailable":true,"appName":"N"}]})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pollSeconds, 45u);
  EXPECT_EQ(u->installs[0].buildId, "b1");
  EXPECT_FALSE(u->installs[0].latestBuildId);
  EXPECT_TRUE(u->installs[0].updateAvailable);
}

TEST(UpdateRecords, UnreadableAnswers) {
  const char* updates[] = {
      R"({"pollSeconds":-1})",
      R"({"pollSeconds":1.5})",
      R"({"pollSeconds":30.0})",
      R"({"pollSeconds":"30"})",
      R"({"installs":null})",
      R"({"requests":{}})",
      R"({"installs":[{"appId":"a","udid":"U","bundleId":"b","udid":"V"}]})",
      R"({"installs":[{"appId":"a","udid":"U"}]})",
      R"({"installs":[{"appId":"a","udid":"U","bundleId":"b","appName":null}]})",
      R"({"installs":[{"appId":"a","udid":"U","bundleId":"b","updateAvailable":null}]})",
      R"({"installs":[{"appId":"a","udid":"U","bundleId":"b","expiresAt":"2026-12-20T08:00:00"}]})",
      R"({"installs":[{"appId":"a","udid":"U","bundleId":"b"},{"appId":1,"udid":"U","bundleId":"b"}]})",
      R"({"requests":[{"appId":"a","udid":"U","bundleId":"b","requestedAt":null}]})",
      R"({"requests":[{"appId":"a","bundleId":"b"}]})",
      R"({"requests":[["a","N","U","b",""]]})",
      R"({"pollSeconds":30,"pollSeconds":40})",
      R"({} {})",
      R"({}x)",
      R"([])",
      "",
  };
  for (const char* body : updates) EXPECT_FALSE(vzl::parse_updates(body)) << body;
  auto dup = vzl::parse_updates(R"({"installs":[{"appId":"a","udid":"U","bundleId":"b","udid":"V"}]})");
  EXPECT_NE(dup.error().message().find("duplicate field"), std::string::npos);
  auto missing = vzl::parse_updates(R"({"installs":[{"appId":"a","udid":"U"}]})");
  EXPECT_NE(missing.error().message().find("missing field `bundleId`"), std::string::npos);

  const char* apps[] = {R"({"apps":null})", R"({"apps":[{"id":"a","name":"A"}]})",
                        R"({"apps":[{"id":"a","name":"A","bundleId":"b","built":null}]})",
                        R"({"apps":[{"id":"a","name":"A","bundleId":"b","updatedAt":3}]})"};
  for (const char* body : apps) EXPECT_FALSE(vzl::parse_account_apps(body)) << body;
}

TEST(UpdaterWait, BackOffTable) {
  struct Row {
    std::optional<uint64_t> poll;
    std::vector<int> waits;  // failure counts 0 .. 5
  };
  const Row rows[] = {
      {std::nullopt, {60, 120, 240, 480, 900, 900}}, {0, {30, 60, 120, 240, 480, 900}},
      {30, {30, 60, 120, 240, 480, 900}},            {45, {45, 90, 180, 360, 720, 900}},
      {600, {600, 900, 900, 900, 900, 900}},         {1200, {1200, 1200, 1200, 1200, 1200, 1200}},
      {5000, {3600, 3600, 3600, 3600, 3600, 3600}},
  };
  for (const auto& row : rows)
    for (uint32_t n = 0; n < row.waits.size(); ++n)
      EXPECT_EQ(vzl::updater_wait(row.poll, n).count(), row.waits[n]) << row.poll.value_or(999) << " n=" << n;
  EXPECT_EQ(vzl::updater_wait(std::nullopt, 4000000000u).count(), 900);
  EXPECT_EQ(vzl::updater_wait(uint64_t{1} << 63, 3).count(), 3600);
}

TEST(UpdaterTexts, RenewalProblemAndDone) {
  EXPECT_EQ(vzl::renewal_problem_text("  Mia's App ", "Because."), "Zozevadir couldn't renew Mia's App. Because.");
  EXPECT_EQ(vzl::renewal_problem_text(" \t ", "R."), "Zozevadir couldn't renew your app. R.");
  EXPECT_EQ(vzl::unlinked_problem(),
            "Zozevadir isn't linked to your Velto account anymore, so open your app on velto.app to link it again.");

  auto now = at("2026-12-16T12:00:00Z");
  // A free team's profile lasts a week; a paid team's about a year.
  EXPECT_EQ(vzl::renewal_done_text("App", now + 604800s - 5s, now), "Renewed App on your iPhone for another 7 days");
  EXPECT_EQ(vzl::renewal_done_text("App", now + 365 * 86400s, now), "Renewed App on your iPhone for another 365 days");
  EXPECT_EQ(vzl::renewal_done_text("App", now + 20h, now), "Renewed App on your iPhone for another day");
  EXPECT_EQ(vzl::renewal_done_text("App", std::nullopt, now), "Renewed App on your iPhone");
  EXPECT_EQ(vzl::renewal_done_text("App", now - 1s, now), "Renewed App on your iPhone");
}

TEST(UpdaterKeys, KeysAndSeen) {
  vzl::RemoteRequest r{"app", "Name", "U1", "one.b", "2026-12-16T10:00:00Z"};
  EXPECT_EQ(vzl::request_key_text(r), "request:app:U1:2026-12-16T10:00:00Z");
  vzl::RemoteInstall i;
  i.appId = "app";
  i.udid = "U1";
  EXPECT_EQ(vzl::update_key(i), "update:app:U1:-");
  i.latestBuildId = "b7";
  EXPECT_EQ(vzl::update_key(i), "update:app:U1:b7");
  EXPECT_EQ(vzl::refresh_key("one.b", "U1"), "refresh:one.b:U1");

  auto now = at("2026-12-16T12:00:00Z");
  vzl::SeenKeys seen{{vzl::request_key_text(r), now - 1799s}};
  EXPECT_FALSE(vzl::request_key(seen, now, r));
  seen[vzl::request_key_text(r)] = now - 1800s;
  EXPECT_TRUE(vzl::request_key(seen, now, r));
}

class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    ipa = dir.path / "one.b.ipa";
    std::ofstream(ipa) << "ipa";
  }
  vzl::InstallView view(std::string bundle, std::string udid, vz::UtcTime expires, bool ipa_exists = true) {
    return vzl::InstallView{bundle, udid, "View " + bundle, expires, ipa_exists};
  }
  vzl::RemoteInstall install(std::string bundle, std::string udid, bool update = true) {
    vzl::RemoteInstall i;
    i.appId = "id-" + bundle;
    i.appName = "Remote " + bundle;
    i.bundleId = bundle;
    i.udid = udid;
    i.updateAvailable = update;
    i.latestBuildId = "b2";
    return i;
  }
  static std::vector<std::string> kinds(const std::vector<vzl::UpdaterAction>& plan) {
    std::vector<std::string> out;
    for (const auto& a : plan)
      out.push_back((a.kind == vzl::UpdaterAction::Update    ? "update "
                     : a.kind == vzl::UpdaterAction::Refresh ? "refresh "
                                                             : "request ") +
                    a.bundleId + "@" + a.udid);
    return out;
  }

  TestDir dir;
  std::filesystem::path ipa;
  vz::UtcTime now = at("2026-12-16T12:00:00Z");
};

TEST_F(Plan, OrderPrecedenceAndFilters) {
  std::vector<vzl::InstallView> views = {
      view("one.due", "U1", now + 172800s),        // due exactly at the edge
      view("one.late", "U1", now + 172801s),       // not yet due
      view("one.upd", "U1", now + 3600s),          // due, but updated instead
      view("one.req", "U1", now - 10s),            // past, but requested instead
      view("one.noipa", "U1", now, false),         // due, saved package gone
      view("one.away", "U9", now),                 // phone not listed
  };
  std::vector<vzl::RemoteInstall> installs = {
      install("one.upd", "U1"), install("one.req", "U1"), install("one.none", "U1"),  // no record here
      install("one.late", "U1", false),
  };
  std::vector<vzl::RemoteRequest> requests = {{"id-req", "Req", "U1", "one.req", "t1"},
                                              {"id-far", "Far", "U7", "one.far", "t1"}};
  auto plan = vzl::plan_updater_actions({"U1"}, views, installs, requests, {}, now, true, true);
  EXPECT_EQ(kinds(plan), (std::vector<std::string>{"request one.req@U1", "update one.upd@U1", "refresh one.due@U1"}));
  EXPECT_EQ(plan[0].key, "request:id-req:U1:t1");
  EXPECT_EQ(plan[1].key, "update:id-one.upd:U1:b2");
  EXPECT_EQ(plan[1].appName, "Remote one.upd");
  EXPECT_EQ(plan[2].key, "refresh:one.due:U1");
  EXPECT_EQ(plan[2].appName, "View one.due");

  // Auto-update off: only the request stays. No Apple ID: nothing.
  EXPECT_EQ(kinds(vzl::plan_updater_actions({"U1"}, views, installs, requests, {}, now, false, true)),
            (std::vector<std::string>{"request one.req@U1"}));
  EXPECT_TRUE(vzl::plan_updater_actions({"U1"}, views, installs, requests, {}, now, true, false).empty());
}

TEST_F(Plan, SeenKeysAndNewBuilds) {
  std::vector<vzl::InstallView> views = {view("one.b", "U1", now + 3600s), view("one.c", "U1", now)};
  auto upd = install("one.b", "U1");
  upd.appName = "  ";
  vzl::SeenKeys seen{{"update:id-one.b:U1:b2", now - 60s}, {"refresh:one.c:U1", now - 1799s}};
  // The seen update is held back, so the renewal of the same app goes ahead.
  auto plan = vzl::plan_updater_actions({"U1"}, views, {upd}, {}, seen, now, true, true);
  EXPECT_EQ(kinds(plan), (std::vector<std::string>{"refresh one.b@U1"}));
  // A new build is a new key: planned at once, named after the record.
  upd.latestBuildId = "b3";
  plan = vzl::plan_updater_actions({"U1"}, views, {upd}, {}, seen, now, true, true);
  EXPECT_EQ(kinds(plan), (std::vector<std::string>{"update one.b@U1"}));
  EXPECT_EQ(plan[0].appName, "View one.b");
  // 1,800 s later the renewal of one.c is due again.
  plan = vzl::plan_updater_actions({"U1"}, views, {}, {}, seen, now + 1s, true, true);
  EXPECT_EQ(kinds(plan), (std::vector<std::string>{"refresh one.b@U1", "refresh one.c@U1"}));
}

TEST_F(Plan, InstallViewsLeaveOutAbsentRecordsAndCheckThePackage) {
  vzl::InstallRecord present;
  present.bundleId = "one.b";
  present.udid = "U1";
  present.appName = "B";
  present.expiresAt = now;
  present.ipaPath = ipa.string();
  auto gone = present;
  gone.bundleId = "one.gone";
  gone.ipaPath = (dir.path / "missing.ipa").string();
  auto folder = present;
  folder.bundleId = "one.folder";
  folder.ipaPath = dir.path.string();
  auto link = present;
  link.bundleId = "one.link";
  link.ipaPath = (dir.path / "link.ipa").string();
  std::filesystem::create_symlink(ipa, link.ipaPath);
  auto absent = present;
  absent.bundleId = "one.absent";
  absent.absentAt = now;
  auto views = vzl::install_views({present, gone, folder, link, absent});
  ASSERT_EQ(views.size(), 4u);
  EXPECT_TRUE(views[0].ipaExists);
  EXPECT_FALSE(views[1].ipaExists);
  EXPECT_FALSE(views[2].ipaExists);
  EXPECT_TRUE(views[3].ipaExists);
  EXPECT_EQ(views[0].appName, "B");
}

TEST(DeviceBuild, PathSegmentAndFailureSentences) {
  EXPECT_EQ(vzl::percent_encode_segment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(vzl::percent_encode_segment(""), "");
  EXPECT_EQ(vzl::percent_encode_segment("Az09-._~é"), "Az09-._~%C3%A9");
  EXPECT_EQ(vzl::device_build_failure(vzl::service_error(vzl::ServiceError::Unavailable)),
            "Velto's Mac can't build right now, so please try again in a few minutes.");
  EXPECT_EQ(vzl::device_build_failure(vzl::service_error(vzl::ServiceError::Refused, 422)),
            "Your app didn't build for iPhone, so send a message in chat to fix it first.");
  for (auto e : {vzl::service_error(vzl::ServiceError::Refused, 404), vzl::service_error(vzl::ServiceError::Unlinked)})
    EXPECT_EQ(vzl::device_build_failure(e),
              "Velto couldn't make the iPhone version of this app, so try again in a minute.");
}

}  // namespace
