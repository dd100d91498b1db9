// The app views of the snapshot: the phone's apps joined with the doctor's
// reading, the free-app count and the install records view.
#include <gtest/gtest.h>

#include <fstream>

#include "app/app_views.hpp"
#include "app/phone.hpp"
#include "test_dir.hpp"

namespace vzl = velto_zozevadir_lib;
using vz::Json;

namespace {

// The text must be valid RFC 3339, because the parse result is dereferenced without a check.
vz::UtcTime at(const char* text) { return *vz::parse_rfc3339(text); }
// Handed to the views as the current time, so the results don't depend on the real clock. It falls
// at noon, so an expiry at midnight on the 10th has already passed.
const vz::UtcTime kNow = at("2026-03-10T12:00:00Z");

// An empty bundle_id means the app was signed under its own id, so both id fields get signed_id.
// The default expiry is four and a half days after kNow.
vzl::InstallRecord record(std::string udid, std::string signed_id, std::string bundle_id = "",
                          const char* expires = "2026-03-15T00:00:00Z") {
  vzl::InstallRecord r;
  // Must run before the next line, which moves signed_id away; appName is then built from the id
  // chosen here.
  r.bundleId = bundle_id.empty() ? signed_id : bundle_id;
  r.signedBundleId = std::move(signed_id);
  r.appName = "App " + r.bundleId;
  r.udid = std::move(udid);
  r.deviceName = "Phone";
  r.installedAt = at("2026-03-08T00:00:00Z");
  r.expiresAt = at(expires);
  return r;
}

// A null created or expires leaves that date unset, which is how the tests describe a profile with
// no creation or expiry date.
vzl::ProfileSummary profile(std::string app_id, std::optional<std::string> team, const char* created,
                            const char* expires) {
  vzl::ProfileSummary p;
  // Copied before app_id is moved on the next line. Two profiles made for one app id therefore
  // share their uuid too.
  p.uuid = app_id;
  p.appId = std::move(app_id);
  p.teamId = std::move(team);
  if (created) p.createdAt = at(created);
  if (expires) p.expiresAt = at(expires);
  return p;
}

// Both views write into the same object, so one expected text per case covers the app list, the
// free-app count and the free storage.
Json view_json(const vzl::PhoneAppsView& v) {
  Json j = Json::object();
  vzl::apps_view(j, v);
  vzl::free_apps_view(j, v);
  return j;
}

// Upper case with a dash; the tests also write this phone in lower case without the dash to check
// that both spellings match.
constexpr const char* kUdid = "00008030-001A2B3C4D5E802E";

}  // namespace

