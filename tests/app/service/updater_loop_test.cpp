// The updater against the fake Velto service: the device-build install with
// its report, the job wait, the install_app command, and the cycles of the
// loop (updates, renewals, requests, the waiting list, unlinking, back-off).
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "app/service/library.hpp"
#include "app/wireless.hpp"
#include "updater_world.hpp"

namespace {

using namespace updater_test;
using fakes::velto::json_answer;
using nlohmann::json;

class DeviceBuildInstall : public ::testing::Test, public UpdaterWorld {
 protected:
  vz::Status install(std::string app_id, std::string bundle = "one.notes") {
    return run(vzl::install_account_app(tokens.value.value(), app_id, "Notes", "U1", bundle, state, http(),
                                        clock.clock()));
  }
};

TEST_F(DeviceBuildInstall, InstallsTheBuildAndReportsIt) {
  velto.set_app_build("a/b c", {ipa_url("notes.ipa"), "b7"});
  auto expires = vz::format_rfc3339(clock.utc() + 604800s);  // the stub ends the job as it starts
  ASSERT_TRUE(install("a/b c"));
  auto builds = velto.requests("POST", "/api/zozevadir/apps/a%2Fb%20c/device-build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].header("authorization"), "Zozevadir " + velto.token);
  EXPECT_EQ(builds[0].body, "{}");
  ASSERT_EQ(jobs.requests.size(), 1u);
  const auto& r = jobs.requests[0];
  EXPECT_EQ(r.ipaUrl, ipa_url("notes.ipa"));
  EXPECT_EQ(std::get<vzl::IpaSource::Download>(r.source.from).url, ipa_url("notes.ipa"));
  EXPECT_EQ(r.appName, "Notes");
  EXPECT_EQ(r.bundleId, "one.notes");
  EXPECT_EQ(r.udid, "U1");
  EXPECT_EQ(r.appId, "a/b c");
  auto reports = velto.install_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(velto.requests("POST", "/api/zozevadir/installs")[0].body,
            R"({"udid":"U1","appId":"a/b c","bundleId":"one.notes","expiresAt":")" + expires +
                R"(","buildId":"b7"})");

  // The service's own app asks its own endpoint; the report keeps velto-app.
  ASSERT_TRUE(install("velto-app", "one.velto.ios"));
  EXPECT_EQ(requests_to("POST", "/api/zozevadir/velto-app/device-build"), 1u);
  EXPECT_EQ(velto.install_reports().back()["appId"], "velto-app");

  // No buildId and a job without expiresAt: no buildId key, expiresAt null.
  velto.set_app_build("plain", {ipa_url("plain.ipa"), std::nullopt});
  state->run_install_job = [](std::shared_ptr<vzl::AppState> s, std::string id, vzl::InstallRequest) {
    vzl::finish_job(*s, id, vzl::JobState::Done, "done");
  };
  ASSERT_TRUE(install("plain"));
  EXPECT_EQ(velto.requests("POST", "/api/zozevadir/installs").back().body,
            R"({"udid":"U1","appId":"plain","bundleId":"one.notes","expiresAt":null})");

  // A refused report leaves the install a success.
  velto.queue("POST", "/api/zozevadir/installs", json_answer(500, "{}"));
  EXPECT_TRUE(install("plain"));
}

