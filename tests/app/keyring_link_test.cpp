// The account link and the new-installation reset on a real keyring daemon:
// a new installation starts over at its first start whatever the keyring can
// do, and the keychain forgets the last installation's link and password at
// the first moment it can, in the same run or at a later start, never
// sending or using them meanwhile; a reset killed at any moment starts over
// once; an unlink with no keyring running changes nothing, and an unlink
// killed at any moment is whole or gone at the next start, never shown with
// a token the service dropped.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/lib.hpp"
#include "app/phones/mux.hpp"
#include "app/service/updater.hpp"
#include "app/service/velto.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "app/fresh.hpp"
#include "fake_velto.hpp"
#include "keychain_secret.hpp"
#include "secret_service.hpp"
#include "support/run_task.hpp"
#include "support/spawn_self.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"

namespace fs = std::filesystem;
namespace vzl = velto_zozevadir_lib;
namespace keychain = vz::platform::keychain;

namespace {

const char* const kTokenService = "one.velto.zozevadir.velto-account";
const char* const kPasswordService = "one.velto.zozevadir.apple-id";
const std::string kEmail = "mia.jensen@example.com";
const std::string kLabel = "mia@example.com";

// A token of its own for each link a test makes.
std::string token_number(int n) {
  std::string hex = std::to_string(n);
  return std::string(64 - hex.size(), 'a') + hex;
}

struct KeyringWorld {
  TestDir dir;
  fs::path data = dir / "data";
  fs::path exe = dir / "velto-zozevadir";
  boost::asio::io_context io;
  fakes::velto::FakeVelto velto;

  KeyringWorld() {
    std::ofstream(exe) << "the program";
    ::setenv("VELTO_ZOZEVADIR_API", velto.base_url().c_str(), 1);
    vzl::set_service_trust_anchors({fakes::velto::FakeVelto::ca_pem()});
  }
  ~KeyringWorld() {
    vzl::set_service_trust_anchors({});
    ::unsetenv("VELTO_ZOZEVADIR_API");
    vzl::reset_mux_choice_for_tests();
  }

  // One start of the program on the data folder.
  std::shared_ptr<vzl::AppState> start(bool* reset = nullptr) {
    vzl::SetupOptions options;
    options.args = {"velto-zozevadir", "--minimized"};
    options.data_dir = data;
    options.exe = exe;
    auto out = vzl::setup(options, io.get_executor());
    if (!out) {
      ADD_FAILURE() << out.error().chain_text();
      return nullptr;
    }
    if (reset) *reset = out->reset;
    return out->state;
  }

  template <class T>
  T run(vz::Task<T> task) {
    return vz_test::run_on(io, std::move(task), std::chrono::seconds(150));
  }

  static std::optional<std::string> kept(const char* service, const std::string& account) {
    auto got = keychain::get_password(service, account);
    EXPECT_TRUE(got) << service << ": " << got.error().chain_text();
    return got.value_or(std::nullopt);
  }
  static std::optional<std::string> token() { return kept(kTokenService, "device-token"); }
  std::string settings_text() { return vz::read_file(data / "settings.json").value_or(""); }

  // One cycle of the renewal loop; whatever it sends goes to the fake.
  void poll_updater(const std::shared_ptr<vzl::AppState>& state) {
    auto client = vzl::http_client();
    ASSERT_TRUE(client);
    vzl::UpdaterEnv env;
    env.notify = [](const std::string&) {};
    env.phones = [](vzl::AppState&) -> vz::Task<std::vector<vzl::Phone>> { co_return std::vector<vzl::Phone>{}; };
    env.reach = [](std::string, vzl::AppState&) -> vz::Task<vz::Result<vzl::Phone>> {
      co_return vz::Error(vzl::ServiceError::Unavailable, "no phone here");
    };
    vzl::UpdaterMemory memory;
    (void)run(vzl::updater_poll(state, *client, env, memory));
  }
  // The requests that carried `token` to the service.
  size_t sent_with(const std::string& token) const {
    size_t n = 0;
    for (const auto& r : velto.requests())
      if (r.header("authorization") == "Zozevadir " + token) ++n;
    return n;
  }
};

// Inside the private session, whose bus starts no keyring daemon by itself;
// false (and the test done) outside it.
bool inside(const std::string& name) {
  if (!tandril_test::inside_secret_service()) {
    tandril_test::run_inside_secret_service(name, false);
    return false;
  }
  auto probe = keychain::get_password(kPasswordService, "probe@example.com");
  if (!probe && probe.error().is(keychain::KeychainError::Unavailable)) std::_Exit(tandril_test::kNoSecretService);
  return true;
}

// Starts this test program again for the one test `name`; answers its pid.
pid_t spawn_self(const std::string& name, const std::string& extra_env, const fs::path& log) {
  const pid_t pid = vz_test::spawn_self(name, extra_env, log);
  EXPECT_GT(pid, 0);
  return pid;
}

// Waits for the child to end; answers its status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits until the child ends, `limit` has passed or `reached` (when given,
// asked every millisecond) holds; leaves the child to be reaped. Answers
// whether it ended.
bool wait_for(pid_t pid, std::chrono::steady_clock::duration limit, const std::function<bool()>& reached = {}) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  while (!ended && !(reached && reached())) {
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) break;
    const auto slice = duration_cast<nanoseconds>(reached ? std::min<steady_clock::duration>(left, 1ms) : left);
    if (fd < 0) {
      std::this_thread::sleep_for(slice);
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      continue;
    }
    const timespec wait{static_cast<time_t>(slice.count() / 1000000000), static_cast<long>(slice.count() % 1000000000)};
    pollfd end{fd, POLLIN, 0};
    ended = ::ppoll(&end, 1, &wait, nullptr) > 0;
  }
  if (fd >= 0) ::close(fd);
  return ended;
}

