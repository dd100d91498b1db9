/*
 * Checks how jobs are started, pruned, updated and ended in the job table, and how the sign-in
 * status wakes the doctor and yields an Apple ID e-mail. The tests work directly on an AppState
 * over a temporary folder, with no phone or service. Jobs go in through start_install_job, are
 * changed by id and are read back with job_by_id. The io_context advances just when a test polls
 * it, which makes the wake count predictable.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/settings.hpp"
#include "app/state.hpp"
#include "test_dir.hpp"

using namespace velto_zozevadir_lib;
using namespace std::chrono;

namespace {

// The state takes the folder's path and io's executor, so both are declared before it and outlive
// the fixture's own hold on it.
struct JobsFixture : ::testing::Test {
  TestDir dir;
  boost::asio::io_context io;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(dir.path, io.get_executor());

  std::string start(const std::string& bundle = "com.x", std::optional<std::string> udid = "U1") {
    InstallRequest r;
    r.appName = "X";
    r.bundleId = bundle;
    r.udid = udid;
    return start_install_job(state, r);
  }
  // Moves the finish time into the past, so that a job's age can be tested without waiting; its
  // state and progress stay as they were.
  void finished_ago(const std::string& id, hours h) {
    state->job_table.with([&](JobTable& t) { t[id].finishedAt = vz::utc_now() - h; });
  }
};

}  // namespace

// The finish time decides, not the start: 25 hours is pruned and 23 hours stays, and so does an
// unfinished job that started 48 hours ago.
TEST_F(JobsFixture, StartPrunesOnlyJobsFinishedADayAgo) {
  std::vector<std::pair<std::string, std::shared_ptr<AppState>>> started;
  // Notes each call instead of installing. It runs within start(), as the count of four is checked
  // without polling io.
  state->run_install_job = [&](std::shared_ptr<AppState> s, std::string id, InstallRequest) {
    started.emplace_back(id, s);
  };
  state->opening_request.set(OpeningRequest{"app", "name", steady_clock::now()});
  auto old_job = start();
  auto recent = start();
  auto running = start();
  finished_ago(old_job, hours(25));
  finished_ago(recent, hours(23));
  state->job_table.with([&](JobTable& t) { t[running].startedAt -= hours(48); });
  auto fresh = start();
  EXPECT_FALSE(job_by_id(*state, old_job));
  EXPECT_TRUE(job_by_id(*state, recent));
  EXPECT_TRUE(job_by_id(*state, running));
  auto job = job_by_id(*state, fresh);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->message, "Starting");
  EXPECT_EQ(job->state, JobState::Connecting);
  EXPECT_EQ(job->deviceUdid, "U1");
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(started.back().first, fresh);
  EXPECT_FALSE(state->opening_request.copy());
}

TEST_F(JobsFixture, SettersAndFinish) {
  auto id = start();
  set_job_progress(*state, id, 0.5f);
  // The job is already Connecting, so just the message changes and the 0.5 stays; the move to
  // Signing below sets progress back to 0.
  set_job_state(*state, id, JobState::Connecting, "Looking");
  EXPECT_EQ(job_by_id(*state, id)->progress, 0.5f);
  EXPECT_EQ(job_by_id(*state, id)->message, "Looking");
  set_job_state(*state, id, JobState::Signing, "Signing");
  EXPECT_EQ(job_by_id(*state, id)->progress, 0.0f);
  // Progress is clamped to 0 through 1: 1.5 becomes 1 and -2 becomes 0.
  for (auto [in, out] : {std::pair{1.5f, 1.0f}, std::pair{-2.0f, 0.0f}, std::pair{0.25f, 0.25f}}) {
    set_job_progress(*state, id, in);
    EXPECT_EQ(job_by_id(*state, id)->progress, out);
  }
  EXPECT_EQ(fail_job(*state, id, "phoneLocked", "Unlock it"), "Unlock it");
  EXPECT_STREQ(job_by_id(*state, id)->code, "phoneLocked");
  finish_job(*state, id, JobState::Failed, "Unlock it");
  auto job = job_by_id(*state, id);
  EXPECT_EQ(job->state, JobState::Failed);
  EXPECT_EQ(job->progress, 0.0f);
  EXPECT_TRUE(job->finishedAt);
  // An unknown id is ignored and must not add an entry to the table.
  set_job_message(*state, "unknown", "ignored");
  EXPECT_FALSE(job_by_id(*state, "unknown"));
}

TEST_F(JobsFixture, DoneForTheServicesOwnAppNotesThePhone) {
  auto velto = start("one.velto.ios");
  auto other = start("one.velto.iosx", "U2");
  finish_job(*state, velto, JobState::Done, "Done");
  finish_job(*state, other, JobState::Done, "Done");
  EXPECT_EQ(job_by_id(*state, velto)->progress, 1.0f);
  EXPECT_EQ(velto_app_status(*state, "U1")->second, 1);
  EXPECT_FALSE(velto_app_status(*state, "U2"));
  EXPECT_TRUE(is_velto_app("one.velto.ios.widget"));
  EXPECT_FALSE(is_velto_app("one.velto.io"));
}

TEST(SignInState, DoctorWokenOnlyWhenTheStateTextChanges) {
  TestDir dir;
  boost::asio::io_context io;
  AppState state(dir.path, io.get_executor());
  int wakes = 0;
  auto waiter = [&]() -> vz::Task<void> {
    for (;;) {
      co_await state.doctor_wake.wait();
      ++wakes;
    }
  };
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  // Brings the waiter to its wait before the status first changes.
  io.poll();
  SignInStatus s;
  s.state = "signingIn";
  set_sign_in_status(state, s);
  io.poll();
  // The state text stays "signingIn", so the new message is stored without a second wake.
  s.message = "new message";
  set_sign_in_status(state, s);
  io.poll();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(sign_in_status(state).message, "new message");
  EXPECT_TRUE(note_once(state, "k"));
  EXPECT_FALSE(note_once(state, "k"));
}

// Until signed in, the remembered e-mail counts just while a password is saved for it; once signed
// in, the status's own e-mail is the answer.
TEST(SignInState, AppleIdEmail) {
  TestDir dir;
  boost::asio::io_context io;
  AppState state(dir.path, io.get_executor());
  Settings remembered;
  remembered.rememberedEmail = "me@x.org";
  ASSERT_TRUE(Settings::save(dir.path, remembered));
  bool has_password = true;
  // Captures has_password by reference, so the test can take the password away midway.
  state.load_saved_password = [&](const std::string& email) -> std::optional<std::string> {
    if (has_password && email == "me@x.org") return "pw";
    return std::nullopt;
  };
  SignInStatus s;
  s.state = "signingIn";
  set_sign_in_status(state, s);
  EXPECT_EQ(apple_id_email(state), "me@x.org");
  has_password = false;
  EXPECT_FALSE(apple_id_email(state));
  s.state = "signedIn";
  set_sign_in_status(state, s);
  EXPECT_FALSE(apple_id_email(state));  // signed in without an e-mail: the settings are not read
  s.email = "other@x.org";
  set_sign_in_status(state, s);
  EXPECT_EQ(apple_id_email(state), "other@x.org");
}