TEST_F(DeviceBuildInstall, FailuresBecomeOneSentence) {
  struct Case {
    int status;
    std::string sentence;
  };
  const Case cases[] = {
      {503, "Velto's Mac can't build right now, so please try again in a few minutes."},
      {429, "Velto's Mac can't build right now, so please try again in a few minutes."},
      {422, "Your app didn't build for iPhone, so send a message in chat to fix it first."},
      {404, "Velto couldn't make the iPhone version of this app, so try again in a minute."},
      {401, "Velto couldn't make the iPhone version of this app, so try again in a minute."},
  };
  for (const auto& c : cases) {
    velto.queue("POST", "/api/zozevadir/apps/a1/device-build", json_answer(c.status, "{}"));
    auto st = install("a1");
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().message(), c.sentence) << c.status;
  }
  // A 200 answer that is not a device build counts as Unavailable.
  velto.queue("POST", "/api/zozevadir/apps/a1/device-build", json_answer(200, R"({"buildId":"x"})"));
  EXPECT_EQ(install("a1").error().message(), cases[0].sentence);
  // An address the service may not send starts nothing.
  velto.set_app_build("a1", {"https://elsewhere.example/x.ipa", "b1"});
  EXPECT_EQ(install("a1").error().message(), "Zozevadir only installs apps downloaded from Velto.");
  EXPECT_TRUE(jobs.requests.empty());
  EXPECT_EQ(tokens.get(), velto.token);  // an Unlinked build answer leaves the link alone

  // A failed job gives its own sentence unchanged, and nothing is reported.
  velto.set_app_build("a1", {ipa_url("notes.ipa"), "b1"});
  jobs.mode = StubJobs::Fail;
  EXPECT_EQ(install("a1").error().message(), jobs.fail_message);
  EXPECT_TRUE(velto.install_reports().empty());
}

TEST_F(DeviceBuildInstall, WaitCountsOnlyTheRunAndLateEndsAreReported) {
  velto.set_app_build("a1", {ipa_url("notes.ipa"), "b1"});
  jobs.mode = StubJobs::Hold;
  // A job that waits three hours behind other installs and then finishes is
  // not given up on.
  auto ex = io.get_executor();
  std::optional<vz::Status> outcome;
  asio::co_spawn(
      ex,
      vzl::install_account_app(velto.token, "a1", "Notes", "U1", "one.notes", state, http(), clock.clock()),
      [&](std::exception_ptr, vz::Status st) { outcome = std::move(st); });
  drive([&] { return !jobs.ids.empty(); });
  std::string id = jobs.ids[0];
  vzl::set_job_message(*state, id, "Waiting for the previous install to finish");
  drive([&] { return clock.utc() >= *vz::parse_rfc3339("2026-12-16T15:00:00Z"); });
  EXPECT_FALSE(outcome);
  // It leaves the queue and runs for most of the limit, then ends done.
  vzl::set_job_state(*state, id, vzl::JobState::Signing, "Signing the app with your Apple ID");
  auto left_queue = clock.utc();
  drive([&] { return clock.utc() >= left_queue + vzl::kJobRunLimit - 10s; });
  EXPECT_FALSE(outcome);
  jobs.finish(*state, id, jobs.requests[0]);
  drive([&] { return outcome.has_value(); });
  EXPECT_TRUE(*outcome);
  ASSERT_EQ(velto.install_reports().size(), 1u);

  // A job that runs past the limit is given up on; its later success still
  // reaches the service.
  outcome.reset();
  asio::co_spawn(
      ex,
      vzl::install_account_app(velto.token, "a1", "Notes", "U1", "one.notes", state, http(), clock.clock()),
      [&](std::exception_ptr, vz::Status st) { outcome = std::move(st); });
  drive([&] { return jobs.ids.size() == 2; });
  id = jobs.ids[1];
  vzl::set_job_state(*state, id, vzl::JobState::Downloading, "Downloading the app from Velto");
  drive([&] { return outcome.has_value(); });
  EXPECT_EQ(outcome->error().message(), "The install took too long, so unlock your iPhone and try again.");
  EXPECT_EQ(velto.install_reports().size(), 1u);
  auto expires = vz::format_rfc3339(clock.utc() + 604800s);
  jobs.finish(*state, id, jobs.requests[1]);
  drive([&] { return velto.install_reports().size() == 2; });
  EXPECT_EQ(velto.install_reports()[1]["expiresAt"], expires);
  // The late report has ended (it held the state) before the world's run
  // time goes: its answer comes back to that run time.
  drive([&] { return state.use_count() == 1; });
}

