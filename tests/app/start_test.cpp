#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "app/fresh.hpp"
#include "app/lib.hpp"
#include "app/wireless.hpp"
#include "app/phones/mux.hpp"
#include "sanitizer_env.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

namespace fs = std::filesystem;

namespace {

// Starts the program in a network namespace of its own, with only its
// loopback up: its fixed local ports and the mDNS port are its own there.
// With `quit_blocked` it starts with SIGTERM blocked, as a launcher may leave
// it; with a user id, it runs as that user. The child keeps to system calls
// between fork and exec.
pid_t spawn_in_own_network(const std::string& bin, char** argv, char** envp, bool quit_blocked = false,
                           uid_t user = 0) {
  // Blocked from before the fork, so that no moment of the child has it open.
  sigset_t quit, before;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  if (quit_blocked) ::pthread_sigmask(SIG_BLOCK, &quit, &before);
  pid_t pid = ::fork();
  if (pid != 0) {
    if (quit_blocked) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return pid;
  }
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(126);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "lo", 3);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) ::_exit(126);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) ::_exit(126);
  ::close(fd);
  if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(125);
  ::execve(bin.c_str(), argv, envp);
  ::_exit(127);
}

// The program, started with `dir` as its home and data folder.
pid_t start_program(const TestDir& dir, bool quit_blocked = false, const std::string& program = VZ_APP_BINARY,
                    uid_t user = 0) {
  std::vector<std::string> env_store = {"XDG_DATA_HOME=" + dir.path.string(), "HOME=" + dir.path.string()};
  vz_test::add_sanitizer_options(env_store);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = program;
  std::string minimized = "--minimized";
  char* argv[] = {bin.data(), minimized.data(), nullptr};
  return spawn_in_own_network(bin, argv, envp.data(), quit_blocked, user);
}

// Polls `done` every `poll` until it holds or a generous bound (a busy
// machine may take long to start the program) has passed.
template <class Done>
void wait_until(Done done, std::chrono::microseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(poll);
}

// Sends the program `sig` and waits for its end (within a generous bound):
// why it did not end cleanly, or empty.
std::string quit(pid_t pid, int sig) {
  ::kill(pid, sig);
  int status = 0;
  pid_t ended = 0;
  wait_until([&] { return (ended = ::waitpid(pid, &status, WNOHANG)) != 0; }, std::chrono::milliseconds(5));
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "still running";
  }
  if (ended != pid) return "not reaped";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "";
}

// Whether the process has a handler of its own for `sig`, as /proc tells.
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

}  // namespace

// The real program: it creates its data folder and log, writes the start line,
// and the system's quit request ends it cleanly.
TEST(Program, StartsLogsAndQuitsOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TestDir dir;
    pid_t pid = start_program(dir);
    ASSERT_GT(pid, 0);
    auto log = dir / "one.velto.zozevadir/logs/zozevadir.log";
    std::string content;
    wait_until(
        [&] {
          content = vz::read_file(log).value_or("");
          return content.find("Velto Zozevadir 0.1.11 started") != std::string::npos;
        },
        std::chrono::milliseconds(20));
    EXPECT_NE(content.find(" INFO velto_zozevadir_lib: Velto Zozevadir 0.1.11 started\n"), std::string::npos) << content;
    // A first start with no keyring running (none here) still starts over
    // and records the installation; only the keychain's part waits.
    const auto started = content.find("Velto Zozevadir 0.1.11 started");
    EXPECT_LT(content.find(" INFO velto_zozevadir_lib: a new install of Velto Zozevadir: starting over\n"), started);
    EXPECT_LT(content.find(" WARN velto_zozevadir_lib::fresh: the keychain could not forget the last installation's "
                           "link and password yet; they stay unused until it can"),
              started);
    EXPECT_TRUE(fs::exists(dir / "one.velto.zozevadir/install.json"));
    EXPECT_TRUE(fs::exists(dir / "one.velto.zozevadir/keychain-forget.json"));
    EXPECT_EQ(fs::status(dir / "one.velto.zozevadir").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(quit(pid, sig), "");
  }
}

