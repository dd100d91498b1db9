// Runs tests of this program again inside a private D-Bus session with its
// own gnome-keyring-daemon, so that they reach a real Secret Service.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tandril_test {

inline constexpr int kNoSecretService = 77;

// True inside the private session.
inline bool inside_secret_service() { return std::getenv("VZ_KEYCHAIN_INNER") != nullptr; }

// Runs the tests that match `filter` inside a private session; skips when
// the daemon cannot start here.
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
  int rc = std::system(cmd.c_str());
  std::filesystem::remove_all(home);
  int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (code == kNoSecretService) GTEST_SKIP() << "gnome-keyring-daemon could not start a Secret Service here";
  EXPECT_EQ(code, 0) << "the Secret Service run failed";
}

}  // namespace tandril_test