class InstallApp : public ::testing::Test, public UpdaterWorld {
 protected:
  vz::Status call(std::optional<std::string> udid = std::nullopt) {
    auto e = env();
    return run(vzl::install_app(state, "a1", "Notes", "one.notes", std::move(udid), e));
  }
  std::optional<vzl::LibraryInstall> making() { return state->library_state.copy().making; }
  bool woken() {
    auto wait = state->updater_wake.wait();
    return run(vz::with_timeout(std::move(wait), 1ms));
  }
};

TEST_F(InstallApp, ChecksTheLinkTheAppleIdAndThePhone) {
  tokens.value.reset();
  sign_out();
  EXPECT_EQ(call().error().message(), "Connect Velto Zozevadir to your Velto account first.");
  tokens.value = velto.token;
  // A keychain that will not give the token is not "not linked": it says
  // what to do about the keyring.
  tokens.fail_read = true;
  const std::pair<vz::platform::keychain::KeychainError, std::string> refusals[] = {
      {vz::platform::keychain::KeychainError::Locked, "This computer's keychain is locked, so unlock it and try again."},
      {vz::platform::keychain::KeychainError::Unavailable,
       "Your desktop's keyring is not running, so start it and try again."},
      {vz::platform::keychain::KeychainError::Failed, std::string(vzl::kKeychainWouldNotGive)},
  };
  for (const auto& [failure, said] : refusals) {
    tokens.failure = failure;
    EXPECT_EQ(call().error().message(), said);
  }
  tokens.fail_read = false;
  EXPECT_EQ(call().error().message(), "Sign in with your Apple ID first.");
  sign_in();
  phones = {phone("N1", vzl::kNetwork, false), phone("U2", vzl::kUsb, false)};
  EXPECT_EQ(call().error().message(), "Plug your iPhone into this computer, then try again.");
  EXPECT_FALSE(making());
  // An empty udid counts as none; a given one is used unlisted.
  EXPECT_EQ(call("").error().message(), "Plug your iPhone into this computer, then try again.");
  ASSERT_TRUE(call("UNLISTED"));
  drive([&] { return !jobs.requests.empty() && !making(); });
  EXPECT_EQ(jobs.requests[0].udid, "UNLISTED");
}

TEST_F(InstallApp, ChoosesTheCablePhoneAndRecordsTheOutcome) {
  velto.set_app_build("a1", {ipa_url("notes.ipa"), "b1"});
  phones = {phone("N1", vzl::kNetwork), phone("U2", vzl::kUsb)};
  jobs.mode = StubJobs::Hold;
  auto accepted = clock.utc();
  ASSERT_TRUE(call());
  auto m = making();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->udid, "U2");
  EXPECT_EQ(m->startedAt, accepted);
  EXPECT_FALSE(m->failed);
  drive([&] { return !jobs.ids.empty(); });
  // A second call while it runs changes nothing.
  ASSERT_TRUE(run(vzl::install_app(state, "a2", "Other", "one.other", "U9", env())));
  EXPECT_EQ(making()->appId, "a1");
  jobs.finish(*state, jobs.ids[0], jobs.requests[0]);
  drive([&] { return !making(); });
  EXPECT_TRUE(woken());

  // Only trusted network phones: the first of them. A failure is kept.
  phones = {phone("U3", vzl::kUsb, false), phone("N1", vzl::kNetwork), phone("N2", vzl::kNetwork)};
  jobs.mode = StubJobs::Fail;
  ASSERT_TRUE(call());
  drive([&] { return making() && making()->failed; });
  EXPECT_EQ(making()->udid, "N1");
  EXPECT_EQ(*making()->failed, jobs.fail_message);
  EXPECT_TRUE(woken());
  // The next call replaces the failed one.
  jobs.mode = StubJobs::Done;
  ASSERT_TRUE(call());
  drive([&] { return !making(); });
  EXPECT_EQ(jobs.requests.size(), 3u);
}

