// Two copies of the real program on one data folder: the second never runs
// beside the first, whether it uses another runtime folder or the first one
// holds the single-instance lock without answering (stopped).
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sanitizer_env.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStarted = "Velto Zozevadir 0.1.11 started";

// Starts the program with its data in `home`, in a network namespace of its
// own (so that its fixed ports are its own), standard error to `err`.
pid_t start_program(const fs::path& home, const std::string& runtime_dir, const fs::path& err) {
  std::vector<std::string> env = {"XDG_DATA_HOME=" + home.string(), "HOME=" + home.string()};
  if (!runtime_dir.empty()) env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  vz_test::add_sanitizer_options(env);
  std::vector<std::string> args = {"/usr/bin/unshare"};
  if (::geteuid() != 0) args.insert(args.end(), {"--user", "--map-root-user"});
  args.insert(args.end(), {"--net", VZ_APP_BINARY, "--minimized"});
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The exit status once the process ended; nothing after a generous bound.
std::optional<int> wait_for_exit(pid_t pid) {
  for (int i = 0; i < 1200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace

TEST(Program, OneCopyPerDataFolder) {
  struct Case {
    const char* name;
    bool own_runtime_folder;
    bool stop_first;
  };
  const Case cases[] = {
      {"another runtime folder", true, false},
      {"first copy stopped", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    auto log = dir / "one.velto.zozevadir/logs/zozevadir.log";
    pid_t first = start_program(dir.path, "", dir / "first.err");
    ASSERT_GT(first, 0);
    std::string content;
    for (int i = 0; i < 1200 && content.find(kStarted) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      content = vz::read_file(log).value_or("");
    }
    ASSERT_NE(content.find(kStarted), std::string::npos) << vz::read_file(dir / "first.err").value_or("");
    if (c.stop_first) ::kill(first, SIGSTOP);

    std::string runtime;
    if (c.own_runtime_folder) {
      runtime = (dir / "runtime").string();
      ::mkdir(runtime.c_str(), 0700);
    }
    // A write of the running copy, under way: the second copy leaves it.
    auto writing = dir / ("one.velto.zozevadir/settings.json.tmp-" + std::to_string(first) + "-999");
    { std::ofstream(writing) << "{"; }
    pid_t second = start_program(dir.path, runtime, dir / "second.err");
    ASSERT_GT(second, 0);
    auto status = wait_for_exit(second);
    if (!status) {
      ::kill(second, SIGKILL);
      ::waitpid(second, nullptr, 0);
    }
    ASSERT_TRUE(status) << "the second copy kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    auto said = vz::read_file(dir / "second.err").value_or("");
    EXPECT_NE(said.find("Velto Zozevadir is already running"), std::string::npos) << said;
    EXPECT_EQ(count(vz::read_file(log).value_or(""), kStarted), 1u);
    EXPECT_TRUE(fs::exists(writing));

    // The first copy's own quit is another test's matter: it only has to end.
    if (c.stop_first) ::kill(first, SIGCONT);
    ::kill(first, SIGTERM);
    ASSERT_EQ(::waitpid(first, nullptr, 0), first);
  }
}