// How long an event of a child's run may take to come on a busy machine.
constexpr auto kEventBound = std::chrono::minutes(5);

// Where the kills of a child's runs land, round after round. Each round
// begins with a run left to its end, which measures anew how long a whole
// run takes here; then kills at moments spread over that length, each round
// at moments of its own, so that the moments follow the machine as it grows
// busier or quieter; then kills at an event of the run that the test
// watches for (`events` of them).
struct Kill {
  enum class At { End, Moment, Event } at;
  double share = 0;  // of the last whole run, for a moment
};
std::vector<Kill> kill_plan(int rounds, int moments, int events) {
  std::vector<Kill> plan;
  for (int r = 0; r < rounds; ++r) {
    plan.push_back({Kill::At::End});
    for (int k = 0; k < moments; ++k)
      plan.push_back({Kill::At::Moment, static_cast<double>(k * rounds + r) / (rounds * moments)});
    for (int e = 0; e < events; ++e) plan.push_back({Kill::At::Event});
  }
  return plan;
}

// Runs one child as `kill` says: kills it at its moment (`length` being the
// last whole run's), once `event` holds, or lets it end, and then measures
// `length` anew; answers the child's status once reaped.
int run_killed(pid_t child, const Kill& kill, std::chrono::steady_clock::duration& length,
               const std::function<bool()>& event, const fs::path& log) {
  const auto began = std::chrono::steady_clock::now();
  switch (kill.at) {
    case Kill::At::End:
      if (!wait_for(child, kEventBound)) ADD_FAILURE() << "the child did not end";
      length = std::chrono::steady_clock::now() - began;
      break;
    case Kill::At::Moment:
      (void)wait_for(child, std::chrono::duration_cast<std::chrono::steady_clock::duration>(length * kill.share));
      break;
    case Kill::At::Event:
      (void)wait_for(child, kEventBound, event);
      break;
  }
  ::kill(child, SIGKILL);
  const int status = reap(child);
  if (kill.at == Kill::At::End && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    ADD_FAILURE() << vz::read_file(log).value_or("");
  return status;
}

// What a kill's trace says.
std::string kill_text(const Kill& kill, std::chrono::steady_clock::duration length, const std::string& event) {
  using std::chrono::microseconds;
  switch (kill.at) {
    case Kill::At::End:
      return "left to its end";
    case Kill::At::Moment:
      return "killed after " +
             std::to_string(std::chrono::duration_cast<microseconds>(length * kill.share).count()) + " us";
    case Kill::At::Event:
      return "killed " + event;
  }
  return "";
}

}  // namespace

// The last installation, as a user leaves it: linked to the service, its
// password saved and its e-mail remembered, its phones' file; then a newer
// build of the program in its place.
void leave_last_installation(KeyringWorld& w) {
  auto state = w.start();
  ASSERT_TRUE(state);
  ASSERT_TRUE(vzl::link_velto_account(*state, w.velto.token, kLabel));
  ASSERT_TRUE(keychain::set_password(kPasswordService, kEmail, "the password"));
  ASSERT_TRUE(vzl::Settings::change(w.data, [](vzl::Settings& s) { s.rememberedEmail = kEmail; }));
  (void)vzl::zozevadir_id(*state);
  std::ofstream(w.exe, std::ios::app) << ", a newer build";
}