// With a team given, the identifier must start with that team and a dot, so "TEAM123one.velto.app"
// gives nothing. Without one, everything up to the first dot is dropped. "X." yields an empty id,
// which is distinct from the no-id result of "nodot".
TEST(AppViews, BundleIdFromAppIdentifier) {
  struct Case {
    const char* id;
    std::optional<std::string> team;
    std::optional<std::string> want;
  } cases[] = {
      {"TEAM123.one.velto.app", "TEAM123", "one.velto.app"},
      {"OTHER.one.velto.app", "TEAM123", std::nullopt},
      {"TEAM123one.velto.app", "TEAM123", std::nullopt},
      {"TEAM123.one.velto.app", std::nullopt, "one.velto.app"},
      {"nodot", std::nullopt, std::nullopt},
      {"X.", std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vzl::bundle_id_from_app_identifier(c.id, c.team), c.want) << c.id;
}

TEST(AppViews, IdentifierAndRemovedLists) {
  std::vector<vzl::InstallRecord> records = {
      record("00008030001a2b3c4d5e802e", "one.velto.a.T1"),  // same phone, other spelling
      record(kUdid, "one.velto.a.T1"),                       // duplicate kept
      record("OTHER", "one.velto.other"),
      record("", "one.velto.empty"),  // an empty udid matches no phone
  };
  vzl::PhoneReading reading;
  reading.profiles = {
      profile("T1.one.velto.a.T1", "T1", nullptr, nullptr),     // already listed
      profile("T1.one.velto.b.T1", "T1", nullptr, nullptr),     // added
      profile("T1.com.example.c", "T1", nullptr, nullptr),      // not the service's
      profile("T2.one.velto.d", "T1", nullptr, nullptr),        // other team: no id
      profile("T3.one.veltox.e", std::nullopt, nullptr, nullptr),  // not "one.velto."
  };
  // Record ids come first, in record order and with duplicates kept. Profile ids follow if they
  // start with "one.velto." and are not listed yet, so of the five profiles only b.T1 is added.
  auto ids = vzl::velto_records_for(records, kUdid, reading.profiles);
  EXPECT_EQ(ids, (std::vector<std::string>{"one.velto.a.T1", "one.velto.a.T1", "one.velto.b.T1"}));

  // Both ids are reported as not on the phone, so the next two checks differ only in whether b.T1
  // was seen before.
  reading.on_phone = {{"one.velto.a.T1", false}, {"one.velto.b.T1", false}};
  // a.T1 has a record on this phone; b.T1 is missing but was never seen.
  EXPECT_EQ(vzl::velto_installs_for(records, kUdid, reading),
            (std::vector<std::string>{"one.velto.a.T1", "one.velto.a.T1"}));
  // Having been seen once is enough for an id known only from a profile to be listed, even though
  // on_phone still says false.
  reading.seen_apps = {"one.velto.b.T1"};
  EXPECT_EQ(vzl::velto_installs_for(records, kUdid, reading).back(), "one.velto.b.T1");

  // 25 distinct ids for one phone show that the list is capped at 20.
  std::vector<vzl::InstallRecord> many;
  for (int i = 0; i < 25; ++i) many.push_back(record(kUdid, "one.velto.n" + std::to_string(i)));
  EXPECT_EQ(vzl::velto_records_for(many, kUdid, {}).size(), 20u);
}

TEST(AppViews, PhoneAppsView) {
  std::vector<vzl::InstallRecord> records = {
      record(kUdid, "one.velto.app.T1", "one.velto.app", "2026-03-14T00:00:00Z"),
      record(kUdid, "one.velto.gone.T1", "one.velto.gone", "2026-03-20T00:00:00Z"),
  };
  // Together with the two records this gives five rows: app and gone from the records, then old,
  // noexp and long from profiles alone. Only app counts as free: its later profile runs exactly 7
  // days, from the 9th to the 16th, and that expiry also replaces the 14th from its record.
  vzl::PhoneReading full;
  full.free_storage_mib = 2048;
  full.profiles = {
      // Two profiles of app: the later expiry wins.
      profile("T1.one.velto.app.T1", "T1", "2026-03-08T00:00:00Z", "2026-03-12T00:00:00Z"),
      profile("T1.one.velto.app.T1", "T1", "2026-03-09T00:00:00Z", "2026-03-16T00:00:00Z"),
      // A profile-only app with the team ending, expired.
      profile("T1.one.velto.old.T1", "T1", "2026-03-01T00:00:00Z", "2026-03-08T00:00:00Z"),
      // A profile-only app with no expiry: valid, not counted as free.
      profile("T1.one.velto.noexp", "T1", "2026-03-01T00:00:00Z", nullptr),
      // Valid for 7 days and 2 hours: a paid-style profile, not counted.
      profile("T1.one.velto.long", "T1", "2026-03-09T00:00:00Z", "2026-03-16T02:00:00Z"),
  };
  full.apps = {{"one.velto.app.T1", "42", "App"}};
  // The answer decides installed and removed: gone is false here, so it shows as removed. Ids
  // without an entry get a null installed and are not called removed.
  full.on_phone = {{"one.velto.app.T1", true}, {"one.velto.gone.T1", false}};
  // The half second checks that fractions survive; it is written out as ".500Z".
  full.last_crash = {{"one.velto.app.T1", at("2026-03-09T08:00:00.5Z")}};

  vzl::PhoneReading marked;
  // The time marks the profiles as read although none were found. That turns freeApps from null,
  // meaning unknown, into a count of 0.
  marked.checked_at = std::chrono::steady_clock::now();

  // A null want means the case is checked by its free count and number of rows instead of by full
  // JSON.
  struct Case {
    const char* name;
    std::optional<vzl::PhoneReading> reading;
    vzl::TeamKind team;
    const char* want;
  } cases[] = {
      {"never read", std::nullopt, vzl::TeamKind::Free, R"({"apps":null,"freeApps":null,"freeStorageMb":null})"},
      {"read, no profiles, no marker", vzl::PhoneReading{}, vzl::TeamKind::Free,
       R"({"apps":[
         {"build":null,"bundleId":"one.velto.app","expiresAt":"2026-03-14T00:00:00Z","installed":null,
          "lastCrashAt":null,"profile":false,"removed":false},
         {"build":null,"bundleId":"one.velto.gone","expiresAt":"2026-03-20T00:00:00Z","installed":null,
          "lastCrashAt":null,"profile":false,"removed":false}],
         "freeApps":null,"freeStorageMb":null})"},
      {"profiles read, none valid", marked, vzl::TeamKind::Unknown,
       R"({"apps":[
         {"build":null,"bundleId":"one.velto.app","expiresAt":"2026-03-14T00:00:00Z","installed":null,
          "lastCrashAt":null,"profile":false,"removed":false},
         {"build":null,"bundleId":"one.velto.gone","expiresAt":"2026-03-20T00:00:00Z","installed":null,
          "lastCrashAt":null,"profile":false,"removed":false}],
         "freeApps":{"max":3,"used":0},"freeStorageMb":null})"},
      {"full reading, free team", full, vzl::TeamKind::Free,
       R"({"apps":[
         {"build":"42","bundleId":"one.velto.app","expiresAt":"2026-03-16T00:00:00Z","installed":true,
          "lastCrashAt":"2026-03-09T08:00:00.500Z","profile":true,"removed":false},
         {"build":null,"bundleId":"one.velto.gone","expiresAt":"2026-03-20T00:00:00Z","installed":false,
          "lastCrashAt":null,"profile":false,"removed":true},
         {"build":null,"bundleId":"one.velto.old","expiresAt":"2026-03-08T00:00:00Z","installed":null,
          "lastCrashAt":null,"profile":false,"removed":false},
         {"build":null,"bundleId":"one.velto.noexp","expiresAt":null,"installed":null,
          "lastCrashAt":null,"profile":true,"removed":false},
         {"build":null,"bundleId":"one.velto.long","expiresAt":"2026-03-16T02:00:00Z","installed":null,
          "lastCrashAt":null,"profile":true,"removed":false}],
         "freeApps":{"max":3,"used":1},"freeStorageMb":2048})"},
      {"paid team", full, vzl::TeamKind::Paid, nullptr},
  };
  for (const auto& c : cases) {
    Json got = view_json(vzl::phone_apps_view(c.reading, c.team, kUdid, records, kNow));
    if (!c.want) {
      // A paid team has no free-app limit to report, but its five rows are still listed.
      EXPECT_TRUE(got["freeApps"].is_null()) << c.name;
      EXPECT_EQ(got["apps"].size(), 5u) << c.name;
      continue;
    }
    // Parsed values are compared, so the line breaks and indentation in the expected texts don't
    // matter.
    EXPECT_EQ(got, Json::parse(c.want)) << c.name << "\n" << got.dump();
  }
}

