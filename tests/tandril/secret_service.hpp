// Runs tests of this program again inside a private D-Bus session with its
// own gnome-keyring-daemon, so that they reach a real Secret Service; inside
// it, the daemon can be stopped and started again on the same keyring files,
// locked or unlocked.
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

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace tandril_test {

inline constexpr int kNoSecretService = 77;
// The login keyring's password in the private session.
inline constexpr const char* kKeyringPassword = "keychain-test";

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

// How long the inner run may take before it counts as hung. Far beyond what
// any inner run takes on a busy machine: the test's own bound (its time
// limit in the suite) ends a slow run first; this one only keeps a hung run
// from staying behind.
inline constexpr int kInnerRunBoundSeconds = 7200;

// Runs the tests that match `filter` inside a private session (their inner
// run sees inside_secret_service()); skips when the daemon cannot start
// here. The session's folder goes once every process of it has ended.
// Without `start_on_demand` the session's bus starts no service by itself,
// so a keyring daemon a test stopped stays gone until the test starts one.
inline void run_inside_secret_service(const std::string& filter, bool start_on_demand = true) {
  if (access("/usr/bin/dbus-run-session", X_OK) != 0 || access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  char tmpl[] = "/tmp/vz-keychain-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string bus;
  if (!start_on_demand) {
    const std::string config = home + "/session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir="
                          << home
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    bus = " --config-file=" + config;
  }
  // Without a display, a locked keyring's unlock prompt fails at once
  // instead of waiting for someone to answer it.
  std::string cmd = "timeout " + std::to_string(kInnerRunBoundSeconds) +
                    " env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home + " XDG_DATA_HOME=" + home +
                    "/data XDG_RUNTIME_DIR=" + home + " XDG_CONFIG_HOME=" + home +
                    "/config VZ_KEYCHAIN_INNER=1 dbus-run-session" + bus + " -- sh -c '"
                    "printf " + kKeyringPassword +
                    " | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit " +
                    std::to_string(kNoSecretService) +
                    // The daemon owns its name on the bus a moment after it
                    // was started; a bus that starts no service by itself
                    // would not wait for it. Up to 300 s, then no service.
                    "; n=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus"
                    " org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true;"
                    " do n=$((n+1)); [ $n -lt 30000 ] || exit " +
                    std::to_string(kNoSecretService) + "; sleep 0.01; done; exec \"$0\" --gtest_filter=" + filter +
                    "' " + self + " 2>&1";
  int rc = run_and_reap(cmd);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (code == kNoSecretService) GTEST_SKIP() << "gnome-keyring-daemon could not start a Secret Service here";
  EXPECT_EQ(code, 0) << "the Secret Service run failed";
}

// Inside the private session: the answer to one call on the session bus, or
// nothing.
inline GVariant* call_session_bus(const char* destination, const char* path, const char* interface,
                                  const char* method, GVariant* args, const GVariantType* reply) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    ADD_FAILURE() << "no session bus: " << (err ? err->message : "");
    g_clear_error(&err);
    return nullptr;
  }
  GVariant* out = g_dbus_connection_call_sync(bus, destination, path, interface, method, args, reply,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  g_clear_error(&err);
  g_object_unref(bus);
  return out;
}

inline GVariant* call_bus(const char* method, GVariant* args, const GVariantType* reply) {
  return call_session_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
                          reply);
}

// Whether the keyring behind the "default" alias is locked.
inline bool default_keyring_locked() {
  GVariant* r = call_session_bus("org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                                 "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                 G_VARIANT_TYPE("(v)"));
  if (!r) {
    ADD_FAILURE() << "the default keyring did not answer";
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(r, "(v)", &value);
  bool locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(r);
  return locked;
}

// Whether a keyring daemon holds the Secret Service's name on the bus.
inline bool secret_service_running() {
  GVariant* r = call_bus("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"));
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// Waits until the Secret Service is (or is no longer) on the bus; the bound
// only guards against a hang.
inline bool wait_for_secret_service(bool running) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (secret_service_running() != running) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Ends the session's keyring daemon and waits until it has left the bus.
inline void stop_keyring_daemon() {
  GVariant* r = call_bus("GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                         G_VARIANT_TYPE("(u)"));
  ASSERT_NE(r, nullptr) << "no keyring daemon on the bus";
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  ASSERT_GT(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(wait_for_secret_service(false)) << "the keyring daemon did not end";
}

// Starts a keyring daemon on the same keyring files, in place of any running
// one. Unlocked, the login keyring is opened with its password; locked, it is
// loaded from disk as after a login that did not unlock it.
inline void start_keyring_daemon(bool unlocked) {
  std::string cmd = unlocked ? std::string("printf ") + kKeyringPassword +
                                   " | gnome-keyring-daemon --replace --unlock --components=secrets"
                             : std::string("gnome-keyring-daemon --replace --daemonize --components=secrets </dev/null");
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  ASSERT_TRUE(wait_for_secret_service(true)) << "the keyring daemon did not start";
}

}  // namespace tandril_test