// The program run by an ordinary user on a data folder where a run with
// sudo left a folder of root's inside lockdown: the new installation starts
// over once, sets aside what it cannot remove and records itself, and the
// next start keeps what this installation made.
TEST(Program, AFolderOfRootNeverMakesEveryStartANewInstallation) {
  const uid_t user = 65534;  // nobody
  TestDir dir;
  const auto data = dir / "one.velto.zozevadir";
  // The program's own copy, which the user may run wherever the build is.
  const auto program = dir / "velto-zozevadir";
  fs::copy_file(VZ_APP_BINARY, program);
  fs::create_directories(data / "lockdown" / "of-root");
  std::ofstream(data / "lockdown" / "of-root" / "record.plist") << "x";
  std::ofstream(data / "wireless.json") << "the last installation's";
  const std::string fp = velto_zozevadir_lib::install_fingerprint(program);
  std::ofstream(data / "install.json") << "0.0.1" << fp.substr(fp.find('|'));
  for (const auto& p : {dir.path, data, data / "lockdown", data / "lockdown" / "of-root" / "record.plist",
                        data / "wireless.json", data / "install.json", program})
    ASSERT_EQ(::chown(p.c_str(), user, user), 0) << p;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0700), 0);
  // The folder of root's: the user may look in, not change it.
  ASSERT_EQ(::chmod((data / "lockdown" / "of-root").c_str(), 0755), 0);

  auto run_once = [&] {
    pid_t pid = start_program(dir, false, program.string(), user);
    EXPECT_GT(pid, 0);
    std::string content;
    wait_until(
        [&] {
          content = vz::read_file(data / "logs" / "zozevadir.log").value_or("");
          return content.find("Velto Zozevadir 0.1.11 started") != std::string::npos;
        },
        std::chrono::milliseconds(20));
    wait_until([&] { return catches(pid, SIGTERM); }, std::chrono::milliseconds(5));
    EXPECT_EQ(quit(pid, SIGTERM), "");
    return content;
  };
  std::string first = run_once();
  EXPECT_NE(first.find("a new install of Velto Zozevadir: starting over"), std::string::npos) << first;
  EXPECT_NE(first.find("set it aside as"), std::string::npos) << first;
  EXPECT_EQ(vz::read_file(data / "install.json").value_or(""),
            velto_zozevadir_lib::install_record(velto_zozevadir_lib::install_fingerprint(program)));
  EXPECT_FALSE(fs::exists(data / "wireless.json"));
  EXPECT_FALSE(fs::exists(data / "lockdown"));

  // What this installation makes stays at the next start.
  velto_zozevadir_lib::Wireless made;
  made.zozevadirId = "3f1c9a52-8d7e-4b6a-9c0d-1e2f3a4b5c6d";
  const std::string made_text = velto_zozevadir_lib::wireless_text(made);
  std::ofstream(data / "wireless.json") << made_text;
  ASSERT_EQ(::chown((data / "wireless.json").c_str(), user, user), 0);
  const size_t before = fs::file_size(data / "logs" / "zozevadir.log");
  std::string second = run_once().substr(before);
  EXPECT_EQ(second.find("a new install of Velto Zozevadir"), std::string::npos) << second;
  EXPECT_EQ(vz::read_file(data / "wireless.json").value_or(""), made_text);
}

// A start finds what writes cut short by a kill left in the data folder and
// removes it, and only that.
TEST(Program, RemovesWhatInterruptedWritesLeft) {
  TestDir dir;
  auto data = dir / "one.velto.zozevadir";
  fs::create_directories(data);
  const char* left[] = {"settings.json.tmp-999999-1", "install.json.tmp-3-7"};
  const char* others[] = {"settings.json.tmp-999999-x", "notes.txt.tmp-1-1"};
  for (const char* name : left) std::ofstream(data / name) << R"({"veltoAccount":"acct-1"})";
  for (const char* name : others) std::ofstream(data / name) << "theirs";
  pid_t pid = start_program(dir);
  ASSERT_GT(pid, 0);
  std::string content;
  wait_until(
      [&] {
        content = vz::read_file(data / "logs/zozevadir.log").value_or("");
        return content.find("Velto Zozevadir 0.1.11 started") != std::string::npos;
      },
      std::chrono::milliseconds(20));
  EXPECT_NE(content.find("Velto Zozevadir 0.1.11 started"), std::string::npos) << content;
  for (const char* name : left) EXPECT_FALSE(fs::exists(data / name)) << name;
  for (const char* name : others) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_NE(content.find(" INFO velto_zozevadir_lib::state: removed settings.json.tmp-999999-1, which an interrupted "
                         "write left\n"),
            std::string::npos)
      << content;
  EXPECT_EQ(quit(pid, SIGTERM), "");
}

// A quit request as soon as the program has written anything (its data
// folder) ends it cleanly too.
TEST(Program, QuitsCleanlyWhenAskedDuringStartUp) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TestDir dir;
    pid_t pid = start_program(dir);
    ASSERT_GT(pid, 0);
    wait_until([&] { return fs::exists(dir / "one.velto.zozevadir"); }, std::chrono::microseconds(200));
    EXPECT_EQ(quit(pid, sig), "");
  }
}

