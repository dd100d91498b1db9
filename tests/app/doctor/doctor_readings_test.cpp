// The doctor's readings store, its watch window and the problem line, on the
// managed state alone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/doctor/doctor.hpp"
#include "app/host.hpp"
#include "app/service/updater.hpp"
#include "app/state.hpp"
#include "doctor_world.hpp"
#include "test_dir.hpp"
#include "vz/json.hpp"

namespace vzl = velto_zozevadir_lib;

namespace {

using std::chrono::seconds;

// The parse result is dereferenced unchecked, so the text has to be a valid RFC 3339 time; the
// callers pass fixed literals.
vz::UtcTime at(const char* text) { return *vz::parse_rfc3339(text); }

// With the default team, "one.velto.garden" gives the appId "TEAM1.one.velto.garden". With
// std::nullopt the appId stays the bare id and teamId is empty.
vzl::ProfileSummary profile(std::string app_id, std::optional<std::string> team = "TEAM1") {
  vzl::ProfileSummary p;
  p.uuid = "uuid-" + app_id;
  p.appId = team ? *team + "." + app_id : app_id;
  p.teamId = team;
  return p;
}

// The signed id goes into both id fields, so a lookup by either one finds the same record. The
// install and expiry times keep their defaults.
vzl::InstallRecord record(std::string udid, std::string signed_id, std::string name) {
  vzl::InstallRecord r;
  r.bundleId = signed_id;
  r.signedBundleId = signed_id;
  r.appName = std::move(name);
  r.udid = std::move(udid);
  r.deviceName = "Test iPhone";
  return r;
}

// Googletest builds a new fixture for each test, so no reading or wake-up carries over. Members
// are destroyed in reverse order: state_ lets go of the state before the folder and the io_context
// it was loaded with go away.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override { state_ = vzl::AppState::load(dir_ / "data", io_.get_executor()); }
  // Asking uses the wake-up up: a second call with no new wake in between returns false. When none
  // is pending, the helper ends its own wait, so the signal is left as it was found.
  bool take_wake() { return doctor_test::take_pending(io_, state_->doctor_wake); }
  boost::asio::io_context io_;
  TestDir dir_;
  std::shared_ptr<vzl::AppState> state_;
};

}  // namespace

TEST_F(Doctor, OneReadingPerPhoneWhateverItsSpelling) {
  vzl::PhoneReading r;
  r.free_storage_mib = 100;
  EXPECT_TRUE(vzl::doctor_store_reading(*state_, "00008110-000A1B2C3D4E5F60", r));
  auto found = vzl::doctor_find(*state_, "00008110000a1b2c3d4e5f60");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->free_storage_mib, 100u);

  // The second spelling replaces the first reading instead of adding one
  // that a later find could return stale.
  r.on_phone["one.velto.garden"] = false;
  EXPECT_TRUE(vzl::doctor_store_reading(*state_, "00008110000a1b2c3d4e5f60", r));
  // The store above returns true for a changed reading and for a new key alike, so it is this
  // count that shows both spellings share one entry.
  EXPECT_EQ(vzl::doctor_readings(*state_).size(), 1u);
  // Asked under the first spelling, the answer must be the reading stored under the second; at()
  // throws if the older reading without this app came back.
  EXPECT_EQ(vzl::doctor_find(*state_, "00008110-000A1B2C3D4E5F60")->on_phone.at("one.velto.garden"), false);

  // The empty id never names a phone.
  EXPECT_FALSE(vzl::doctor_store_reading(*state_, "", r));
  EXPECT_FALSE(vzl::doctor_find(*state_, ""));
  EXPECT_EQ(vzl::doctor_readings(*state_).size(), 1u);
}

