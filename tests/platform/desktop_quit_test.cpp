// The shell's run ends cleanly on a quit request (SIGTERM) at any moment of
// start-up, also one that the first handler takes on another thread and
// finishes only once the shell has the signals, as a busy machine may leave
// it. Each run is a process of its own: the handlers are the process's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop_shell.hpp"
#include "support/spawn_self.hpp"
#include "vz/fs.hpp"

namespace fs = std::filesystem;
using namespace vz::platform;

namespace {

enum class Moment { BeforeTheShell, LateOnAnotherThread, WhileSettingUp };

struct QuitCase {
  const char* name;
  Moment moment;
};
const QuitCase kCases[] = {
    {"sent before the shell runs", Moment::BeforeTheShell},
    {"taken by the first handler on another thread, which finishes only once the shell has the signals",
     Moment::LateOnAnotherThread},
    {"sent while the shell sets up", Moment::WhileSettingUp},
};

// One start in this process: the quit signals taken first thing, as main
// does, then the shell on `data`, with the quit request at `moment`; exits
// with the shell's code.
[[noreturn]] void start_and_quit(const fs::path& data, Moment moment) {
  ::setenv("XDG_RUNTIME_DIR", data.parent_path().c_str(), 1);
  catch_quit_signals_early();
  struct sigaction first {};
  ::sigaction(SIGTERM, nullptr, &first);
  if (moment == Moment::BeforeTheShell) ::raise(SIGTERM);
  ShellOptions options;
  options.args = {"velto-zozevadir"};
  options.data_dir = data;
  options.use_display = false;
  options.install_link_handler = false;
  ShellHandlers handlers;
  handlers.setup = [&](Shell&) -> vz::Status {
    if (moment == Moment::WhileSettingUp) ::raise(SIGTERM);
    // The first handler, begun on a thread that the machine then left
    // waiting, stores the request only now.
    if (moment == Moment::LateOnAnotherThread) std::thread([&] { first.sa_handler(SIGTERM); }).join();
    return vz::ok();
  };
  std::_Exit(run_shell(options, handlers));
}

// Waits for the process's end within a bound far beyond what a busy machine
// takes to start and quit the shell: its status, or nothing.
std::optional<int> wait_for_end(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace

TEST(DesktopQuit, ARequestAtAnyMomentOfStartUpEndsTheRun) {
  if (const char* child = std::getenv("VZ_QUIT_CHILD")) {
    const std::string spec(child);
    const auto bar = spec.find('|');
    start_and_quit(spec.substr(bar + 1), kCases[std::stoi(spec.substr(0, bar))].moment);
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    char tmpl[] = "/tmp/vz-quit-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path log = dir / "run.log";
    const pid_t pid = vz_test::spawn_self("DesktopQuit.ARequestAtAnyMomentOfStartUpEndsTheRun",
                                          "VZ_QUIT_CHILD=" + std::to_string(i) + "|" + (dir / "data").string(), log);
    ASSERT_GT(pid, 0);
    const auto status = wait_for_end(pid);
    if (!status) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
    const std::string said = vz::read_file(log).value_or("");
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!status) {
      ADD_FAILURE() << "the quit request was lost: the run goes on\n" << said;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << said;
  }
}
