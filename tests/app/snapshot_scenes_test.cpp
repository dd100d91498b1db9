// The core's own snapshots along a first setup, with phones on the simulated
// multiplexer, written as JSON files for the page's tests (VZ_CORE_SNAPSHOT_DIR):
// the page's screen logic is checked against exactly what get_state answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/jobs.hpp"
#include "app/settings.hpp"
#include "app/snapshot.hpp"
#include "phones/phones_world.hpp"

namespace phones_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const char* const kUdid = "00008120-001C4D2A0E91801E";
const char* const kName = "Mia's iPhone";
const char* const kEmail = "mia.jensen@example.com";

class CoreSnapshots : public PhonesWorld {
 protected:
  // Every phone answers: the program's own time limits, so that a busy
  // machine never turns a slow reply into a phone left out of a snapshot.
  // The snapshots move the phone clock themselves.
  double scale() const override { return 1.0; }
  void SetUp() override {
    PhonesWorld::SetUp();
    fs::create_directories(state_->data_dir);
    const char* dir = std::getenv("VZ_CORE_SNAPSHOT_DIR");
    out_ = dir && *dir ? fs::path(dir) : dir_ / "snapshots";
    fs::create_directories(out_);
  }

  // Linked to the Velto account and signed in to Apple: the phone steps next.
  void linked_and_signed_in() {
    vzl::Settings s;
    s.veltoAccount = kEmail;
    ASSERT_TRUE(vzl::Settings::save(state_->data_dir, s));
    vzl::SignInStatus in;
    in.state = "signedIn";
    in.email = kEmail;
    vzl::set_sign_in_status(*state_, in);
    state_->library_state.with([](vzl::LibraryState& l) {
      l.apps = std::vector<vzl::AccountApp>{
          {"app-habit", "Habit Garden", "one.velto.app.habitgarden", true, "2026-03-01T09:00:00Z"}};
    });
  }

  // A fresh snapshot (the phone-list cache is let go first), written as
  // <name>.json: {"takenAt": the snapshot's time, "snapshot": get_state's answer}.
  vz::Json take(const std::string& name) {
    vzl::phone_clock::advance(vzl::phone_clock::scaled(seconds(3)));
    vz::Json snap = run(vzl::state_snapshot(*state_));
    vz::Json file{{"takenAt", vz::format_rfc3339(vz::utc_now())}, {"snapshot", snap}};
    std::ofstream(out_ / (name + ".json")) << file.dump(2) << "\n";
    return snap;
  }

  // The one listed phone; null when the list holds none or several, whose
  // fields then throw and fail the test instead of reading past the list.
  static const vz::Json& only_phone(const vz::Json& s) {
    static const vz::Json none;
    EXPECT_EQ(s["devices"].size(), 1u);
    return s["devices"].size() == 1 ? s["devices"][0] : none;
  }

  void add_job(const std::string& id, vzl::JobState st, bool finished) {
    vzl::InstallJob j;
    j.id = id;
    j.appId = "app-habit";
    j.appName = "Habit Garden";
    j.bundleId = "one.velto.app.habitgarden";
    j.deviceUdid = kUdid;
    j.message = st == vzl::JobState::Done     ? "Habit Garden is on your iPhone."
                : st == vzl::JobState::Failed ? "Your iPhone is locked, so unlock it and try again."
                                              : "Copying Habit Garden to your iPhone";
    j.progress = finished ? 1.0f : 0.6f;
    j.state = st;
    j.startedAt = vz::utc_now() - seconds(60);
    if (finished) j.finishedAt = vz::utc_now() - seconds(5);
    state_->job_table.with([&](vzl::JobTable& t) { t[id] = j; });
  }

  fs::path out_;
};