// What the new installation's reset did to the data folder at its first
// start, whatever the keychain could do.
void expect_data_folder_reset(KeyringWorld& w) {
  const vzl::Settings now = vzl::Settings::load(w.data);
  EXPECT_FALSE(now.veltoAccount);
  EXPECT_FALSE(now.rememberedEmail);
  EXPECT_TRUE(now.veltoLinks.empty());
  EXPECT_FALSE(fs::exists(w.data / "wireless.json"));
  EXPECT_EQ(vz::read_file(w.data / "install.json").value_or(""),
            vzl::install_record(vzl::install_fingerprint(w.exe)));
}

// The new installation's sign-in would read the saved password of the
// remembered e-mail: the last installation's is never given.
void expect_old_password_unused(const std::shared_ptr<vzl::AppState>& state) {
  auto loaded = state->load_saved_password(kEmail);
  EXPECT_NE(loaded.value_or(std::nullopt), std::optional<std::string>("the password"));
}

// A copied or reinstalled companion starts with the keyring locked: the
// data folder starts over at once and install.json is written; nothing of
// the last installation is sent or used; once the keyring is unlocked, the
// same run forgets the old token and password, and what this installation
// made stays at the next start.
TEST(KeyringLink, LockedAtTheNewInstallationsStartTheSameRunForgetsOnceUnlocked) {
  if (!inside("KeyringLink.LockedAtTheNewInstallationsStartTheSameRunForgetsOnceUnlocked")) return;
  KeyringWorld w;
  leave_last_installation(w);
  const std::string old_token = w.velto.token;
  tandril_test::stop_keyring_daemon();
  tandril_test::start_keyring_daemon(false);
  ASSERT_TRUE(tandril_test::default_keyring_locked());

  bool reset = false;
  auto state = w.start(&reset);
  ASSERT_TRUE(state);
  EXPECT_TRUE(reset);
  expect_data_folder_reset(w);
  EXPECT_TRUE(fs::exists(w.data / "keychain-forget.json"));
  const std::string id = vzl::zozevadir_id(*state);
  w.poll_updater(state);
  EXPECT_FALSE(vzl::read_link_token(w.data).value_or(std::nullopt));
  expect_old_password_unused(state);

  // Unlocked during the run: the next sender's read finishes the forget.
  tandril_test::start_keyring_daemon(true);
  w.poll_updater(state);
  EXPECT_FALSE(w.token());
  EXPECT_FALSE(KeyringWorld::kept(kPasswordService, kEmail));
  EXPECT_FALSE(fs::exists(w.data / "keychain-forget.json"));

  // A new link and password of this installation are kept by the next start.
  const std::string newer(64, 'e');
  w.velto.set_token(newer);
  ASSERT_TRUE(vzl::link_velto_account(*state, newer, kLabel));
  auto again = w.start(&reset);
  ASSERT_TRUE(again);
  EXPECT_FALSE(reset);
  EXPECT_EQ(vzl::zozevadir_id(*again), id);
  EXPECT_EQ(w.token(), newer);
  w.poll_updater(again);
  EXPECT_GT(w.sent_with(newer), 0u);
  EXPECT_EQ(w.sent_with(old_token), 0u);
}

// No keyring running at all: the new installation still starts over at its
// first start and only there; what it makes (its companion id, its phones)
// is kept by the starts after it; the first start that finds a keyring
// forgets the last installation's token and password; nothing sent the old
// token meanwhile.
TEST(KeyringLink, NoKeyringAtTheNewInstallationsStartALaterStartForgets) {
  if (!inside("KeyringLink.NoKeyringAtTheNewInstallationsStartALaterStartForgets")) return;
  KeyringWorld w;
  leave_last_installation(w);
  const std::string old_token = w.velto.token;
  tandril_test::stop_keyring_daemon();

  bool reset = false;
  std::string id;
  {
    auto state = w.start(&reset);
    ASSERT_TRUE(state);
    EXPECT_TRUE(reset);
    expect_data_folder_reset(w);
    id = vzl::zozevadir_id(*state);
    w.poll_updater(state);
    expect_old_password_unused(state);
  }
  for (int start = 0; start < 2; ++start) {
    auto state = w.start(&reset);
    ASSERT_TRUE(state);
    EXPECT_FALSE(reset);
    EXPECT_EQ(vzl::zozevadir_id(*state), id);
    w.poll_updater(state);
  }
  EXPECT_TRUE(fs::exists(w.data / "keychain-forget.json"));

  tandril_test::start_keyring_daemon(true);
  {
    auto state = w.start(&reset);
    ASSERT_TRUE(state);
    EXPECT_FALSE(reset);
    EXPECT_EQ(vzl::zozevadir_id(*state), id);
    EXPECT_FALSE(w.token());
    EXPECT_FALSE(KeyringWorld::kept(kPasswordService, kEmail));
    EXPECT_FALSE(fs::exists(w.data / "keychain-forget.json"));
    w.poll_updater(state);
  }
  EXPECT_EQ(w.sent_with(old_token), 0u);
}

