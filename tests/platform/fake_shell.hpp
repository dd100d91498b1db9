// A window shell for tests: records what the core asks of it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vz::platform::testing {

// Keeps the window's state in public fields that a test can set beforehand and read afterwards.
// The operations all run through step(), so calls holds their names in order.
class FakeWindow final : public Window {
 public:
  std::string label() const override { return "main"; }
  Status show() override { return step("show", [&] { visible = true; }); }
  Status unminimize() override { return step("unminimize", [&] { minimized = false; }); }
  Status set_focus() override { return step("focus", [&] { focused = true; }); }
  // Hiding also drops the focus, while show() does not give it: focused turns true only through
  // set_focus() or the test itself.
  Status hide() override { return step("hide", [&] { visible = false; focused = false; }); }
  bool is_visible() const override { return visible; }

  bool visible = false, minimized = false, focused = false;
  bool fail = false;  // every operation fails (after being recorded)
  std::vector<std::string> calls;

 private:
  // The effect runs only on success, so a failed operation appears in calls but leaves the state
  // as it was. The operation's name doubles as the error text.
  Status step(const char* name, const std::function<void()>& effect) {
    calls.emplace_back(name);
    if (fail) return Error(ShellError::Failed, name);
    effect();
    return ok();
  }
};

class FakeTray final : public Tray {
 public:
  std::string id() const override { return "main"; }
  Status set_tooltip(const std::string& text) override {
    tooltip = text;
    return ok();
  }
  std::string tooltip = "Velto Zozevadir";
  // Filled by FakeShell::build_tray; set_tooltip() leaves it alone.
  std::vector<TrayMenuItem> menu;
};

class FakeOpener final : public UrlOpener {
 public:
  Status open(const std::string& url) override {
    // Recorded before the failure check, so a refused link is listed too.
    opened.push_back(url);
    if (fail) return Error(ShellError::Failed, "no browser");
    return ok();
  }
  std::vector<std::string> opened;
  bool fail = false;
};

class FakeNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override { shown.emplace_back(title, body); }
  std::vector<std::pair<std::string, std::string>> shown;
};

// Reading and writing fail separately: readable governs is_enabled(), fail governs enable() and
// disable(). A failed change leaves enabled as it was, though the call is still recorded.
class FakeAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override {
    calls.push_back("is_enabled");
    if (!readable) return Error(ShellError::Failed, "cannot tell");
    return enabled;
  }
  Status enable() override {
    calls.push_back("enable");
    if (fail) return Error(ShellError::Failed, "cannot write");
    enabled = true;
    return ok();
  }
  Status disable() override {
    calls.push_back("disable");
    if (fail) return Error(ShellError::Failed, "cannot remove");
    enabled = false;
    return ok();
  }
  bool enabled = false, readable = true, fail = false;
  std::vector<std::string> calls;
};

// Owns the window, tray and services it hands out, so pointers and references from it are good
// only while it lives.
class FakeShell final : public Shell {
 public:
  // Null for a label other than "main", and also once a test has reset main.
  Window* window(std::string_view label) override { return main && label == "main" ? main.get() : nullptr; }
  Tray* tray(std::string_view id) override { return tray_icon && id == "main" ? tray_icon.get() : nullptr; }
  // A second call replaces the tray, which ends pointers got from tray() before. When no tray is
  // possible, an existing one stays.
  Status build_tray(std::string id, std::string tooltip, std::vector<TrayMenuItem> menu) override {
    if (!tray_possible) return Error(ShellError::NoTray, "this desktop has no tray");
    tray_icon = std::make_unique<FakeTray>();
    tray_icon->tooltip = tooltip;
    tray_icon->menu = std::move(menu);
    return ok();
  }
  // Only notes the code and returns, so the caller's code goes on running; a later call overwrites
  // it.
  void exit(int code) override { exit_code = code; }
  // Queues the function without running it: a test takes it from posted and calls it. The lock
  // lets other threads post, so hold mu while reading the queue if they still may.
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    posted.push_back(std::move(fn));
  }
  bool has_display() const override { return display; }
  const std::vector<std::string>& args() const override { return launch_args; }
  UrlOpener& opener() override { return url_opener; }
  Notifier& notifier() override { return notes; }
  Autostart& autostart() override { return login; }

  std::unique_ptr<FakeWindow> main = std::make_unique<FakeWindow>();
  std::unique_ptr<FakeTray> tray_icon;
  bool tray_possible = true;
  bool display = true;
  // Empty until exit() is called, which tells "not asked to exit" from an exit with code 0.
  std::optional<int> exit_code;
  std::vector<std::string> launch_args = {"/usr/bin/velto-zozevadir"};
  FakeOpener url_opener;
  FakeNotifier notes;
  FakeAutostart login;
  std::mutex mu;
  std::deque<std::function<void()>> posted;
};

// Collects the answer of one invocation.
class RecordingResponder final : public Responder {
 public:
  void resolve(nlohmann::json v) override { settle(true, std::move(v)); }
  void reject(nlohmann::json v) override { settle(false, std::move(v)); }
  bool settled() {
    std::lock_guard lock(mu);
    return done;
  }
  bool ok() {
    std::lock_guard lock(mu);
    return resolved;
  }
  nlohmann::json value() {
    std::lock_guard lock(mu);
    return answer;
  }
  int times = 0;

 private:
  // All fields change under one lock, so once settled() is true, ok() and value() have an answer
  // to give. A second answer replaces the first but raises times, which shows a double reply.
  void settle(bool r, nlohmann::json v) {
    std::lock_guard lock(mu);
    ++times;
    done = true;
    resolved = r;
    answer = std::move(v);
  }
  std::mutex mu;
  bool done = false, resolved = false;
  nlohmann::json answer;
};

}  // namespace vz::platform::testing