TEST_F(InstallApp, NoServiceClientDoesNotLeaveTheInstallInProgress) {
  state->library_state.with([&](vzl::LibraryState& l) {
    l.making = vzl::LibraryInstall{"a1", "Notes", "one.notes", "U1", clock.utc(), std::nullopt};
  });
  vzl::set_service_trust_anchors({"not a certificate"});
  ASSERT_FALSE(vzl::http_client());
  run_void(vzl::run_library_install(state, velto.token, "a1", "Notes", "one.notes", "U1", clock.clock()));
  auto m = making();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->failed, std::string(vzl::kNoServiceClient));
  EXPECT_TRUE(woken());
  EXPECT_TRUE(jobs.requests.empty());
  vzl::set_service_trust_anchors({fakes::velto::FakeVelto::ca_pem()});
}

class UpdaterCycle : public ::testing::Test, public UpdaterWorld {
 protected:
  static json remote(std::string app_id, std::string bundle, std::string udid, bool update,
                     std::optional<std::string> latest = std::nullopt) {
    json j{{"appId", app_id}, {"appName", "Notes"}, {"udid", udid}, {"bundleId", bundle},
           {"buildId", "b1"}, {"updateAvailable", update}};
    if (latest) j["latestBuildId"] = *latest;
    return j;
  }
  static json request(std::string app_id, std::string bundle, std::string udid, std::string requested_at) {
    return json{{"appId", app_id}, {"appName", "Maps"}, {"udid", udid}, {"bundleId", bundle},
                {"requestedAt", requested_at}};
  }
};

TEST_F(UpdaterCycle, NewBuildIsInstalledAndReported) {
  add_record("one.notes", "U1", clock.utc() + 5 * 24h);
  velto.set_updates(json::array({remote("a1", "one.notes", "U1", true, "b2")}), json::array(), 45);
  velto.set_apps(json::array({{{"id", "a1"}, {"name", "Notes"}, {"bundleId", "one.notes"}}}));
  velto.set_app_build("a1", {ipa_url("notes-b2.ipa"), "b2"});
  auto started = clock.utc();
  ASSERT_TRUE(poll());

  ASSERT_EQ(jobs.requests.size(), 1u);
  EXPECT_EQ(jobs.requests[0].ipaUrl, ipa_url("notes-b2.ipa"));
  auto reports = velto.install_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["buildId"], "b2");
  EXPECT_EQ(notes, std::vector<std::string>{"Updated Notes on your iPhone"});
  auto s = status();
  EXPECT_EQ(s.lastDone, "Updated Notes on your iPhone.");
  EXPECT_EQ(s.lastCheckedAt, started);
  EXPECT_FALSE(s.problem);
  EXPECT_EQ(memory.pollSeconds, 45u);
  auto lib = state->library_state.copy();
  ASSERT_TRUE(lib.apps);
  EXPECT_EQ(lib.apps->at(0).id, "a1");
  ASSERT_EQ(lib.updates.size(), 1u);
  EXPECT_TRUE(lib.updates[0].updateAvailable);

  // The attempt is held back while the service still offers the same build.
  ASSERT_TRUE(poll());
  EXPECT_EQ(jobs.requests.size(), 1u);
  // An unreadable apps answer leaves the list as it was.
  velto.queue("GET", "/api/zozevadir/apps", json_answer(200, R"({"apps":null})"));
  ASSERT_TRUE(poll());
  EXPECT_EQ(state->library_state.copy().apps->size(), 1u);
}

TEST_F(UpdaterCycle, DueAppIsRenewedFromTheKeptPackage) {
  struct Case {
    std::chrono::seconds lasts;
    std::string text;
  };
  const Case cases[] = {{604800s, "Renewed Notes on your iPhone for another 7 days"},
                        {365 * 86400s, "Renewed Notes on your iPhone for another 365 days"}};
  for (const auto& c : cases) {
    auto record = add_record("one.notes", "U1", clock.utc() + 172800s);
    velto.set_updates(json::array({remote("a1", "one.notes", "U1", false)}), json::array());
    jobs.lasts = c.lasts;
    size_t before = jobs.requests.size();
    ASSERT_TRUE(poll());
    ASSERT_EQ(jobs.requests.size(), before + 1);
    const auto& r = jobs.requests.back();
    EXPECT_EQ(std::get<vzl::IpaSource::Saved>(r.source.from).path, record.ipaPath);
    EXPECT_EQ(r.ipaUrl, record.ipaUrl);
    EXPECT_EQ(r.appId, "a1");
    EXPECT_EQ(velto.install_reports().back()["buildId"], "b1");
    EXPECT_EQ(notes.back(), c.text);
    EXPECT_EQ(status().lastDone, c.text + ".");
    // The renewed record is no longer due.
    ASSERT_TRUE(poll());
    EXPECT_EQ(jobs.requests.size(), before + 1);
  }
}