TEST_F(CoreSnapshots, FirstSetupOnTheCable) {
  vz::Json s = take("first-start");
  EXPECT_TRUE(s["devices"].empty());
  EXPECT_TRUE(s["velto"]["account"].is_null());

  vzl::SignInStatus code;
  code.state = "needsCode";
  code.email = kEmail;
  code.phoneNumbers = {{2, "+49 ••• •• 42"}};
  vzl::set_sign_in_status(*state_, code);
  s = take("sign-in-code");
  EXPECT_EQ(s["signIn"]["state"], "needsCode");

  linked_and_signed_in();
  s = take("no-phone");
  EXPECT_TRUE(s["devices"].empty());

  auto& sim = add_phone({kUdid, kName, "18.2", false});
  set_developer_mode(sim, std::nullopt);
  s = take("cable-before-trust");
  EXPECT_EQ(only_phone(s)["trust"], "no");
  EXPECT_FALSE(only_phone(s)["trusted"].get<bool>());

  // Trust: the pair record appears; Developer Mode cannot be read yet. The
  // phone list turns on the phone's Wi-Fi connections at once.
  pair(sim);
  s = take("trusted-developer-mode-unknown");
  EXPECT_TRUE(only_phone(s)["trusted"].get<bool>());
  EXPECT_EQ(only_phone(s)["developerModeState"], "unknown");
  EXPECT_EQ(s["pairedDevices"].size(), 1u);

  set_developer_mode(sim, false);
  s = take("trusted-developer-mode-off");
  EXPECT_EQ(only_phone(s)["developerModeState"], "off");

  set_developer_mode(sim, true);
  s = take("trusted-developer-mode-on");
  EXPECT_EQ(only_phone(s)["developerModeState"], "on");
  EXPECT_EQ(s["setUpDevices"].size(), 1u);

  // A job asked for by a download address alone carries no app id.
  add_job("job-installing", vzl::JobState::Installing, false);
  state_->job_table.with([](vzl::JobTable& t) { t["job-installing"].appId.reset(); });
  state_->library_state.with([](vzl::LibraryState& l) {
    l.making = vzl::LibraryInstall{"app-habit", "Habit Garden", "one.velto.app.habitgarden", kUdid,
                                   vz::utc_now() - seconds(30), std::nullopt};
  });
  s = take("job-running");
  EXPECT_EQ(s["job"]["state"], "installing");

  state_->job_table.with([](vzl::JobTable& t) { t.clear(); });
  state_->library_state.with([](vzl::LibraryState& l) { l.making.reset(); });
  add_job("job-done", vzl::JobState::Done, true);
  vzl::InstallRecord r;
  r.bundleId = r.signedBundleId = "one.velto.app.habitgarden";
  r.appName = "Habit Garden";
  r.udid = kUdid;
  r.deviceName = kName;
  r.installedAt = vz::utc_now() - seconds(5);
  r.expiresAt = r.installedAt + std::chrono::hours(24 * 7);
  state_->install_records.set({r});
  s = take("job-done");
  EXPECT_EQ(s["job"]["state"], "done");

  // Unplugged: the phone is away and remembered as set up.
  mux_->detach(sim.device_id);
  s = take("set-up-phone-away");
  EXPECT_TRUE(s["devices"].empty());
}

// Trusted, then away before Developer Mode is on: unplugged at once, or gone
// to restart for Developer Mode and not back when that wait runs out. The
// phone's Wi-Fi connections are on, yet it is not set up.
TEST_F(CoreSnapshots, TrustedThenAwayBeforeDeveloperMode) {
  linked_and_signed_in();
  auto& sim = add_phone({kUdid, kName, "18.2", false});
  set_developer_mode(sim, std::nullopt);
  pair(sim);
  vz::Json s = take("trusted-then-away-first");
  EXPECT_TRUE(only_phone(s)["trusted"].get<bool>());

  mux_->detach(sim.device_id);
  s = take("trusted-then-away");
  EXPECT_TRUE(s["devices"].empty());
  EXPECT_EQ(s["pairedDevices"].size(), 1u);
  EXPECT_TRUE(s["setUpDevices"].empty());

  // Back with Developer Mode off: the phone is asked to show its switch,
  // then leaves the cable to restart.
  set_developer_mode(sim, false);
  attach(sim, "USB");
  s = take("restart-wait-first");
  EXPECT_EQ(only_phone(s)["developerModeState"], "off");
  EXPECT_TRUE(only_phone(s)["developerModeRevealed"].get<bool>());
  mux_->detach(sim.device_id);
  s = take("restart-wait-restarting");
  EXPECT_EQ(s["restartingDevices"].size(), 1u);
  vzl::phone_clock::advance(vzl::phone_clock::scaled(seconds(150)));
  s = take("restart-wait-over");
  EXPECT_TRUE(s["restartingDevices"].empty());
  EXPECT_TRUE(s["setUpDevices"].empty());
  EXPECT_EQ(s["pairedDevices"].size(), 1u);
}

