// The install job's small steps: deadlines, finding the phone against the
// simulated phones, the package and profile facts and the free Apple ID limits.
#include <gtest/gtest.h>

#include "app/install/install.hpp"
#include "app/phones/devices.hpp"
#include "phones/phones_world.hpp"
#include "support/zip_writer.hpp"
#include "vz/fs.hpp"
#include "vz/plist.hpp"

namespace phones_test {
namespace {

using namespace std::chrono_literals;

// Builds a time from a plain count of seconds, so the tests below can use small made-up clocks and
// simple arithmetic instead of the real time.
vz::UtcTime at(int64_t s) { return vz::UtcTime(std::chrono::seconds(s)); }

// Joins team and app with a dot, so prof("a.one", ...) gets the appId "T.a.one". With no team the
// app text is used unchanged, and the caller must put any prefix in it. The uuid is the app text
// too, so it differs between profiles only when their names differ.
vzl::ProfileSummary prof(std::string app, int64_t created, int64_t expires, std::optional<std::string> team = "T") {
  vzl::ProfileSummary p;
  p.uuid = app;
  p.appId = team ? *team + "." + app : app;
  p.teamId = team;
  p.createdAt = at(created);
  p.expiresAt = at(expires);
  return p;
}

class Deadline : public PhonesWorld {
  // Shrinks the step deadlines so the timeout case ends quickly: 720 s times 0.0001 is 72 ms. The
  // 10 s sleep in the slow task must not shrink with it, or the work would finish in 1 ms and the
  // deadline would never pass.
  double scale() const override { return 0.0001; }
};

TEST_F(Deadline, WorkPastItsDeadlineGivesTheStepSentenceAndWorkInTimeItsResult) {
  auto slow = []() -> vz::Task<vz::Result<int>> {
    co_await vz::sleep_for(10s);
    co_return 1;
  };
  auto r = run(vzl::with_step_deadline(vzl::InstallStep::SignIn, 720s, slow()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Signing in to Apple took too long, so check this computer's internet connection and try again.");
  auto quick = []() -> vz::Task<vz::Result<int>> { co_return 7; };
  // This task returns without waiting, so even the shortened deadline of about 90 ms leaves it
  // room, and its value must come through unchanged.
  auto ok = run(vzl::with_step_deadline(vzl::InstallStep::Copy, 900s, quick()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

TEST(InstallSteps, EveryTimeoutSentenceMapsToItsCode) {
  using S = vzl::InstallStep;
  for (auto [step, code] : std::vector<std::pair<S, const char*>>{{S::FindPhone, "tookTooLong"},
                                                                   {S::Trust, "tookTooLong"},
                                                                   {S::Download, "downloadStalled"},
                                                                   {S::SignIn, "tookTooLong"},
                                                                   {S::Sign, "tookTooLong"},
                                                                   {S::Copy, "tookTooLong"}}) {
    // Goes from step to sentence to failure kind to code. The kind is found from the sentence's
    // text alone, so rewording a timeout sentence without updating that lookup breaks the code
    // reported for it.
    EXPECT_STREQ(vzl::failure_code(vzl::failure_kind_for_message(vzl::step_timeout_sentence(step))), code)
        << vzl::install_step_name(step);
  }
}

class FindPhone : public PhonesWorld {
 protected:
  // The reach hook is installed through a free function and its lambda captures this fixture, so
  // it has to be cleared before the fixture goes away. Otherwise a later test could call into a
  // destroyed object.
  void TearDown() override {
    vzl::set_wifi_reach(nullptr);
    PhonesWorld::TearDown();
  }
  // Adds a saved phone to the shared wireless list. Only an entry with wifiEnabledAt set is one
  // that the find step will search for; the disabled form leaves that field empty.
  void save_wifi(const std::string& udid, bool enabled) {
    state_->wireless_list.with([&](vzl::Wireless& w) {
      vzl::WirelessDevice d;
      d.udid = udid;
      if (enabled) d.wifiEnabledAt = vz::utc_now();
      w.devices.push_back(d);
    });
  }
  std::vector<std::string> searched_;
  void fake_reach() {
    // The list's own quick look finds nothing; only a search reaches the phone.
    vzl::set_wifi_reach([this](vzl::AppState&, std::string udid, bool search) -> vz::Task<vz::Result<vzl::Phone>> {
      if (!search) co_return vzl::user_error("not seen");
      // Only real searches are recorded, so an empty list proves that none took place, even if the
      // quick look ran.
      searched_.push_back(udid);
      vzl::Phone p;
      p.udid = udid;
      p.connection = vzl::kNetwork;
      co_return p;
    });
  }
};

TEST_F(FindPhone, ChoosesByUdidOrTheOnePhoneAndExplainsOtherwise) {
  add_phone({.udid = "00008110-000A"});
  auto one = run(vzl::find_phone_step(*state_, std::nullopt));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->udid, "00008110-000A");
  auto exact = run(vzl::find_phone_step(*state_, std::string("00008110-000A")));
  ASSERT_TRUE(exact);
  // Identifiers are compared with case: the same one with a lower-case "a" counts as a phone that
  // is not connected.
  auto other_case = run(vzl::find_phone_step(*state_, std::string("00008110-000a")));
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().message(), "That iPhone is not connected, so plug it in with a cable and try again.");

  // A phone listed over the network counts like a cabled one, so with no target the choice is now
  // ambiguous and the step refuses to guess. Naming the phone settles it.
  add_phone({.udid = "00008110-000B", .connection = "Network"});
  auto two = run(vzl::find_phone_step(*state_, std::nullopt));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "More than one iPhone is connected, so unplug the ones you do not want to use.");
  auto by_net = run(vzl::find_phone_step(*state_, std::string("00008110-000B")));
  ASSERT_TRUE(by_net);
  // The simulated phone reports "Network", but the result carries the lower-case form.
  EXPECT_EQ(by_net->connection, "network");
}

TEST_F(FindPhone, SavedWifiPhonesAreSearchedOnlyWhenTheyDecide) {
  fake_reach();
  save_wifi("W1", true);
  save_wifi("W2", false);
  // No target, nothing listed, exactly one saved Wi-Fi phone: searched.
  auto found = run(vzl::find_phone_step(*state_, std::nullopt));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->udid, "W1");
  // A target that is a saved Wi-Fi phone: searched.
  auto target = run(vzl::find_phone_step(*state_, std::string("W1")));
  ASSERT_TRUE(target);
  // One without wifiEnabledAt is not.
  auto not_saved = run(vzl::find_phone_step(*state_, std::string("W2")));
  // The fake would have answered for any identifier it was asked to search, so a failure here
  // shows that W2 was never searched for.
  ASSERT_FALSE(not_saved);
  // Two saved phones and no target: no search.
  save_wifi("W3", true);
  // The two successful lookups above left entries here, so they are dropped before checking that
  // the next call adds none.
  searched_.clear();
  auto none = run(vzl::find_phone_step(*state_, std::nullopt));
  ASSERT_FALSE(none);
  // Two saved phones that are out of sight give the "No iPhone" sentence, not the "More than one"
  // sentence, which is for phones actually listed.
  EXPECT_EQ(none.error().message(),
            "No iPhone is connected, so plug your iPhone into this computer with a cable and unlock it.");
  EXPECT_TRUE(searched_.empty());
}

TEST(InstallFacts, VersionComparison) {
  EXPECT_EQ(vzl::version_parts("16.4.1"), (std::vector<uint32_t>{16, 4, 1}));
  // An empty part after a trailing dot still counts, as zero.
  EXPECT_EQ(vzl::version_parts("16."), (std::vector<uint32_t>{16, 0}));
  EXPECT_EQ(vzl::version_parts("x.2"), (std::vector<uint32_t>{0, 2}));
  // Spaces and a plus sign are accepted, while a negative part becomes 0, and so does 4294967296,
  // which is one more than 32 bits can hold.
  EXPECT_EQ(vzl::version_parts(" +3 .-1.4294967296"), (std::vector<uint32_t>{3, 0, 0}));
  struct Case {
    const char* phone;
    const char* min;
    bool below;
  } cases[] = {{"16.7", "17.0", true}, {"17.0.1", "17", false}, {"17", "17.0", false},
               {"18.a", "18.1", true}, {"", "99", false},        {"16", "  ", false}};
  // Missing parts compare as zero, so 17 equals 17.0, and "18.a" reads as 18.0, which is below
  // 18.1. An empty phone version is not simply read as 0, since that would be below 99; an unknown
  // version never counts as too old.
  for (const auto& c : cases) EXPECT_EQ(vzl::version_is_below(c.phone, c.min), c.below) << c.phone << " " << c.min;
}

TEST(InstallFacts, MinimumOsVersionComesFromTheMainInfoPlistOnly) {
  TestDir dir;
  vz::PlistDict d;
  d.set("MinimumOSVersion", vz::Plist(std::string("15.2")));
  auto write = [&](const char* name, std::vector<vz_test::ZipEntry> entries) {
    auto path = dir / name;
    vz_test::ZipWriter w(path);
    for (auto& e : entries) w.add(e);
    w.close();
    return path;
  };
  // The plug-in's plist comes first in the archive and is junk, so the reader must skip nested
  // bundles and match only the Info.plist directly inside the app folder.
  auto xml = write("x.ipa", {{"Payload/A.app/PlugIns/B.appex/Info.plist", "junk"},
                             {"Payload/A.app/Info.plist", vz::plist_to_xml(vz::Plist(d)).value()}});
  // A folder named just ".app" still matches, and the plist may be binary as well as XML.
  auto bin = write("b.ipa", {{"Payload/.app/Info.plist", vz::plist_to_binary(vz::Plist(d))}});
  EXPECT_EQ(vzl::read_minimum_os_version(xml), "15.2");
  EXPECT_EQ(vzl::read_minimum_os_version(bin), "15.2");
  vz::PlistDict n;
  n.set("MinimumOSVersion", vz::Plist(int64_t{15}));
  auto number = write("n.ipa", {{"Payload/A.app/Info.plist", vz::plist_to_xml(vz::Plist(n)).value()}});
  // The value must be a string; an integer 15 is treated as absent, not converted.
  EXPECT_EQ(vzl::read_minimum_os_version(number), std::nullopt);
  // The first match is damaged: a later one is not tried.
  auto damaged = write("d.ipa", {{"Payload/A.app/Info.plist", "not a plist"},
                                 {"Payload/B.app/Info.plist", vz::plist_to_xml(vz::Plist(d)).value()}});
  EXPECT_EQ(vzl::read_minimum_os_version(damaged), std::nullopt);
  EXPECT_EQ(vzl::read_minimum_os_version(dir / "missing.ipa"), std::nullopt);
}

TEST(InstallFacts, ProfileExpiry) {
  TestDir dir;
  auto app = dir / "A.app";
  std::filesystem::create_directories(app);
  EXPECT_EQ(vzl::profile_expires_at(app), std::nullopt);
  // Puts junk on both sides of the plist, because a provisioning profile wraps its plist in
  // signature data and the reader has to find the XML inside it.
  auto body = [](const std::string& v) {
    return "junk<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + v + "</dict></plist>junk";
  };
  ASSERT_TRUE(vz::write_file_atomic(app / "embedded.mobileprovision",
                                    body("<key>ExpirationDate</key><date>2027-01-02T03:04:05Z</date>")));
  EXPECT_EQ(vzl::profile_expires_at(app), vz::parse_rfc3339("2027-01-02T03:04:05Z"));
  ASSERT_TRUE(vz::write_file_atomic(app / "embedded.mobileprovision",
                                    body("<key>ExpirationDate</key><string>2027-01-02T03:04:05Z</string>")));
  // The text is the same valid time, but stored as a string and not as a date, so it is not
  // accepted.
  EXPECT_EQ(vzl::profile_expires_at(app), std::nullopt);
}

TEST(InstallLimits, ThreeFreeAppsPerPhone) {
  const int64_t now = 1'000'000;
  const int64_t week = 7 * 86400;
  std::vector<vzl::ProfileSummary> three = {prof("a.one", now - 100, now - 100 + week),
                                            prof("a.two", now - 100, now - 100 + week),
                                            prof("a.three", now - 100, now - 100 + week)};
  // Three other live apps with seven-day profiles fill the phone, so a fourth is refused.
  EXPECT_TRUE(vzl::free_app_limit_reached(three, "a.mine", at(now)));
  auto with_mine = three;
  with_mine.push_back(prof("a.mine", now - 100, now - 100 + week));
  // The app being installed already has a live profile here, so reinstalling it takes no new slot.
  EXPECT_FALSE(vzl::free_app_limit_reached(with_mine, "a.mine", at(now)));
  // Expired a second ago: neither counts nor holds a slot.
  auto expired = three;
  expired[2] = prof("a.three", now - week - 1, now - 1);
  EXPECT_FALSE(vzl::free_app_limit_reached(expired, "a.mine", at(now)));
  expired.push_back(prof("a.mine", now - week - 1, now - 1));
  expired.push_back(prof("a.four", now - 100, now - 100 + week));
  // The live others are a.one, a.two and a.four, which makes three. The app's own profile has
  // expired and no longer reserves a place, so the limit applies again.
  EXPECT_TRUE(vzl::free_app_limit_reached(expired, "a.mine", at(now)));
  // A paid profile (30 days) does not count.
  auto paid = three;
  paid[0] = prof("a.one", now - 100, now - 100 + 30 * 86400);
  // The 30-day profile drops out of the count, leaving two free apps and room for one more.
  EXPECT_FALSE(vzl::free_app_limit_reached(paid, "a.mine", at(now)));
}

TEST(InstallLimits, AppIdQuotaAndSentences) {
  tandril::dev::ListAppIdsResponse r;
  r.available_quantity = 2;
  r.max_quantity = 10;
  tandril::dev::AppId a, b, c;
  a.identifier = "x.a";
  a.expiration_date = at(500);  // equal to now: not counted
  b.identifier = "x.b";
  b.expiration_date = *vz::parse_rfc3339("2027-03-05T10:00:00Z");
  c.identifier = "x.c";
  c.expiration_date = *vz::parse_rfc3339("2027-04-05T10:00:00Z");
  r.app_ids = {a, b, c};
  auto q = vzl::next_app_id_free_at(r, at(500));
  EXPECT_EQ(q.app_id_identifiers, (std::vector<std::string>{"x.a", "x.b", "x.c"}));
  // Picks the earliest expiry that is strictly after now: a is skipped, and b on 5 March comes
  // before c on 5 April. All three identifiers are still listed above, including the one that has
  // run out.
  EXPECT_EQ(q.next_app_id_at, b.expiration_date);

  EXPECT_EQ(q.app_ids_left, 2);
  EXPECT_EQ(q.app_ids_max, 10);
  // Only x.a is already registered, so x.d, x.e and x.f would each need a new one.
  EXPECT_EQ(vzl::count_missing_app_ids(q.app_id_identifiers, {"x.a", "x.d", "x.e", "x.f"}), 3u);
  EXPECT_EQ(vzl::app_id_limit_message(q.next_app_id_at),
            "A free Apple ID can register only 10 new apps a week and this one has used them up, so try again on Mar 5.");
  EXPECT_EQ(vzl::app_id_limit_message(std::nullopt),
            "A free Apple ID can register only 10 new apps a week and this one has used them up, so try again in a "
            "few days.");
  // The sentence must map to its code even with a date in it, so the lookup cannot depend on the
  // sentence's changing end.
  EXPECT_STREQ(vzl::failure_code(vzl::failure_kind_for_message(vzl::app_id_limit_message(q.next_app_id_at))),
               "freeAppIdLimit");
}

TEST(InstallLimits, ProfileLifeAndBundleId) {
  auto p = prof("one.velto.ios", 0, 156 * 3600);
  // The life is measured from creation to expiry, not from today. 156 hours is 6.5 days and gives
  // 7, and 180 hours is 7.5 days and gives 8, so part days are not simply cut off.
  EXPECT_EQ(vzl::days_left(p), 7);
  EXPECT_EQ(vzl::days_left(prof("a", 0, 167 * 3600)), 7);
  EXPECT_EQ(vzl::days_left(prof("a", 0, 180 * 3600)), 8);
  EXPECT_EQ(vzl::bundle_id_from_app_identifier(p), "one.velto.ios");
  auto no_team = prof("TEAM.a.b", 0, 1, std::nullopt);
  // With no team recorded, everything up to the first dot is taken as the prefix.
  EXPECT_EQ(vzl::bundle_id_from_app_identifier(no_team), "a.b");
  auto other_team = p;
  other_team.teamId = "OTHER";
  // The appId still starts with "T." while the team says otherwise, so no bundle id is returned
  // instead of a wrongly cut one.
  EXPECT_EQ(vzl::bundle_id_from_app_identifier(other_team), std::nullopt);
}

TEST(InstallLimits, TeamKindFromAppleAndTheEvidence) {
  using K = vzl::TeamKind;
  struct Case {
    const char* name;
    std::optional<K> listed;
    std::optional<int64_t> max;
    std::optional<int64_t> days;
    std::optional<K> want;
    bool warns;
  };
  // A quota of 10 points to free and 11 or 100 to paid; a life of 7 days points to free and 8 or
  // more to paid. Apple's own answer is overruled only when both signs are known and agree against
  // it. With no usable answer from Apple, one sign is enough, but two that disagree give no
  // result.
  const Case cases[] = {
      {"Apple free, both say paid", K::Free, 100, 365, K::Paid, true},
      {"Apple free, evidence split", K::Free, 100, 7, K::Free, false},
      {"Apple paid, both say free", K::Paid, 10, 7, K::Free, true},
      {"Apple paid, only the quota", K::Paid, 10, std::nullopt, K::Paid, false},
      {"Apple unsure counts as none", K::Unknown, 10, std::nullopt, K::Free, false},
      {"none, quota and profile disagree", std::nullopt, 10, 8, std::nullopt, false},
      {"none, quota of 11", std::nullopt, 11, std::nullopt, K::Paid, false},
      {"none, profile of exactly 7 days", std::nullopt, std::nullopt, 7, K::Free, false},
      {"none, nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps a warning from an earlier row from being counted in this
    // one.
    vz::log::ScopedCapture logs;
    EXPECT_EQ(vzl::resolve_team_kind(c.listed, c.max, c.days), c.want) << c.name;
    bool warned = false;
    for (const auto& e : logs.events())
      warned = warned || (e.target == "velto_zozevadir_lib::account" && e.message.starts_with("Apple listed the team as"));
    // The warning belongs to overruling a definite answer. The Unknown row ends as Free without
    // one, since nothing Apple said was contradicted.
    EXPECT_EQ(warned, c.warns) << c.name;
  }
  vz::log::ScopedCapture logs;
  (void)vzl::resolve_team_kind(K::Free, 100, 365);
  EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "velto_zozevadir_lib::account",
                            "Apple listed the team as Free, but its quota and profile say Paid"));
}

}  // namespace
}  // namespace phones_test