TEST_F(UpdaterCycle, FailedRenewalWarnsOncePerKey) {
  add_record("one.notes", "U1", clock.utc() + 86399s, "  ");
  jobs.mode = StubJobs::Fail;
  ASSERT_TRUE(poll());
  std::string warning = "   stops opening in less than a day, so open Velto Zozevadir and press Reinstall";
  EXPECT_EQ(notes, std::vector<std::string>{warning});
  EXPECT_EQ(status().renewalProblem, "Zozevadir couldn't renew your app. " + jobs.fail_message);
  // Held back for 1,800 s, then tried again without a second warning.
  clock.advance(1799s);
  ASSERT_TRUE(poll());
  EXPECT_EQ(jobs.requests.size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(poll());
  EXPECT_EQ(jobs.requests.size(), 2u);
  EXPECT_EQ(notes.size(), 1u);
  // A renewal that works clears the warning; a later failure may warn again.
  clock.advance(1800s);
  jobs.mode = StubJobs::Done;
  jobs.lasts = 3600s;  // still less than a day left
  ASSERT_TRUE(poll());
  EXPECT_EQ(notes.back(), "Renewed    on your iPhone");
  EXPECT_FALSE(status().renewalProblem);
  jobs.mode = StubJobs::Fail;
  ASSERT_TRUE(poll());
  EXPECT_EQ(notes.back(), warning);
  EXPECT_EQ(notes.size(), 3u);
}

TEST_F(UpdaterCycle, AutoUpdateOffStillCarriesOutRequests) {
  add_record("one.notes", "U1", clock.utc() + 3600s);
  velto.set_updates(json::array({remote("a1", "one.notes", "U1", true, "b2")}),
                    json::array({request("a2", "one.maps", "U1", "2026-12-16T11:59:00Z")}));
  velto.set_app_build("a2", {ipa_url("maps.ipa"), "m1"});
  set_auto_update(false);
  ASSERT_TRUE(poll());
  ASSERT_EQ(jobs.requests.size(), 1u);
  EXPECT_EQ(jobs.requests[0].bundleId, "one.maps");
  EXPECT_EQ(notes, std::vector<std::string>{"Put Maps on your iPhone"});

  // A request that fails goes back to the service with the install's sentence.
  velto.set_updates(json::array(), json::array({request("a3", "one.cal", "U1", "t")}));
  velto.queue("POST", "/api/zozevadir/apps/a3/device-build", json_answer(422, "{}"));
  ASSERT_TRUE(poll());
  auto failed = velto.failed_requests();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (json{{"appId", "a3"},
                             {"message", "Your app didn't build for iPhone, so send a message in chat to fix it first."},
                             {"udid", "U1"}}));
  EXPECT_FALSE(status().renewalProblem);
}

TEST_F(UpdaterCycle, UnlinkedForgetsTheLinkAndRenewalsGoOn) {
  ASSERT_TRUE(vzl::Settings::change(dir.path, [](vzl::Settings& s) { s.veltoAccount = "mia@example.com"; }));
  add_record("one.notes", "U1", clock.utc() + 3600s);
  velto.queue("GET", "/api/zozevadir/updates", json_answer(401, "{}"));
  EXPECT_TRUE(poll());  // no back-off for a link that is gone
  EXPECT_FALSE(tokens.get());
  EXPECT_FALSE(vzl::Settings::load(dir.path).veltoAccount);
  EXPECT_EQ(status().problem, vzl::unlinked_problem());
  EXPECT_EQ(jobs.requests.size(), 1u);  // the due renewal still ran
  EXPECT_TRUE(velto.install_reports().empty());

  // Later cycles ask the service nothing and still renew.
  size_t asked = velto.requests().size();
  add_record("one.maps", "U1", clock.utc() + 7200s, "Maps");
  EXPECT_TRUE(poll());
  EXPECT_EQ(velto.requests().size(), asked);
  EXPECT_EQ(jobs.requests.size(), 2u);
  EXPECT_EQ(notes.back(), "Renewed Maps on your iPhone for another 7 days");
}