// One phone set up and then away; a second phone trusted whose Developer Mode
// cannot be read (locked), which stays so for a while, and is then read as on.
TEST_F(CoreSnapshots, SecondPhoneAfterOneSetUp) {
  linked_and_signed_in();
  auto& first = add_phone({kUdid, kName, "18.2", false});
  set_developer_mode(first, true);
  pair(first);
  vz::Json s = take("first-phone-set-up");
  EXPECT_EQ(s["setUpDevices"].size(), 1u);
  mux_->detach(first.device_id);

  auto& second = add_phone({"00008030-000B1C2D3E4F5061", "Mia's work iPhone", "18.2", false});
  set_developer_mode(second, std::nullopt);
  pair(second);
  s = take("second-phone-developer-mode-unknown");
  EXPECT_TRUE(only_phone(s)["trusted"].get<bool>());
  EXPECT_EQ(only_phone(s)["developerModeState"], "unknown");
  ASSERT_EQ(s["setUpDevices"].size(), 1u);
  EXPECT_EQ(s["setUpDevices"][0]["udid"], kUdid);

  vzl::phone_clock::advance(vzl::phone_clock::scaled(std::chrono::minutes(10)));
  s = take("second-phone-still-locked");
  EXPECT_EQ(only_phone(s)["developerModeState"], "unknown");

  set_developer_mode(second, true);
  s = take("second-phone-developer-mode-on");
  EXPECT_EQ(only_phone(s)["developerModeState"], "on");
  EXPECT_EQ(s["setUpDevices"].size(), 2u);
}

// Every part that can hold something holds something, so the page's tests
// see the type of every key.
TEST_F(CoreSnapshots, EveryPartFilled) {
  linked_and_signed_in();
  vzl::SignInStatus failed;
  failed.state = "failed";
  failed.email = kEmail;
  failed.message = "That Apple ID email or password is not right, so check both and try again.";
  vzl::set_sign_in_status(*state_, failed);
  vzl::set_api_status(*state_, "Zozevadir could not open its local port.");
  state_->lan_status.set(vzl::LanStatus{true, 47822, "address in use"});
  state_->pending_link.set(vzl::PendingLink{"KQ7P-M2XD", "That took too long, so press Connect again.", "waiting"});
  state_->opening_request.set(vzl::OpeningRequest{"app-habit", "Habit Garden", std::chrono::steady_clock::now()});
  state_->restarting_phones.with([](auto& m) { m["00008030-000B1C2D3E4F5061"] = vzl::RestartingPhone{vzl::phone_clock::now(), "Ben's iPhone"}; });
  state_->updater_status.with([](vzl::UpdaterStatus& u) {
    u.lastCheckedAt = vz::utc_now();
    u.lastDone = "Renewed Habit Garden.";
    u.problem = "Zozevadir could not reach Velto.";
    u.renewalProblem = "Habit Garden could not be renewed.";
    u.waiting.push_back({"Habit Garden", kName, "Jensen Home", vz::utc_now()});
  });
  state_->library_state.with([](vzl::LibraryState& l) {
    l.updates.push_back({"app-habit", "Habit Garden", "one.velto.app.habitgarden", kUdid, true});
    l.making = vzl::LibraryInstall{"app-tally", "Tide Tally", "one.velto.app.tidetally", kUdid, vz::utc_now(),
                                   "Velto could not make the iPhone version."};
  });
  add_job("job-failed", vzl::JobState::Failed, true);
  state_->job_table.with([](vzl::JobTable& t) { t["job-failed"].code = "phoneLocked"; });
  auto& sim = add_phone({kUdid, kName, "18.2", true});
  set_developer_mode(sim, true);
  vz::Json s = take("every-part-filled");
  EXPECT_EQ(s["apple"]["reason"], "appleSignIn");
  EXPECT_EQ(s["restartingDevices"].size(), 1u);
  EXPECT_EQ(s["opening"]["appId"], "app-habit");
}

TEST_F(CoreSnapshots, PhoneOverTheNetwork) {
  linked_and_signed_in();
  auto& sim = add_phone({kUdid, kName, "18.2", true, "Network"});
  set_developer_mode(sim, true);
  vz::Json s = take("network-phone");
  EXPECT_EQ(only_phone(s)["connection"], "network");
}

}  // namespace
}  // namespace phones_test