// A new installation's first start killed at any moment of its reset and of
// the keychain's forget: the next start finishes what was left, so the
// installation starts over exactly once; the keychain ends with no secret of
// the last installation, and nothing sends its token.
TEST(KeyringLink, ResetKilledAtAnyMomentStartsOverOnce) {
  if (const char* child_data = std::getenv("VZ_RESET_CHILD")) {
    // A start's reset and forget, as setup does them.
    const fs::path data(child_data);
    (void)vzl::check_fresh_install(data, data.parent_path() / "velto-zozevadir");
    (void)vzl::finish_reset_forget(data);
    vzl::settle_velto_link(data);
    std::_Exit(0);
  }
  if (!inside("KeyringLink.ResetKilledAtAnyMomentStartsOverOnce")) return;
  KeyringWorld w;
  const fs::path child_log = w.dir / "child.log";
  auto spawn_reset = [&] {
    return spawn_self("KeyringLink.ResetKilledAtAnyMomentStartsOverOnce", "VZ_RESET_CHILD=" + w.data.string(),
                      child_log);
  };
  // The last installation anew, with a token of its own each time.
  int n = 0;
  std::string old_token;
  auto leave = [&] {
    old_token = token_number(++n);
    w.velto.set_token(old_token);
    leave_last_installation(w);
  };

  // The event kills land on: the child wrote its record of the new
  // installation, however long that took.
  std::string record;
  const auto recorded = [&] { return vz::read_file(w.data / "install.json").value_or("") == record; };
  std::chrono::steady_clock::duration length{};
  int finished_by_the_child = 0, finished_after = 0;
  for (const Kill& kill : kill_plan(4, 6, 2)) {
    leave();
    record = vzl::install_record(vzl::install_fingerprint(w.exe));
    SCOPED_TRACE(kill_text(kill, length, "as its record was written"));
    pid_t child = spawn_reset();
    ASSERT_GT(child, 0);
    (void)run_killed(child, kill, length, recorded, child_log);
    const bool by_the_child = recorded();
    (by_the_child ? finished_by_the_child : finished_after) += 1;

    // The next start: a reset only where the killed one did not finish.
    bool reset = false;
    auto state = w.start(&reset);
    ASSERT_TRUE(state);
    EXPECT_EQ(reset, !by_the_child);
    expect_data_folder_reset(w);
    EXPECT_FALSE(w.token());
    EXPECT_FALSE(KeyringWorld::kept(kPasswordService, kEmail));
    EXPECT_FALSE(fs::exists(w.data / "keychain-forget.json"));
    w.poll_updater(state);
    EXPECT_EQ(w.sent_with(old_token), 0u);
    auto again = w.start(&reset);
    EXPECT_FALSE(reset);
  }
  // Both ends were reached: kills before the reset was recorded, and after.
  EXPECT_GT(finished_by_the_child, 0);
  EXPECT_GT(finished_after, 0);
}

// With the keyring daemon gone, an unlink says to start it and changes
// nothing; once it is back, the link works and the unlink goes through.
TEST(KeyringLink, UnlinkWithNoKeyringRunningChangesNothing) {
  if (!inside("KeyringLink.UnlinkWithNoKeyringRunningChangesNothing")) return;
  KeyringWorld w;
  auto state = w.start();
  ASSERT_TRUE(state);
  ASSERT_TRUE(vzl::link_velto_account(*state, w.velto.token, kLabel));
  const std::string settings = w.settings_text();

  tandril_test::stop_keyring_daemon();
  auto refused = w.run(vzl::unlink_velto(state));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Your desktop's keyring is not running, so start it and try again.");
  EXPECT_EQ(w.settings_text(), settings);
  EXPECT_TRUE(w.velto.requests("DELETE", "/api/zozevadir/token").empty());

  tandril_test::start_keyring_daemon(true);
  EXPECT_EQ(w.token(), w.velto.token);
  w.poll_updater(state);
  EXPECT_GT(w.sent_with(w.velto.token), 0u);
  EXPECT_TRUE(w.velto.deleted_tokens().empty());

  ASSERT_TRUE(w.run(vzl::unlink_velto(state)));
  EXPECT_EQ(w.velto.deleted_tokens(), std::vector<std::string>{w.velto.token});
  EXPECT_FALSE(w.token());
  EXPECT_EQ(vzl::Settings::load(w.data), vzl::Settings{});
}

