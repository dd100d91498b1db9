// The real window under a private X server: the shell serves a page of our
// own from the program, the page calls `invoke`, and the security policy
// keeps its inline script from running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/commands.hpp"
#include "app/runtime.hpp"
#include "app/window.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/identity.hpp"
#include "test_dir.hpp"
#include "x11_classes.hpp"


namespace vz::platform {
const AssetTable& test_page_assets();
}

using namespace velto_zozevadir_lib;
using namespace vz::platform;
using vz::Json;

namespace {

// Xvfb on a display number it picks itself (so parallel runs never clash).
struct Xvfb {
  pid_t pid = -1;
  int read_fd = -1;
  std::string display;
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                      "-screen", "0", "800x600x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      // The server goes with this test, also when the test dies without
      // running its destructors, and keeps none of the test's output open,
      // so a crashed run neither leaves it behind nor holds ctest waiting.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      int null = ::open("/dev/null", O_RDWR);
      // The server writes its display number to fd 3 once it is ready.
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::dup2(fds[1], 3) < 0)
        ::_exit(1);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // Read up to the line break: the server writes the number and the break
    // separately and ends when it cannot write either, so the pipe stays open.
    read_fd = fds[0];
    std::string number;
    while (pid > 0 && number.find('\n') == std::string::npos) {
      pollfd p{read_fd, POLLIN, 0};
      char buf[16];
      // A bound that only guards against a hang: a busy machine may take
      // long to start the server.
      if (::poll(&p, 1, 120000) != 1) break;
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    if (auto nl = number.find('\n'); nl != std::string::npos) display = ":" + number.substr(0, nl);
  }
  ~Xvfb() {
    if (read_fd >= 0) ::close(read_fd);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

}  // namespace

TEST(ShellSmoke, WindowServesThePageAndTheBridgeAnswers) {
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  TestDir dir;
  ::setenv("DISPLAY", x.display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("HOME", dir.path.c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(v, (dir.path / v).c_str(), 1);
  }

  Runtime runtime(2);
  std::unique_ptr<AppHandle> app;
  Json report;
  bool window_visible = false;
  std::vector<std::string> classes;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog;

  ShellOptions options;
  options.args = {"velto-zozevadir"};
  options.assets = &test_page_assets();
  options.data_dir = dir.path / "data";
  options.install_link_handler = false;
  ShellHandlers h;
  h.setup = [&](Shell& shell) -> vz::Status {
    app = std::make_unique<AppHandle>(AppHandle{shell, AppState::load(options.data_dir, runtime.executor()),
                                                runtime.executor()});
    start_shell(*app, true);
    watchdog = std::thread([&, s = &shell] {
      std::unique_lock lock(mu);
      // A page that never reports back ends the run; the bound is far beyond
      // what a busy machine takes to start the window and load the page.
      if (!cv.wait_for(lock, std::chrono::seconds(240), [&] { return done; })) {
        s->post([s] { s->exit(2); });
      }
    });
    return vz::ok();
  };
  h.invoke = [&](Shell& shell, Invocation& inv) {
    if (inv.command == "echo") {
      inv.responder->resolve(inv.args);
      return true;
    }
    if (inv.command == "report") {
      report = inv.args;
      auto* w = shell.window("main");
      window_visible = w && w->is_visible();
      classes = top_level_classes(x.display);
      inv.responder->resolve(nullptr);
      shell.exit(0);
      return true;
    }
    return invoke_handler(*app, inv);
  };
  h.window_event = [&](Shell&, Window& w, WindowEvent e, bool& prevent) { on_window_event(*app, w, e, prevent); };

  int code = run_shell(options, h);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  ASSERT_EQ(code, 0) << "the page never reported back";

  EXPECT_TRUE(window_visible);
  // The window's class is the one the desktop entries name, so docks and
  // task bars put it with the program's entry.
  EXPECT_NE(std::find(classes.begin(), classes.end(), std::string(kWindowClass)), classes.end())
      << ::testing::PrintToString(classes);
  // The bridge: `core.invoke` and nothing else.
  EXPECT_EQ(report["bridgeKeys"], Json::array({"core"}));
  EXPECT_EQ(report["coreKeys"], Json::array({"invoke"}));
  // A command of the program, rejected with its sentence.
  EXPECT_EQ(report["rejected"], "This is only needed on Windows.");
  EXPECT_FALSE(report.contains("answer"));
  // Arguments travel as JSON and come back as they went.
  EXPECT_EQ(report["echo"], (Json{{"text", "hello"}, {"n", 3}}));
  EXPECT_EQ(report["unknown"], unknown_command_text("no_such_command"));
  // The inline script was refused by the page's policy; the style sheet came
  // from the program with its type.
  EXPECT_EQ(report["inlineRan"], false);
  ASSERT_TRUE(report["violations"].is_array());
  ASSERT_FALSE(report["violations"].empty());
  EXPECT_TRUE(report["violations"][0].get<std::string>().starts_with("script-src")) << report.dump();
  EXPECT_EQ(report["style"], "rgb(1, 2, 3)");
}