// Each case stores two readings in turn under one key. The second store's return value tells
// whether the difference between them counts as a change.
TEST_F(Doctor, ChangeTestOfAStoredReading) {
  auto storage = [](std::optional<uint64_t> mib) {
    vzl::PhoneReading r;
    r.free_storage_mib = mib;
    return r;
  };
  struct Case {
    const char* name;
    vzl::PhoneReading before, next;
    bool changed;
  };
  vzl::PhoneReading base;
  base.profiles = {profile("one.velto.garden")};
  base.apps = {{"one.velto.garden.TEAM1", "3", "Garden"}};
  base.last_crash["one.velto.garden.TEAM1"] = at("2025-03-09T14:15:02Z");
  base.on_phone["one.velto.garden.TEAM1"] = true;

  // Differs from base in both check times and in seen_apps, none of which may count as a change,
  // or a check that found nothing new would report one.
  auto only_unseen = base;
  only_unseen.checked_at = vzl::phone_clock::now();
  only_unseen.apps_checked_at = vzl::phone_clock::now();
  only_unseen.seen_apps.insert("x");
  auto new_profile = base;
  new_profile.profiles[0].expiresAt = at("2025-03-16T14:15:02Z");
  auto new_build = base;
  new_build.apps[0].version = "4";
  auto new_crash = base;
  new_crash.last_crash.clear();
  auto gone = base;
  gone.on_phone["one.velto.garden.TEAM1"] = false;

  // Storage is compared coarsely: 120 and 149 MiB count as equal, while 149 and 150 differ though
  // they are one MiB apart. An absent value is not the same as 0, in either direction.
  Case cases[] = {
      {"120 to 149 MiB", storage(120), storage(149), false},
      {"149 to 150 MiB", storage(149), storage(150), true},
      {"absent to 0", storage(std::nullopt), storage(0), true},
      {"0 to absent", storage(0), storage(std::nullopt), true},
      {"both absent", storage(std::nullopt), storage(std::nullopt), false},
      {"only times and seen apps", base, only_unseen, false},
      {"a profile's expiry", base, new_profile, true},
      {"an app's build", base, new_build, true},
      {"a crash gone", base, new_crash, true},
      {"an app gone", base, gone, true},
  };
  for (const auto& c : cases) {
    // A key of its own for each case makes the first store an insertion, whatever the cases before
    // it left behind.
    auto key = std::string("phone-") + c.name;
    EXPECT_TRUE(vzl::doctor_store_reading(*state_, key, c.before)) << c.name << ": a new key is a change";
    EXPECT_EQ(vzl::doctor_store_reading(*state_, key, c.next), c.changed) << c.name;
    // The return value says nothing about whether the reading was kept: after "120 to 149 MiB" the
    // store returns false, yet 149 is what a find gives.
    EXPECT_EQ(vzl::doctor_find(*state_, key)->free_storage_mib, c.next.free_storage_mib) << "stored either way";
  }
}

TEST_F(Doctor, AppleReadingChangeTest) {
  vzl::AppIdQuota q{7, 10, {"a", "b"}, at("2025-03-10T00:00:00Z")};
  vzl::AppleReading base;
  base.quota = q;
  base.team_kind = vzl::TeamKind::Free;
  base.certificate_ok = true;

  auto read_again = base;
  read_again.read_at = vzl::phone_clock::now();
  auto fewer = base;
  fewer.quota->app_ids_left = 6;
  auto other_ids = base;
  other_ids.quota->app_id_identifiers.pop_back();
  auto cert = base;
  cert.certificate_ok.reset();
  auto kind = base;
  kind.team_kind = vzl::TeamKind::Paid;
  auto no_quota = base;
  no_quota.quota.reset();
  auto no_quota_cert = no_quota;
  no_quota_cert.certificate_ok = false;

  struct Case {
    const char* name;
    // The cases hold references to the readings built above, so those locals have to outlive the
    // loop; a temporary put in this table would not be a copy.
    const vzl::AppleReading &before, &next;
    bool changed;
  } cases[] = {
      {"only read_at", base, read_again, false},
      {"App IDs left", base, fewer, true},
      {"identifiers", base, other_ids, true},
      {"certificate verdict beside a quota", base, cert, true},
      {"team kind", base, kind, true},
      {"quota gone", base, no_quota, true},
      {"no quota either side, same verdict", no_quota, no_quota, false},
      {"no quota either side, other verdict", no_quota, no_quota_cert, true},
  };
  for (const auto& c : cases) {
    // The result is not checked here, because it depends on what the case before left in the
    // state. This call just sets the starting point for the next one.
    vzl::doctor_set_apple_reading(*state_, c.before);
    EXPECT_EQ(vzl::doctor_set_apple_reading(*state_, c.next), c.changed) << c.name;
    EXPECT_EQ(vzl::doctor_apple_reading(*state_).read_at, c.next.read_at) << c.name << ": replaced either way";
  }

  // Sign-out empties it through the sign-in's hook.
  ASSERT_TRUE(state_->clear_apple_reading);
  state_->clear_apple_reading();
  auto cleared = vzl::doctor_apple_reading(*state_);
  EXPECT_FALSE(cleared.quota);
  EXPECT_FALSE(cleared.read_at);
  // The last case left the team kind Free and the certificate verdict false, so Unknown here and
  // the absent verdict below show that the hook really emptied the reading.
  EXPECT_EQ(cleared.team_kind, vzl::TeamKind::Unknown);
  EXPECT_FALSE(cleared.certificate_ok);
}

