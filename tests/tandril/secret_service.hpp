// Runs tests of this program again inside a private D-Bus session with its
// own gnome-keyring-daemon, so that they reach a real Secret Service.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tandril_test {

inline constexpr int kNoSecretService = 77;

// True inside the private session.
inline bool inside_secret_service() { return std::getenv("VZ_KEYCHAIN_INNER") != nullptr; }

// The processes whose parent is this one.
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Runs `command` through the shell with this process as the reaper of
// everything it starts, so that daemons it leaves behind (a keyring daemon
// still closing after its bus went away) come back here: they are asked to
// end and waited for. Answers the command's status as system() does.
inline int run_and_reap(const std::string& command) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int rc = std::system(command.c_str());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool killed = false;
  for (auto left = own_children(); !left.empty(); left = own_children()) {
    for (pid_t pid : left) {
      ::kill(pid, killed ? SIGKILL : SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
    }
    if (std::chrono::steady_clock::now() > deadline) killed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return rc;
}

// Runs the tests that match `filter` inside a private session (their inner
// run sees inside_secret_service()); skips when the daemon cannot start
// here. The session's folder goes once every process of it has ended.
inline void run_inside_secret_service(const std::string& filter) {
  if (access("/usr/bin/dbus-run-session", X_OK) != 0 || access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  char tmpl[] = "/tmp/vz-keychain-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = "timeout 120 env HOME=" + home + " XDG_DATA_HOME=" + home + "/data XDG_RUNTIME_DIR=" + home +
                    " XDG_CONFIG_HOME=" + home + "/config VZ_KEYCHAIN_INNER=1 dbus-run-session -- sh -c '"
                    "printf keychain-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit " +
                    std::to_string(kNoSecretService) + "; exec \"$0\" --gtest_filter=" + filter + "' " + self + " 2>&1";
  int rc = run_and_reap(cmd);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (code == kNoSecretService) GTEST_SKIP() << "gnome-keyring-daemon could not start a Secret Service here";
  EXPECT_EQ(code, 0) << "the Secret Service run failed";
}

}  // namespace tandril_test
