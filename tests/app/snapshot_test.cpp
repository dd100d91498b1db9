// The state snapshot's exact JSON for representative states, and get_state
// through the program's dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <thread>

#include "app/clock.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/network.hpp"
#include "app/settings.hpp"
#include "app/snapshot.hpp"
#include "shell_fixture.hpp"
#include "test_dir.hpp"

namespace vzl = velto_zozevadir_lib;
using vz::Json;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time; the
// callers here pass literals.
vz::UtcTime at(const char* text) { return *vz::parse_rfc3339(text); }
// Fixed wall time that job ages count back from, so that expected times can be written out as
// text.
const vz::UtcTime kNow = at("2026-03-10T12:00:00Z");

// Each test changes the state or the settings file in `dir`, then reads the result through snap(),
// which builds the snapshot directly, with no dispatcher and no real phone list.
class Snapshot : public ::testing::Test {
 protected:
  // The mux choice lives outside the fixture, so it is cleared on both sides: no test starts from
  // an earlier choice or leaves one behind.
  void SetUp() override { vzl::reset_mux_choice_for_tests(); }
  void TearDown() override { vzl::reset_mux_choice_for_tests(); }

  // With no argument the list holds no phones and its flag is true, which gives usbDriver "ok"; a
  // false flag gives "missing".
  Json snap(vzl::PhoneList phones = {{}, true}) { return vzl::build_snapshot(*state, phones, clock); }

  // Leaving out `finished` makes a running job. A finished job left at the default Connecting is
  // stored as Done, so a test names a state only when it wants another one. An id already in the
  // table is overwritten.
  void add_job(std::string id, vz::UtcTime started, std::optional<vz::UtcTime> finished = std::nullopt,
               vzl::JobState st = vzl::JobState::Connecting) {
    vzl::InstallJob j;
    j.id = id;
    j.appName = "App " + id;
    j.message = "Working";
    j.startedAt = started;
    j.finishedAt = finished;
    j.state = finished && st == vzl::JobState::Connecting ? vzl::JobState::Done : st;
    state->job_table.with([&](vzl::JobTable& t) { t[id] = j; });
  }

  // The order of these members matters: `state` is loaded from dir's path and io's executor, so
  // both must be built before it, and both outlive it on the way down.
  TestDir dir;
  boost::asio::io_context io;
  std::shared_ptr<vzl::AppState> state = vzl::AppState::load(dir.path, io.get_executor());
  // Pairs the fixed wall time with one steady reading taken per test, so ages measured against
  // clock.mono stay exact however slowly the test runs.
  vzl::SnapshotClock clock{kNow, std::chrono::steady_clock::now()};
};

// The whole answer for a state nothing was put into, compared as text. Lists are empty arrays, but
// the account's apps are null until they have been loaded. Both the direct build and get_state
// must give this text.
constexpr const char* kEmpty =
    R"({"apiError":null,"apiPort":47821,)"
    R"("apple":{"appIdsLeft":null,"appIdsMax":null,"certificateOk":null,"nextAppIdAt":null,"reason":null,)"
    R"("state":"signedOut","team":null},)"
    R"("computer":{"apple":null,"internet":null,"localNetwork":null,"subnets":[],)"
    R"("usb":{"appleDevice":false,"appleDriver":false,"muxInterface":false},"velto":null,"vpn":false},)"
    R"("computerName":null,"connect":{"code":null,"message":null,"state":"idle"},)"
    R"("devices":[],"installs":[],"job":null,"jobs":[],)"
    R"("lan":{"error":null,"launcherPaired":false,"port":null},)"
    R"("library":{"apps":null,"making":null,"updates":[]},)"
    R"("opening":null,"pairedDevices":[],"platform":"linux","problem":null,"rememberedAppleId":null,)"
    R"("restartingDevices":[],"setUpDevices":[],)"
    R"("signIn":{"codeSentBySms":false,"email":null,"message":null,"phoneNumbers":[],"state":"signedOut"},)"
    R"("supportInstall":{"message":"","state":"idle"},)"
    R"("usb":{"appleDevice":false,"appleDeviceSeconds":0,"appleDriver":false,"eventHeld":false,)"
    R"("helperError":null,"muxInterface":false,"path":"none","starting":true},)"
    R"("usbDriver":"ok",)"
    R"("velto":{"account":null,"autoUpdate":true,"problem":null,"startWithComputer":true,)"
    R"("updater":{"lastCheckedAt":null,"lastDone":null,"problem":null,"renewalProblem":null,"waiting":[]}},)"
    R"("version":"0.1.11","wifiName":null})";