// The two profiles of a count once and b, at 7 days 1 hour, still counts, which makes 2. At 7 days
// 2 hours c is too long, and e has no creation date to measure its lifetime from.
TEST(AppViews, FreeAppCountsDistinctValidProfiles) {
  vzl::PhoneReading r;
  r.profiles = {
      profile("T1.one.velto.a", "T1", "2026-03-09T00:00:00Z", "2026-03-16T00:00:00Z"),
      profile("T1.one.velto.a", "T1", "2026-03-09T12:00:00Z", "2026-03-16T12:00:00Z"),  // same id: once
      profile("T1.com.example.b", "T1", "2026-03-09T00:00:00Z", "2026-03-16T01:00:00Z"),  // 7 days 1 hour
      profile("T1.com.example.c", "T1", "2026-03-09T00:00:00Z", "2026-03-16T02:00:00Z"),  // too long
      profile("T1.com.example.d", "T1", "2026-03-03T00:00:00Z", "2026-03-10T12:00:00Z"),  // expires now
      profile("T1.com.example.e", "T1", nullptr, "2026-03-16T00:00:00Z"),                  // no creation
  };
  // No records are passed, so the count comes from profiles alone. It includes com.example.b,
  // which the service didn't install, and an unknown team kind still gets a count.
  auto v = vzl::phone_apps_view(r, vzl::TeamKind::Unknown, kUdid, {}, kNow);
  ASSERT_TRUE(v.freeApps);
  EXPECT_EQ(v.freeApps->used, 2u);
  EXPECT_EQ(v.freeApps->max, 3u);
}