// An unlink in a process of its own, killed at many moments: before it
// began, amid the keychain's work, as its DELETE reaches the service, after
// it ended. After the next start the link is whole (label, id and token,
// and the service still knows the token) or gone (none of them), and the
// window never shows a link whose token the service dropped.
TEST(KeyringLink, UnlinkKilledAtAnyMomentIsWholeOrGone) {
  if (const char* child_data = std::getenv("VZ_UNLINK_CHILD")) {
    // The test's service, whose CA the test made and handed over in a file.
    vzl::set_service_trust_anchors({vz::read_file(fs::path(child_data).parent_path() / "ca.pem").value_or("")});
    boost::asio::io_context io;
    auto state = std::make_shared<vzl::AppState>(fs::path(child_data), io.get_executor());
    auto done = vz_test::run_on(io, vzl::unlink_velto(state), std::chrono::seconds(150));
    std::_Exit(done ? 0 : 3);
  }
  if (!inside("KeyringLink.UnlinkKilledAtAnyMomentIsWholeOrGone")) return;
  KeyringWorld w;
  ASSERT_TRUE(w.start());

  const fs::path child_log = w.dir / "child.log";
  ASSERT_TRUE(vz::write_file_atomic(w.dir / "ca.pem", fakes::velto::FakeVelto::ca_pem()));
  auto spawn_unlink = [&] {
    return spawn_self("KeyringLink.UnlinkKilledAtAnyMomentIsWholeOrGone", "VZ_UNLINK_CHILD=" + w.data.string(),
                      child_log);
  };
  int n = 0;
  std::string linked = token_number(n);
  auto relink = [&] {
    auto state = w.start();
    ASSERT_TRUE(state);
    linked = token_number(++n);
    w.velto.set_token(linked);
    ASSERT_TRUE(vzl::link_velto_account(*state, linked, kLabel));
  };

  std::chrono::steady_clock::duration length{};
  int gone = 0, kept_whole = 0;
  for (const Kill& kill : kill_plan(4, 6, 2)) {
    if (!vzl::Settings::load(w.data).veltoAccount) relink();
    SCOPED_TRACE(kill_text(kill, length, "as the DELETE arrived"));
    // The kill at the DELETE comes from the service's thread, before it
    // answers.
    std::atomic<pid_t> child{-1};
    if (kill.at == Kill::At::Event) w.velto.on_token_delete([&child] { ::kill(child.load(), SIGKILL); });
    child = spawn_unlink();
    ASSERT_GT(child.load(), 0);
    const int ended = run_killed(child.load(), kill, length, {}, child_log);
    w.velto.on_token_delete({});
    // A kill as the DELETE arrives stops the unlink there.
    if (kill.at == Kill::At::Event) {
      EXPECT_TRUE(WIFSIGNALED(ended)) << vz::read_file(child_log).value_or("");
    }
    // An unlink left to its end dropped the token and forgot the link.
    if (kill.at == Kill::At::End) {
      const auto dropped = w.velto.deleted_tokens();
      EXPECT_FALSE(KeyringWorld::token());
      EXPECT_TRUE(!dropped.empty() && dropped.back() == linked);
    }

    // The next start.
    ASSERT_TRUE(w.start());
    const vzl::Settings s = vzl::Settings::load(w.data);
    const auto token = KeyringWorld::token();
    const auto dropped = w.velto.deleted_tokens();
    const bool dropped_linked = std::find(dropped.begin(), dropped.end(), linked) != dropped.end();
    EXPECT_FALSE(s.veltoForgetting);
    if (s.veltoAccount) {
      ++kept_whole;
      EXPECT_EQ(s.veltoAccount, kLabel);
      EXPECT_EQ(token, linked);
      EXPECT_EQ(s.veltoLinks, (std::map<std::string, std::string>{{vzl::link_id(linked), kLabel}}));
      EXPECT_FALSE(dropped_linked) << "the window shows a link whose token the service dropped";
    } else {
      ++gone;
      EXPECT_FALSE(token);
      EXPECT_TRUE(s.veltoLinks.empty());
    }
  }
  // Both ends were reached: kills before the unlink began, and after.
  EXPECT_GT(kept_whole, 0);
  EXPECT_GT(gone, 0);
}