TEST_F(Doctor, WatchWindowWakesOnlyWhenItHadLapsed) {
  EXPECT_FALSE(vzl::doctor_watched(*state_));
  vzl::doctor_watch(*state_);
  EXPECT_TRUE(vzl::doctor_watched(*state_));
  // This also uses up the first wake-up, so the check after the second call can't be answered by a
  // leftover one.
  EXPECT_TRUE(take_wake());
  vzl::phone_clock::advance(seconds(30));
  vzl::doctor_watch(*state_);  // open: only extended
  EXPECT_FALSE(take_wake());
  // Counted from the first call, the window opens at 0 s and is extended at 30 s to end at 75 s.
  // This brings the clock to 74 s, past the 45 s at which the first call alone would have lapsed.
  vzl::phone_clock::advance(seconds(44));
  EXPECT_TRUE(vzl::doctor_watched(*state_));  // 45 s from the second call
  // At 75 s, exactly 45 s after the last call, the window is already closed: its end does not
  // belong to it.
  vzl::phone_clock::advance(seconds(1));
  EXPECT_FALSE(vzl::doctor_watched(*state_));
  vzl::doctor_watch(*state_);
  EXPECT_TRUE(take_wake());

  EXPECT_FALSE(state_->doctor.full_check_requested.load());
  // A request does two things, and the checks below need both: the flag says what to do, and the
  // wake-up makes a waiting loop look at it.
  vzl::doctor_request_full_check(*state_);
  EXPECT_TRUE(state_->doctor.full_check_requested.load());
  EXPECT_TRUE(take_wake());
}

TEST_F(Doctor, ApplyAppLookup) {
  vzl::PhoneReading r;
  r.apps = {{"one.velto.a", "1", "A"}, {"other.kept", "9", "K"}};
  r.on_phone["one.velto.old"] = true;
  r.seen_apps = {"one.velto.old"};

  // No ids looked up: on_phone stays, the found apps are appended.
  auto none = r;
  vzl::doctor_apply_app_lookup(none, {}, {{"one.velto.b", "2", "B"}});
  EXPECT_EQ(none.on_phone, r.on_phone);
  EXPECT_EQ(none.apps.size(), 3u);
  // The time of the lookup is set even when no ids were asked for.
  EXPECT_TRUE(none.apps_checked_at);

  // Two ids are looked up and one is found. The old entry of one.velto.a with build "1" is dropped
  // and the found one with build "2" goes to the end; one.velto.old was not found, so it becomes
  // false.
  vzl::doctor_apply_app_lookup(r, {"one.velto.a", "one.velto.old"}, {{"one.velto.a", "2", "A"}});
  EXPECT_EQ(r.on_phone, (std::map<std::string, bool>{{"one.velto.a", true}, {"one.velto.old", false}}));
  // An app found now is added, and one that is gone stays in the set: seen_apps remembers what was
  // ever on the phone, while on_phone holds the latest verdict.
  EXPECT_EQ(r.seen_apps, (std::set<std::string>{"one.velto.a", "one.velto.old"}));
  ASSERT_EQ(r.apps.size(), 2u);
  EXPECT_EQ(r.apps[0].bundleId, "other.kept");  // not looked up: kept in place
  EXPECT_EQ(r.apps[1].version, "2");
}

TEST_F(Doctor, MarkRecentKeepsOneDeadlinePerPhone) {
  vzl::doctor_mark_recent(*state_, "0000-AB");
  vzl::phone_clock::advance(seconds(100));
  // The same phone in another spelling, so this has to replace the first mark rather than add a
  // second.
  vzl::doctor_mark_recent(*state_, "0000ab");
  auto marks = state_->doctor.recent_installs.copy();
  ASSERT_EQ(marks.size(), 1u);
  // Measured after the second mark, so the 100 s that passed since the first one must not shorten
  // the deadline.
  EXPECT_GE(marks.begin()->second, vzl::phone_clock::now() + seconds(599));
}

// ---- Problem line ----