// This computer's own subnets, VPN and name are whatever it has (the
// network tests cover how they are made): checked, then blanked.
Json without_own_facts(Json s) {
  // The snapshot is a copy, so the caller's own stays as it was. Each value is compared with a
  // fresh call before it is blanked; blanking first would leave nothing to check.
  EXPECT_EQ(s["computer"]["subnets"], Json(vzl::subnet_digests()));
  EXPECT_EQ(s["computer"]["vpn"], vzl::on_vpn());
  // Both branches are wrapped in Json because the conditional needs one common type; a computer
  // without a name must show null.
  EXPECT_EQ(s["computerName"], vzl::computer_name() ? Json(*vzl::computer_name()) : Json(nullptr));
  s["computer"]["subnets"] = Json::array();
  s["computer"]["vpn"] = false;
  s["computerName"] = nullptr;
  return s;
}

}  // namespace

TEST_F(Snapshot, EmptyStateTextWithKeysInByteOrder) {
  Json s = snap();
  EXPECT_EQ(s.size(), 26u);
  // Comparing the dumped text also checks the key order, which comparing two Json objects would
  // not.
  EXPECT_EQ(without_own_facts(s).dump(), kEmpty);
}

TEST_F(Snapshot, Jobs) {
  // Seven jobs: the five latest starts are listed, latest first.
  for (int i = 0; i < 7; ++i) add_job("j" + std::to_string(i), kNow - minutes(70 - i), kNow - minutes(60 - i));
  // j6 started 64 minutes before kNow and finished 54 minutes before it, hence 10:56 and 11:06
  // below. It gets every optional field, while j5 keeps none, so the two texts show both forms.
  state->job_table.with([](vzl::JobTable& t) {
    auto& j = t["j6"];
    j.state = vzl::JobState::Failed;
    // A quarter is exact in binary, so the float prints as 0.25 with no stray digits.
    j.progress = 0.25f;
    j.appId = "app-6";
    j.code = "phoneLocked";
    j.bundleId = "one.velto.six";
    j.deviceUdid = "UDID6";
    // A fraction of a second comes out with three digits, .25 as .250; whole seconds carry no
    // fraction.
    j.expiresAt = *vz::parse_rfc3339("2026-03-17T11:00:00.25Z");
    j.message = "Your iPhone is locked, so unlock it and try again.";
  });
  Json s = snap();
  std::vector<std::string> ids;
  for (const auto& j : s["jobs"]) ids.push_back(j["id"]);
  // Starts run from 70 minutes ago (j0) to 64 (j6), so the limit of five drops j0 and j1.
  EXPECT_EQ(ids, (std::vector<std::string>{"j6", "j5", "j4", "j3", "j2"}));
  EXPECT_EQ(s["jobs"][0].dump(),
            R"({"appId":"app-6","appName":"App j6","bundleId":"one.velto.six","code":"phoneLocked",)"
            R"("deviceUdid":"UDID6","expiresAt":"2026-03-17T11:00:00.250Z","finishedAt":"2026-03-10T11:06:00Z",)"
            R"("id":"j6","message":"Your iPhone is locked, so unlock it and try again.","progress":0.25,)"
            R"("startedAt":"2026-03-10T10:56:00Z","state":"failed"})");
  // Without a value, appId and code are left out altogether here, while bundleId, deviceUdid and
  // expiresAt stay as null.
  EXPECT_EQ(s["jobs"][1].dump(),
            R"({"appName":"App j5","bundleId":null,"deviceUdid":null,"expiresAt":null,)"
            R"("finishedAt":"2026-03-10T11:05:00Z","id":"j5","message":"Working","progress":0.0,)"
            R"("startedAt":"2026-03-10T10:55:00Z","state":"done"})");
  // The latest finished an hour ago: no current job.
  EXPECT_TRUE(s["job"].is_null());

  // The state words are part of the JSON, and the full and the short form must agree on each of
  // them.
  struct StateCase {
    vzl::JobState state;
    const char* text;
  } states[] = {{vzl::JobState::Connecting, "connecting"}, {vzl::JobState::Downloading, "downloading"},
                {vzl::JobState::Signing, "signing"},       {vzl::JobState::Installing, "installing"},
                {vzl::JobState::Done, "done"},             {vzl::JobState::Failed, "failed"}};
  for (const auto& c : states) {
    vzl::InstallJob j;
    j.state = c.state;
    EXPECT_EQ(vzl::job_json(j)["state"], c.text);
    EXPECT_EQ(vzl::short_job_json(j)["state"], c.text);
  }

  vzl::InstallJob half;
  half.id = "h";
  half.progress = 0.25f;
  // The short form rounds progress to one decimal, a half going up: 0.25 becomes 0.3. Unlike the
  // full form, it keeps a missing appId and code as null.
  EXPECT_EQ(vzl::short_job_json(half).dump(), R"({"appId":null,"code":null,"id":"h","progress":0.3,"state":"connecting"})");
  // JSON has no way to write NaN, so both forms must turn it into null.
  half.progress = std::nanf("");
  EXPECT_TRUE(vzl::job_json(half)["progress"].is_null());
  EXPECT_TRUE(vzl::short_job_json(half)["progress"].is_null());
}