// From the moment the program takes the quit signals, first thing in main,
// a quit request at any later moment of start-up ends it cleanly: before the
// shell, the single-instance lock or the data folder exist, and after. One
// sent before that, while the launcher holds it blocked, ends it cleanly too.
TEST(Program, QuitsCleanlyAtAnyMomentOfStartUp) {
  using std::chrono::microseconds;
  {
    TestDir dir;
    pid_t pid = start_program(dir, /*quit_blocked=*/true);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(quit(pid, SIGTERM), "") << "a request held from before main";
  }
  for (microseconds after : {microseconds(0), microseconds(300), microseconds(1000), microseconds(3000),
                             microseconds(10000), microseconds(30000), microseconds(100000)}) {
    SCOPED_TRACE(after.count());
    TestDir dir;
    pid_t pid = start_program(dir);
    ASSERT_GT(pid, 0);
    wait_until([&] { return catches(pid, SIGTERM); }, microseconds(50));
    std::this_thread::sleep_for(after);
    EXPECT_EQ(quit(pid, SIGTERM), "");
  }
}

// The window steps run after the start line and before the device
// multiplexer is chosen and the state files are read.
TEST(Setup, WindowStepsComeBeforeTheMultiplexerAndTheState) {
  namespace vzl = velto_zozevadir_lib;
  TestDir dir;
  auto data = dir / "data";
  auto exe = dir / "exe";
  std::ofstream(exe) << "binary";
  fs::create_directories(data);
  std::ofstream(data / "install.json") << vzl::install_fingerprint(exe);  // the same installation
  std::ofstream(data / "installs.json") << "not json";
  vzl::reset_mux_choice_for_tests();
  vz::log::ScopedCapture logs;
  bool ran = false;
  vzl::SetupOptions options;
  options.args = {"prog", "--minimized"};
  options.data_dir = data;
  options.exe = exe;
  options.window_steps = [&](const fs::path& d, bool show) {
    ran = true;
    EXPECT_EQ(d, data);
    EXPECT_FALSE(show);
    EXPECT_TRUE(logs.contains(vz::log::Level::Info, "velto_zozevadir_lib", "Velto Zozevadir 0.1.11 started"));
    EXPECT_TRUE(vzl::mux_starting());
    EXPECT_TRUE(fs::exists(data / "installs.json"));  // not read yet
  };
  boost::asio::io_context io;
  auto out = vzl::setup(options, io.get_executor());
  ASSERT_TRUE(out);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(out->reset);
  EXPECT_FALSE(vzl::mux_starting());
  EXPECT_FALSE(fs::exists(data / "installs.json"));  // kept aside by the load
  vzl::reset_mux_choice_for_tests();
}

// Set-up removes the temporary files of interrupted writes only when this
// process holds the data folder: without the lock another copy may be
// writing them.
TEST(Setup, RemovesWhatInterruptedWritesLeftOnlyWhenItHoldsTheDataFolder) {
  namespace vzl = velto_zozevadir_lib;
  for (bool holds : {false, true}) {
    SCOPED_TRACE(holds);
    TestDir dir;
    auto data = dir / "data";
    auto exe = dir / "exe";
    std::ofstream(exe) << "binary";
    fs::create_directories(data);
    std::ofstream(data / "install.json") << vzl::install_record(vzl::install_fingerprint(exe));
    const char* left[] = {"settings.json.tmp-4242-1", "installs.json.tmp-1-2", "wireless.json.tmp-77-3",
                          "install.json.tmp-5-5"};
    const char* others[] = {"settings.json.tmp-x-1", "notes.txt.tmp-1-1", "settings.json.bad-20260101T000000Z",
                            "installs.json.tmp-9-9/inner"};
    for (const char* name : left) std::ofstream(data / name) << R"({"veltoAccount":"acct-1"})";
    for (const char* name : others) {
      fs::create_directories((data / name).parent_path());
      std::ofstream(data / name) << "theirs";
    }
    vzl::reset_mux_choice_for_tests();
    vz::log::ScopedCapture logs;
    vzl::SetupOptions options;
    options.args = {"prog", "--minimized"};
    options.data_dir = data;
    options.exe = exe;
    options.holds_data_folder = holds;
    boost::asio::io_context io;
    auto out = vzl::setup(options, io.get_executor());
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->reset);
    for (const char* name : left) EXPECT_EQ(fs::exists(data / name), !holds) << name;
    for (const char* name : others) EXPECT_TRUE(fs::exists(data / name)) << name;
    EXPECT_EQ(logs.contains(vz::log::Level::Info, "velto_zozevadir_lib::state",
                            "removed wireless.json.tmp-77-3, which an interrupted write left"),
              holds);
    vzl::reset_mux_choice_for_tests();
  }
}