namespace {

// Replaces the program runner that host facts come from, so a test picks the Mac's version through
// the macos member. The runner is set outside the state, hence the clean-up in TearDown.
class ProblemLine : public Doctor {
 protected:
  void SetUp() override {
    Doctor::SetUp();
    vzl::forget_host_facts();
    vzl::set_host_version_files({});
    // The runner reads macos when it is called, not when it is set, so a test can still change the
    // version before the host is first asked. Programs other than sw_vers fail with empty output.
    vzl::set_host_tool_runner([this](const std::string& program, const std::vector<std::string>&) {
      if (program == "/usr/bin/sw_vers") return std::optional<vzl::ToolOutput>(vzl::ToolOutput{true, macos});
      return std::optional<vzl::ToolOutput>(vzl::ToolOutput{false, ""});
    });
  }
  void TearDown() override {
    // The runner holds a pointer to this fixture, which is destroyed after the test, so it has to
    // be removed first. Forgetting the facts keeps this test's version out of the next one.
    vzl::set_host_tool_runner(nullptr);
    vzl::forget_host_facts();
  }
  void phones(std::vector<std::string> versions) {
    std::vector<vzl::Phone> list;
    for (size_t i = 0; i < versions.size(); ++i) {
      vzl::Phone p;
      p.udid = "PHONE-" + std::to_string(i);
      p.iosVersion = versions[i];
      list.push_back(p);
    }
    // The list is dated five hours back, so a test that gets a problem from it also shows that a
    // list of that age still counts.
    state_->phone_cache.set(vzl::PhoneCacheEntry{list, true, vzl::phone_clock::now() - std::chrono::hours(5)});
  }
  void fail_sign_in(std::optional<std::string> message) {
    vzl::SignInStatus s;
    s.state = "failed";
    s.message = std::move(message);
    vzl::set_sign_in_status(*state_, s);
  }
  // An app of the phone that a lookup found gone.
  void gone_app(std::string name) {
    // set() replaces the whole list, so calling this again renames the app instead of adding a
    // second one. The phone and app ids match the reading below, which is how the record supplies
    // the name.
    state_->install_records.set({record("00008110-000A1B2C3D4E5F60", "one.velto.garden.TEAM1", std::move(name))});
    vzl::PhoneReading r;
    r.on_phone["one.velto.garden.TEAM1"] = false;
    vzl::doctor_store_reading(*state_, "00008110-000A1B2C3D4E5F60", r);
  }
  std::optional<vzl::Problem> line() { return vzl::current_problem(*state_); }
  // What the updater keeps after a failed renewal.
  void renew_failed(const std::string& app, const std::string& reason) {
    state_->updater_status.with([&](vzl::UpdaterStatus& u) {
      u.renewalProblem = vzl::renewal_problem_text(app, reason);
      u.renewalReason = reason;
    });
  }
  std::string macos = "14.5";
};

// Codes are chosen from the wording of a text, so this sentence has to stay one that maps to
// phoneLocked.
const char* kLocked = "Your iPhone is locked, so unlock it and try again.";

}  // namespace

TEST_F(ProblemLine, NothingWrongAndNoPhoneListRead) {
  EXPECT_EQ(line(), std::nullopt);
  macos = "13.0";  // a phone list was never read: the host is not asked
  EXPECT_EQ(line(), std::nullopt);
}

TEST_F(ProblemLine, MacNeedsUpdateForTheSecondPhone) {
  macos = "13.0";
  phones({"17.4", "18.0"});  // 17 is fine on macOS 13, 18 needs 14 at least
  // Two more problems are set beside the Mac's, so the code below also shows that the Mac's update
  // is reported ahead of them.
  gone_app("Garden");
  state_->updater_status.with([](vzl::UpdaterStatus& u) { u.problem = "The updater is stuck."; });
  auto p = line();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, "macNeedsUpdate");
  EXPECT_EQ(p->device, "computer");
  EXPECT_EQ(p->sentence,
            "Your Mac needs an update before it can reach your iPhone, so install the update in System Settings and "
            "try again.");
  EXPECT_EQ(vz::Json(*p).dump(), R"({"code":"macNeedsUpdate","device":"computer","sentence":")" + p->sentence + "\"}");
}

TEST_F(ProblemLine, UpdaterProblemWinsOverRenewal) {
  state_->updater_status.with([](vzl::UpdaterStatus& u) { u.problem = kLocked; });
  // This reason alone would not give phoneLocked, so the code below can only have come from the
  // updater's own problem.
  renew_failed("Garden Log", "Something else.");
  auto p = line();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, "phoneLocked");
  EXPECT_EQ(p->sentence, kLocked);
  // Without a device the key is left out altogether, not written as null.
  EXPECT_EQ(vz::Json(*p).dump(), R"({"code":"phoneLocked","sentence":")" + std::string(kLocked) + "\"}");
  vz::OrderedJson ordered = *p;
  EXPECT_EQ(ordered.dump(), R"({"code":"phoneLocked","sentence":")" + std::string(kLocked) + "\"}");
}