TEST_F(UpdaterCycle, UnreachableServiceSetsTheProblemUntilItAnswers) {
  const fakes::velto::FakeResponse bad[] = {
      json_answer(503, "{}"), json_answer(429, "{}"), json_answer(404, "{}"),
      json_answer(200, R"({"installs":null})"), json_answer(200, "[]"),
      json_answer(200, "{\"pollSeconds\":30,\"pollSeconds\":31}"),
      json_answer(200, "{\"pad\":\"" + std::string(1'000'001, 'x') + "\"}"),
  };
  for (const auto& answer : bad) {
    velto.queue("GET", "/api/zozevadir/updates", answer);
    EXPECT_FALSE(poll()) << answer.status << " " << answer.body.substr(0, 40);
    EXPECT_EQ(status().problem, "Velto can't be reached right now, so updates wait until it can.");
    EXPECT_FALSE(status().lastCheckedAt);
  }
  EXPECT_EQ(requests_to("GET", "/api/zozevadir/apps"), 0u);
  EXPECT_EQ(tokens.get(), velto.token);
  EXPECT_TRUE(poll());
  EXPECT_FALSE(status().problem);
  EXPECT_EQ(status().lastCheckedAt, clock.utc());
}

TEST_F(UpdaterCycle, WithoutAnAppleIdRequestsAreReportedOncePerHalfHour) {
  sign_out();
  add_record("one.notes", "U1", clock.utc() + 3600s);
  velto.set_updates(json::array(), json::array({request("a2", "one.maps", "U1", "t1")}));
  state->updater_status.with([&](vzl::UpdaterStatus& u) { u.waiting.push_back({"Old", "", std::nullopt, {}}); });
  ASSERT_TRUE(poll());
  auto failed = velto.failed_requests();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"],
            "Velto Zozevadir on your computer is signed out of your Apple ID, so open it and sign in.");
  EXPECT_TRUE(status().waiting.empty());
  EXPECT_TRUE(jobs.requests.empty());  // the renewal waits for a sign-in
  clock.advance(1799s);
  ASSERT_TRUE(poll());
  EXPECT_EQ(velto.failed_requests().size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(poll());
  EXPECT_EQ(velto.failed_requests().size(), 2u);
}

TEST_F(UpdaterCycle, RequestWaitsForItsPhoneThenGoesBackToTheService) {
  state->wireless_list.with([&](vzl::Wireless& w) {
    vzl::WirelessDevice d;
    d.udid = "0000-AAAA";
    d.name = "Mia's iPhone";
    d.wifiEnabledAt = clock.utc();
    w.devices.push_back(d);
  });
  // Asked for five minutes ago; the phone is off the Wi-Fi.
  auto asked = vz::format_rfc3339(clock.utc() - 300s);
  velto.set_updates(json::array(), json::array({request("a2", "one.maps", "0000aaaa", asked),
                                                request("a3", "one.cal", "U7", "not a time")}));
  wifi.insert_or_assign("U7", vzl::user_error(vzl::wifi_reach_message(vzl::WifiReachFailure::NoAnswer)));
  auto first_miss = clock.utc();
  ASSERT_TRUE(poll());
  EXPECT_EQ(reached, (std::vector<std::string>{"0000aaaa", "U7"}));
  auto s = status();
  ASSERT_EQ(s.waiting.size(), 2u);
  EXPECT_EQ(s.waiting[0].appName, "Maps");
  EXPECT_EQ(s.waiting[0].deviceName, "Mia's iPhone");
  EXPECT_EQ(s.waiting[0].since, first_miss);
  EXPECT_EQ(s.waiting[1].deviceName, "");
  EXPECT_EQ(s.problem, vzl::wifi_reach_message(vzl::WifiReachFailure::NoAnswer));
  EXPECT_TRUE(velto.failed_requests().empty());
  EXPECT_TRUE(jobs.requests.empty());

  // 1,800 s after it was asked for, the first is reported; the second counts
  // from the cycle that first missed its phone.
  clock.advance(1500s);
  ASSERT_TRUE(poll());
  auto failed = velto.failed_requests();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "Your iPhone wasn't on the same Wi-Fi as your computer, so try again when it is.");
  ASSERT_EQ(status().waiting.size(), 1u);
  EXPECT_EQ(status().waiting[0].since, first_miss);
  clock.advance(300s);
  ASSERT_TRUE(poll());
  failed = velto.failed_requests();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["message"], vzl::wifi_reach_message(vzl::WifiReachFailure::NoAnswer));
  EXPECT_TRUE(status().waiting.empty());
  EXPECT_TRUE(memory.waiting_since.empty());
  EXPECT_TRUE(jobs.requests.empty());
}