TEST_F(Snapshot, CurrentJob) {
  struct Job {
    const char* id;
    int started_min_ago;
    int finished_min_ago;  // -1: running
  };
  // Each case sets one rule against another: a running job wins over a later start that has
  // finished, and among finished jobs the finish decides, so "a", done 3 minutes ago, beats "b",
  // which started later but ended 5 minutes ago.
  struct Case {
    const char* name;
    std::vector<Job> jobs;
    const char* want;  // nullptr: no current job
  } cases[] = {
      {"running beats one finished 2 minutes ago", {{"a", 5, -1}, {"b", 4, 2}}, "a"},
      {"latest start among running", {{"a", 5, -1}, {"b", 3, -1}, {"c", 9, -1}}, "b"},
      {"equal starts: the later in the table", {{"a", 5, -1}, {"b", 5, -1}}, "b"},
      {"latest finish within 10 minutes", {{"a", 30, 3}, {"b", 20, 5}, {"c", 25, 9}}, "a"},
      {"finished 11 minutes ago", {{"a", 30, 11}}, nullptr},
      {"no jobs", {}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<vzl::InstallJob> jobs;
    for (const auto& j : c.jobs) {
      vzl::InstallJob job;
      job.id = j.id;
      job.startedAt = kNow - minutes(j.started_min_ago);
      // A job counts as running by its empty finishedAt; its state stays at the default in all
      // these cases.
      if (j.finished_min_ago >= 0) job.finishedAt = kNow - minutes(j.finished_min_ago);
      jobs.push_back(job);
    }
    auto got = vzl::current_job(jobs, kNow);
    // "none" stands for no current job on both sides, so a missing job and an unexpected one both
    // show up readably.
    EXPECT_EQ(got ? got->id : std::string("none"), c.want ? c.want : "none") << c.name;
  }
  add_job("run", kNow - minutes(1));
  state->job_table.with([](vzl::JobTable& t) {
    t["run"].progress = 0.64f;
    t["run"].state = vzl::JobState::Signing;
  });
  // The snapshot's current job uses the short form, so 0.64 is rounded down to 0.6.
  EXPECT_EQ(snap()["job"].dump(), R"({"appId":null,"code":null,"id":"run","progress":0.6,"state":"signing"})");
}

TEST_F(Snapshot, SignIn) {
  const std::string wrong = "That Apple ID email or password is not right, so check both and try again.";
  // The id 4294967295 is the largest unsigned 32-bit value; passing it through a signed type would
  // change it. A failure with neither e-mail nor message gives the reason "other", and states
  // other than failed give null.
  struct Case {
    vzl::SignInStatus status;
    std::string sign_in;
    Json reason;
  } cases[] = {
      {{"signedOut", {}, {}, {}, false},
       R"({"codeSentBySms":false,"email":null,"message":null,"phoneNumbers":[],"state":"signedOut"})", nullptr},
      {{"failed", "a@b.c", wrong, {}, false},
       R"({"codeSentBySms":false,"email":"a@b.c","message":")" + wrong + R"(","phoneNumbers":[],"state":"failed"})",
       "appleSignIn"},
      {{"failed", {}, {}, {}, false},
       R"({"codeSentBySms":false,"email":null,"message":null,"phoneNumbers":[],"state":"failed"})", "other"},
      {{"needsCode", "a@b.c", {}, {{1, "+1 (•••) •••-••12"}, {4294967295u, "+44 ••••• ••••34"}}, true},
       R"({"codeSentBySms":true,"email":"a@b.c","message":null,)"
       R"("phoneNumbers":[{"id":1,"number":"+1 (•••) •••-••12"},{"id":4294967295,"number":"+44 ••••• ••••34"}],)"
       R"("state":"needsCode"})",
       nullptr},
  };
  // The cases share one state, so anything left over from the case before, such as its message,
  // would show in the next answer.
  for (const auto& c : cases) {
    vzl::set_sign_in_status(*state, c.status);
    Json s = snap();
    // Compared as parsed values, so the key order does not count here.
    EXPECT_EQ(s["signIn"], Json::parse(c.sign_in)) << c.status.state;
    EXPECT_EQ(s["apple"]["state"], c.status.state);
    EXPECT_EQ(s["apple"]["reason"], c.reason) << c.status.state;
  }

  // The Apple ID to act for: the signed-in e-mail, else the remembered one
  // with a saved password.
  vzl::Settings remembered;
  remembered.rememberedEmail = "kept@b.c";
  ASSERT_TRUE(vzl::Settings::save(dir.path, remembered));
  // The e-mail alone is not enough: without a saved password the answer stays null.
  EXPECT_TRUE(snap()["rememberedAppleId"].is_null());
  // Stands in for the password store and knows this one address only, so the answer also shows
  // which e-mail was looked up.
  state->load_saved_password = [](const std::string& email) -> std::optional<std::string> {
    return email == "kept@b.c" ? std::optional<std::string>("pw") : std::nullopt;
  };
  EXPECT_EQ(snap()["rememberedAppleId"], "kept@b.c");
  vzl::set_sign_in_status(*state, {"signedIn", "now@b.c", {}, {}, false});
  EXPECT_EQ(snap()["rememberedAppleId"], "now@b.c");
}

TEST_F(Snapshot, OpeningRequestLivesFiftyNineSeconds) {
  // 59 seconds is the last whole age still shown, and 60 is the first one dropped.
  for (int age : {0, 59, 60}) {
    state->opening_request.set(vzl::OpeningRequest{"app-1", "My App", clock.mono - seconds(age)});
    Json opening = snap()["opening"];
    if (age < 60) {
      EXPECT_EQ(opening.dump(), R"({"appId":"app-1","name":"My App"})") << age;
      EXPECT_TRUE(state->opening_request.copy()) << age;
    } else {
      EXPECT_TRUE(opening.is_null());
      // Building the snapshot also clears the expired request from the state; it does not merely
      // leave it out of the answer.
      EXPECT_FALSE(state->opening_request.copy());
    }
  }
}

TEST_F(Snapshot, PhonesAndRestartingPhones) {
  vzl::Phone p;
  p.udid = "00008030-001A2B3C4D5E802E";
  p.name = "Anna's iPhone";
  p.iosVersion = "17.4";
  p.productType = "iPhone15,2";
  p.connection = vzl::kUsb;
  p.trusted = true;
  p.developerModeRequired = true;
  p.developerModeEnabled = true;
  p.trust = "yes";
  p.developerModeState = "on";
  // Restart waits are timed on the phone clock, so the entries need a fresh reading from it to
  // count as still waiting.
  auto now = vzl::phone_clock::now();
  state->restarting_phones.with([&](auto& m) {
    // The key has no dash and is in lower case, unlike the listed phone's udid; the two must still
    // match, which drops this entry from restartingDevices.
    m["00008030001a2b3c4d5e802e"] = vzl::RestartingPhone{now, "Anna's iPhone"};  // listed again
    m["OTHER-1"] = vzl::RestartingPhone{now, "Ben's iPhone"};
  });
  Json s = snap({{p}, false});
  EXPECT_EQ(s["usbDriver"], "missing");
  ASSERT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(s["devices"][0].size(), 20u);
  // Byte order puts capitals before small letters, so trustLost comes between trust and trusted.
  EXPECT_EQ(s["devices"][0].dump(),
            R"({"apps":null,"connection":"usb","developerMode":null,"developerModeEnabled":true,)"
            R"("developerModeRequired":true,"developerModeRevealed":false,"developerModeState":"on",)"
            R"("freeApps":null,"freeStorageMb":null,"iosVersion":"17.4","name":"Anna's iPhone",)"
            R"("productType":"iPhone15,2","restarting":false,"trust":"yes","trustLost":false,"trusted":true,)"
            R"("udid":"00008030-001A2B3C4D5E802E","veltoApp":false,"wifiUnavailable":false,"wifiUpdates":false})");
  EXPECT_EQ(s["restartingDevices"].dump(), R"([{"name":"Ben's iPhone","udid":"OTHER-1"}])");
}

TEST_F(Snapshot, RecordsWirelessSettingsAndStatusParts) {
  // W1 has only its Wi-Fi time, S1 only its set-up time and N1 neither, so each list below shows
  // which mark it goes by.
  state->wireless_list.with([](vzl::Wireless& w) {
    w.zozevadirId = "id";
    vzl::find_or_add_device(w, "W1", "Wi-Fi phone").wifiEnabledAt = at("2026-03-01T00:00:00Z");
    vzl::find_or_add_device(w, "S1", "Set-up phone").setUpAt = at("2026-03-02T00:00:00Z");
    vzl::find_or_add_device(w, "N1", "Never set up").launcherSecret = std::string(64, 'a');
  });
  auto rec = [](const char* udid, const char* device, const char* id, const char* expires) {
    vzl::InstallRecord r;
    r.bundleId = r.signedBundleId = id;
    r.appName = id;
    r.udid = udid;
    r.deviceName = device;
    r.installedAt = at("2026-03-01T00:00:00Z");
    r.expiresAt = at(expires);
    return r;
  };
  // R1 appears twice and S1 is also in the wireless list. Each phone must be listed once, under
  // the first name found: the wireless list's for S1, the first record's for R1.
  state->install_records.set({rec("R1", "Record phone", "one.velto.b", "2026-03-12T00:00:00Z"),
                              rec("R1", "Record phone again", "one.velto.a", "2026-03-12T00:00:00Z"),
                              rec("S1", "Other name", "one.velto.c", "2026-03-11T00:00:00Z")});
  vzl::Settings settings;
  settings.veltoAccount = "anna@velto.app";
  settings.autoUpdate = false;
  // Saved into the folder the state was loaded from; the snapshot must pick up the account and the
  // switch from there.
  ASSERT_TRUE(vzl::Settings::save(dir.path, settings));
  vzl::set_api_status(*state, "Zozevadir could not open its local port.");
  state->lan_status.set(vzl::LanStatus{true, 47822, "address in use"});
  state->pending_link.set(vzl::PendingLink{"K7Q2", std::nullopt, "waiting"});
  state->updater_status.with([](vzl::UpdaterStatus& u) {
    u.lastCheckedAt = at("2026-03-10T11:59:00Z");
    u.lastDone = "Renewed My App.";
    u.waiting.push_back({"My App", "Anna's iPhone", std::nullopt, at("2026-03-10T11:00:00Z")});
  });
  state->library_state.with([](vzl::LibraryState& l) {
    l.apps = std::vector<vzl::AccountApp>{{"a1", "My App", "one.velto.my", true, std::nullopt}};
    l.updates.push_back({"a1", "My App", "one.velto.my", "R1", true});
    l.making = vzl::LibraryInstall{"a2", "Next", "one.velto.next", "R1", at("2026-03-10T11:58:00Z"), "It failed."};
  });

  Json s = snap();
  EXPECT_EQ(s["pairedDevices"].dump(), R"([{"name":"Wi-Fi phone","udid":"W1"}])");
  // A phone with Wi-Fi connections on is not set up by that alone (they are
  // on right after Trust); the status answer still names it.
  EXPECT_EQ(s["setUpDevices"].dump(),
            R"([{"name":"Set-up phone","udid":"S1"},{"name":"Record phone","udid":"R1"}])");
  // With this choice the Wi-Fi time counts as well, so W1 joins in its wireless-list place, ahead
  // of S1; phones known only from records still come last.
  EXPECT_EQ(vzl::snapshot_set_up(state->wireless_list.copy(), state->install_records.copy(),
                                 vzl::SetUpFrom::SetUpTimeOrWifi)
                .dump(),
            R"([{"name":"Wi-Fi phone","udid":"W1"},{"name":"Set-up phone","udid":"S1"},)"
            R"({"name":"Record phone","udid":"R1"}])");
  // Soonest expiry first, equal expiries in file order.
  std::vector<std::string> order;
  // "c" ends on the 11th and goes first; "b" and "a" both end on the 12th, and "b" stays ahead
  // because it was stored first, not by name.
  for (const auto& i : s["installs"]) order.push_back(i["bundleId"]);
  EXPECT_EQ(order, (std::vector<std::string>{"one.velto.c", "one.velto.b", "one.velto.a"}));
  EXPECT_EQ(s["apiError"], "Zozevadir could not open its local port.");
  EXPECT_EQ(s["lan"].dump(), R"({"error":"address in use","launcherPaired":true,"port":47822})");
  EXPECT_EQ(s["connect"].dump(), R"({"code":"K7Q2","message":null,"state":"waiting"})");
  EXPECT_EQ(s["velto"].dump(),
            R"({"account":"anna@velto.app","autoUpdate":false,"problem":null,"startWithComputer":true,)"
            R"("updater":{"lastCheckedAt":"2026-03-10T11:59:00Z","lastDone":"Renewed My App.","problem":null,)"
            R"("renewalProblem":null,"waiting":[{"appName":"My App","deviceName":"Anna's iPhone",)"
            R"("since":"2026-03-10T11:00:00Z","wifiName":null}]}})");
  EXPECT_EQ(s["library"].dump(),
            R"({"apps":[{"built":true,"bundleId":"one.velto.my","id":"a1","name":"My App","updatedAt":null}],)"
            R"("making":{"appId":"a2","appName":"Next","bundleId":"one.velto.next","failed":"It failed.",)"
            R"("startedAt":"2026-03-10T11:58:00Z","udid":"R1"},)"
            R"("updates":[{"appId":"a1","appName":"My App","bundleId":"one.velto.my","udid":"R1",)"
            R"("updateAvailable":true}]})");
}

// get_state through the dispatcher: the main thread answers whether the
// window is visible; the snapshot comes back whole.
TEST(GetState, AnswersThroughTheDispatcher) {
  // This test does not use the Snapshot fixture, so it clears the mux choice itself.
  vzl::reset_mux_choice_for_tests();
  ShellFixture f;
  f.shell.main->visible = true;
  auto r = std::make_shared<vz::platform::testing::RecordingResponder>();
  vz::platform::Invocation inv{"get_state", Json::object(), r};
  // True means only that the command was taken; the answer reaches the responder later, while the
  // loop below runs.
  ASSERT_TRUE(vzl::invoke_handler(f.app, inv));
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  // The test plays both threads in turn: it runs the io work briefly, then whatever was posted to
  // the main thread, until the answer is in or a minute has passed.
  while (!r->settled() && std::chrono::steady_clock::now() < deadline) {
    f.io.run_for(std::chrono::milliseconds(5));
    // An io_context that ran out of work stays stopped, and later run_for calls would return at
    // once without this.
    f.io.restart();
    std::deque<std::function<void()>> posted;
    {
      // The queue is swapped out under the lock and run after it is released, so a posted function
      // can post again without waiting on a lock this thread holds.
      std::lock_guard lock(f.shell.mu);
      posted.swap(f.shell.posted);
    }
    for (auto& fn : posted) fn();
  }
  // Also ends the test when the loop ran out of time, before the missing value is read.
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(without_own_facts(r->value()).dump(), kEmpty);

  // A window that never answers (the main thread is busy) still gets the snapshot.
  auto slow = f.call("get_state", Json::object());
  ASSERT_TRUE(slow->ok());
  EXPECT_EQ(slow->value().size(), 26u);

  // Before the managed state exists.
  f.app.state.reset();
  // With the state gone, the command must still be answered, as a failure carrying the "still
  // starting" text.
  auto early = f.call("get_state", Json::object());
  EXPECT_FALSE(early->ok());
  EXPECT_EQ(early->value(), vzl::kStillStarting);
}