TEST_F(ProblemLine, RenewalCodeComesFromTheReason) {
  struct Case {
    const char* app;
    const char* reason;
    const char* code;
  } cases[] = {
      {"Garden Log", kLocked, "phoneLocked"},
      // A full stop in the app's name does not hide the reason.
      {"Dr. Notes", kLocked, "phoneLocked"},
      {"Garden Log", "Something went wrong", "unknown"},
  };
  for (const auto& c : cases) {
    // For "Dr. Notes" the first ". " of the full text falls inside the name, so a search there
    // would start at "Notes. Your iPhone". The separately kept reason gives the right code.
    renew_failed(c.app, c.reason);
    auto p = line();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, c.code) << c.app;
    EXPECT_EQ(p->sentence, std::string("Zozevadir couldn't renew ") + c.app + ". " + c.reason);
    EXPECT_FALSE(p->device);
  }
  // A text written without its reason: the code comes from after the first ". ".
  state_->updater_status.with([](vzl::UpdaterStatus& u) {
    u.renewalProblem = std::string("Zozevadir couldn't renew Garden. ") + kLocked;
    // The loop's last case left "Something went wrong" as the reason, which would give "unknown";
    // it has to go before the text itself is searched.
    u.renewalReason.reset();
  });
  EXPECT_EQ(line()->code, "phoneLocked");
  state_->updater_status.with([](vzl::UpdaterStatus& u) { u.renewalProblem = "no full stop and blank here"; });
  EXPECT_EQ(line()->code, "unknown");
  // Clearing the text alone ends the problem.
  state_->updater_status.with([](vzl::UpdaterStatus& u) { u.renewalProblem.reset(); });
  EXPECT_EQ(line(), std::nullopt);
}

TEST_F(ProblemLine, FailedSignInByCategory) {
  struct Case {
    const char* message;
    const char* code;
  } cases[] = {
      {"Zozevadir could not reach Apple, so check this computer's internet connection and try again.",
       "computerOffline"},
      {"Apple is not answering right now.", "appleDown"},
      {"Accept the new terms at developer.apple.com, then try again.", "appleTerms"},
      {"Sign in with your Apple ID in Velto Zozevadir again.", "appleSignInFailed"},
      {"Your iPhone said no.", "appleSignInFailed"},
      {"Something else.", "appleSignInFailed"},
  };
  // Texts that match no narrower category fall back to appleSignInFailed, even one that speaks of
  // the iPhone. The message itself is passed on unchanged.
  for (const auto& c : cases) {
    fail_sign_in(c.message);
    auto p = line();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, c.code) << c.message;
    EXPECT_EQ(p->sentence, c.message);
    EXPECT_FALSE(p->device);
  }
  fail_sign_in(std::nullopt);  // a failed state without a message does not count
  EXPECT_EQ(line(), std::nullopt);
}

TEST_F(ProblemLine, AppGoneFromItsPhone) {
  gone_app("Garden Log");
  auto p = line();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, "appRemoved");
  EXPECT_EQ(p->device, "iphone");
  EXPECT_EQ(p->sentence, "Garden Log isn't on your iPhone anymore, so press Install to put it back.");

  // A name made up of blanks counts as no name, so the sentence falls back to "Your app" instead
  // of starting with a gap.
  gone_app("   ");
  EXPECT_EQ(line()->sentence, "Your app isn't on your iPhone anymore, so press Install to put it back.");

  // Found again under the phone id's other spelling: the one reading is
  // replaced, so no stale entry keeps the line.
  vzl::PhoneReading back;
  back.on_phone["one.velto.garden.TEAM1"] = true;
  vzl::doctor_store_reading(*state_, "00008110000a1b2c3d4e5f60", back);
  EXPECT_EQ(line(), std::nullopt);

  // Seen on the phone by a lookup, but no record names it: no name either.
  state_->install_records.set({});
  vzl::PhoneReading seen;
  seen.profiles = {profile("one.velto.notes")};
  seen.seen_apps = {"one.velto.notes"};
  // With the records emptied, this reading alone has to carry the problem: a profile for the app,
  // a past sighting in seen_apps, and now a lookup that did not find it.
  seen.on_phone["one.velto.notes"] = false;
  vzl::doctor_store_reading(*state_, "PHONE-2", seen);
  EXPECT_EQ(line()->sentence, "Your app isn't on your iPhone anymore, so press Install to put it back.");
}