TEST_F(UpdaterCycle, PhoneFoundOverWifiIsInstalledTo) {
  velto.set_updates(json::array(), json::array({request("a2", "one.maps", "W1", "t")}));
  velto.set_app_build("a2", {ipa_url("maps.ipa"), "m1"});
  wifi.insert_or_assign("W1", phone("W1", vzl::kNetwork));
  ASSERT_TRUE(poll());
  EXPECT_EQ(reached, std::vector<std::string>{"W1"});
  ASSERT_EQ(jobs.requests.size(), 1u);
  EXPECT_EQ(jobs.requests[0].udid, "W1");
  EXPECT_TRUE(status().waiting.empty());
}

class UpdaterLoop : public ::testing::Test, public UpdaterWorld {
 protected:
  void start() {
    asio::co_spawn(io.get_executor(), vzl::updater_task(state, env()),
                   asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr) { ended = true; }));
  }
  void finish() {
    stop.emit(asio::cancellation_type::terminal);
    clock.advance(1s);
    drive([&] { return ended; });
  }
  size_t cycles() { return requests_to("GET", "/api/zozevadir/updates"); }
  std::vector<long> waits() {
    std::vector<long> out;
    for (auto d : clock.sleeps) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }

  asio::cancellation_signal stop;
  bool ended = false;
};

TEST_F(UpdaterLoop, BacksOffWhileTheServiceFailsAndComesBack) {
  for (int i = 0; i < 5; ++i) velto.queue("GET", "/api/zozevadir/updates", json_answer(503, "{}"));
  velto.set_updates(json::array(), json::array(), 0);
  start();
  drive([&] { return clock.sleeps.size() >= 8; });
  finish();
  // 20 s first, then 120 .. 900 for failures 1 .. 5, then the service's 30 s.
  auto w = waits();
  w.resize(8);
  EXPECT_EQ(w, (std::vector<long>{20, 120, 240, 480, 900, 900, 30, 30}));
}

TEST_F(UpdaterLoop, WakeUpsEndTheWaitButNotTheFirstOne) {
  clock.auto_advance = false;
  start();
  drive([&] { return clock.sleeping() == 1; });
  state->updater_wake.wake();
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_EQ(cycles(), 0u);
  clock.advance(20s);
  // The pending wake-up ends the wait after the first cycle at once.
  drive([&] { return cycles() == 2 && clock.sleeping() == 1; });
  EXPECT_EQ(waits(), (std::vector<long>{20, 60, 60}));
  // Without one, the next cycle waits for its 60 s.
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_EQ(cycles(), 2u);
  clock.advance(59s);
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_EQ(cycles(), 2u);
  clock.advance(1s);
  drive([&] { return cycles() == 3 && clock.sleeping() == 1; });
  // A wake-up during the wait ends it.
  state->updater_wake.wake();
  drive([&] { return cycles() == 4 && clock.sleeping() == 1; });
  finish();
}

}  // namespace