TEST(AppViews, InstallRecordsView) {
  TestDir dir;
  std::ofstream(dir / "kept.ipa") << "x";
  auto secs = [](long s) { return vz::format_rfc3339(kNow + std::chrono::seconds(s)); };
  std::vector<vzl::InstallRecord> records;
  // Days left are rounded up: 86,401 seconds give 2, while 86,400 and 1 both give 1. At 0 seconds
  // the record is already expired, and a negative rest stays at 0 days.
  struct Row {
    long left;
    long want_days;
    bool expired;
  } rows[] = {{86'401, 2, false}, {1, 1, false}, {86'400, 1, false}, {0, 0, true}, {-5, 0, true}, {1, 1, false}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The row number goes into the id so that each row can be found again after sorting. The text
    // behind c_str() lives until the end of this statement, long enough for record() to parse it.
    auto r = record(i == 1 ? "PHONE-B" : "phone-a", "id" + std::to_string(i), "", secs(rows[i].left).c_str());
    // Only this row points to a file that exists. Row 2 names one that was never created and the
    // others have no path, so only row 0 can be reinstalled.
    if (i == 0) r.ipaPath = (dir / "kept.ipa").string();
    if (i == 2) r.ipaPath = (dir / "gone.ipa").string();
    records.push_back(r);
  }
  vzl::PhoneReading reading;
  reading.on_phone = {{"id1", true}};
  // Gives a reading for PHONE-B only, asked for under another spelling. Records of the other phone
  // get none, so their onPhone is null rather than false.
  auto find = [&](std::string_view udid) -> std::optional<vzl::PhoneReading> {
    if (vzl::same_udid("phoneb", udid)) return reading;
    return std::nullopt;
  };
  Json view = vzl::snapshot_installs(records, find, kNow);
  // Stops the test here on a mismatch, since view[2] is read further down.
  ASSERT_EQ(view.size(), records.size());
  // Soonest expiry first; the two with one second left keep their order.
  std::vector<std::string> order;
  for (const auto& v : view) order.push_back(v["signedBundleId"]);
  EXPECT_EQ(order, (std::vector<std::string>{"id4", "id3", "id1", "id5", "id2", "id0"}));
  for (const auto& v : view) {
    // Skips the "id" prefix to get back the row number, as the view is in expiry order and not in
    // the order of rows.
    size_t i = std::stoul(v["signedBundleId"].get<std::string>().substr(2));
    EXPECT_EQ(v["expiresInDays"], rows[i].want_days) << i;
    EXPECT_EQ(v["expired"], rows[i].expired) << i;
    EXPECT_EQ(v["canReinstall"], i == 0) << i;
    EXPECT_EQ(v["onPhone"], i == 1 ? Json(true) : Json(nullptr)) << i;
  }
  // Third in the order is id1, one second from expiry. Comparing the dumped text pins the exact
  // set of keys, so a field added to the view fails here.
  EXPECT_EQ(view[2].dump(),
            R"({"appName":"App id1","bundleId":"id1","canReinstall":false,"deviceName":"Phone","expired":false,)"
            R"("expiresAt":"2026-03-10T12:00:01Z","expiresInDays":1,"installedAt":"2026-03-08T00:00:00Z",)"
            R"("onPhone":true,"signedBundleId":"id1","udid":"PHONE-B"})");
}
