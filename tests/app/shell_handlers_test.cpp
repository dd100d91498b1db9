/*
 * Checks how the program reacts to events from outside its page: companion links, window and tray
 * events, a second launch and start-up. A link goes through `link_request`, which reads one
 * address, then `handle_deep_links`, which shows the window and stores the latest valid request in
 * the state; `on_deep_link_event` decodes a JSON payload first. The handlers are called directly,
 * without running the io_context, and their effect is read from the fake shell's flags and
 * recorded calls.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/window.hpp"
#include "shell_fixture.hpp"
#include "test_dir.hpp"
#include "vz/log.hpp"

using namespace velto_zozevadir_lib;
using namespace vz::platform;
using vz::platform::testing::FakeShell;

using Fixture = ShellFixture;

TEST(DeepLinks, CompanionLinkPrefix) {
  struct Case {
    std::string text;
    bool link;
  };
  // Only the scheme and its colon decide, in either case. One more letter makes it another scheme,
  // and the name in the host part of an https address does not count.
  const Case cases[] = {
      {"velto-zozevadir://open?app=a", true}, {"VELTO-ZOZEVADIR://open", true}, {"Velto-Zozevadir:", true},
      {"velto-zozevadir:", true},             {"velto-zozevadirx://open", false}, {"velto-zozevadir", false},
      {"https://velto-zozevadir:1/", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_zozevadir_link(c.text), c.link) << c.text;
}

TEST(DeepLinks, RequestFromOneLink) {
  const std::string a64(64, 'a'), a65(65, 'a');
  const std::string x79(79, 'x');
  struct Case {
    std::string url;
    std::optional<std::string> app, name;
  };
  // An app id has 1 to 64 ASCII letters, digits, dashes or underscores. When a key is repeated the
  // last value is taken and only then checked: good before bad.id gives no request, bad.id before
  // good gives one. Names lose control characters and outer spaces instead of being refused. The
  // long name has 79 x, a space and 20 y, and must end at the last x with no space left by the
  // cut.
  const Case cases[] = {
      {"velto-zozevadir://open?app=abc_D-9&name=My+App", "abc_D-9", "My App"},
      {"VELTO-ZOZEVADIR://open?app=abc", "abc", ""},
      {"velto-zozevadir:", std::nullopt, std::nullopt},
      {"velto-zozevadir://open?name=x", std::nullopt, std::nullopt},
      {"velto-zozevadir://open?app=" + a64, a64, ""},
      {"velto-zozevadir://open?app=" + a65, std::nullopt, std::nullopt},
      {"velto-zozevadir://open?app=a.b", std::nullopt, std::nullopt},
      {"velto-zozevadir://open?app=a%20b", std::nullopt, std::nullopt},
      {"velto-zozevadir://open?app=%C3%A9", std::nullopt, std::nullopt},
      {"velto-zozevadir://open?app=", std::nullopt, std::nullopt},
      {"velto-zozevadir://open?app=a&name=%20%20tab%09and%0Abreak%20", "a", "taband" "break"},
      {"velto-zozevadir://open?app=a&name=" + x79 + "%20" + std::string(20, 'y'), "a", x79},
      {"velto-zozevadir://open?app=a&name=%C3%A9t%C3%A9", "a", "\xC3\xA9t\xC3\xA9"},
      {"velto-zozevadir://open?name=first&app=a&name=second", "a", "second"},
      {"velto-zozevadir://open?app=good&app=bad.id", std::nullopt, std::nullopt},
      {"velto-zozevadir://open?app=bad.id&app=good", "good", ""},
      {"velto-zozevadir://open?app=a&name=%C2%85x%C2%85", "a", "x"},
  };
  for (const auto& c : cases) {
    auto r = link_request(c.url);
    ASSERT_EQ(r.has_value(), c.app.has_value()) << c.url;
    if (!r) continue;
    EXPECT_EQ(r->app_id, *c.app) << c.url;
    EXPECT_EQ(r->name, *c.name) << c.url;
  }
}

TEST(DeepLinks, HandleListShowsWindowAndKeepsTheLatestRequest) {
  Fixture f;
  handle_deep_links(f.app, {"https://example.com/?app=a"});
  EXPECT_FALSE(f.shell.main->visible);
  EXPECT_FALSE(f.opening());

  // A companion link without a valid app shows the window but stores nothing.
  handle_deep_links(f.app, {"velto-zozevadir:"});
  EXPECT_TRUE(f.shell.main->visible);
  EXPECT_FALSE(f.opening());

  // The invalid link comes first and must not keep the valid one after it from being used.
  handle_deep_links(f.app, {"velto-zozevadir://open?app=bad.", "velto-zozevadir://open?app=second&name=Two"});
  ASSERT_TRUE(f.opening());
  EXPECT_EQ(f.opening()->appId, "second");
  EXPECT_EQ(f.opening()->name, "Two");

  handle_deep_links(f.app, {"velto-zozevadir://open?app=third"});
  EXPECT_EQ(f.opening()->appId, "third");
  // A new request replaces the old one whole; the name "Two" must not stay with the third app.
  EXPECT_EQ(f.opening()->name, "");
}

TEST(DeepLinks, EventPayload) {
  struct Case {
    std::string payload;
    std::optional<std::string> app;
  };
  // A foreign address in the list is passed over, but an entry that is not a string or not an
  // address voids the whole payload, even with a valid link before it. A bare string and an
  // unclosed array are refused as well.
  const Case cases[] = {
      {R"(  ["velto-zozevadir://open?app=one"]  )", "one"},
      {R"(["VELTO-ZOZEVADIR://open?app=caps"])", "caps"},
      {R"(["https://x.example/", "velto-zozevadir://open?app=two"])", "two"},
      {R"(["velto-zozevadir://open?app=x", 1])", std::nullopt},
      {R"(["velto-zozevadir://open?app=x", "not a url"])", std::nullopt},
      {R"("velto-zozevadir://open?app=x")", std::nullopt},
      {R"(["velto-zozevadir://open?app=x")", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs its own fixture, since a visible window or a stored request would carry over
    // to the next.
    Fixture f;
    on_deep_link_event(f.app, c.payload);
    ASSERT_EQ(f.opening().has_value(), c.app.has_value()) << c.payload;
    if (c.app) {
      EXPECT_EQ(f.opening()->appId, *c.app);
    }
    EXPECT_EQ(f.shell.main->visible, c.app.has_value()) << c.payload;
  }
}

TEST(DeepLinks, WithoutManagedStateOnlyTheWindowShows) {
  Fixture f;
  // Without a state there is nowhere to store the request; the handler must still bring the window
  // up and not touch the missing state.
  f.app.state.reset();
  handle_deep_links(f.app, {"velto-zozevadir://open?app=a"});
  EXPECT_TRUE(f.shell.main->visible);
}

TEST(WindowHandlers, CloseHidesOnlyWhileTheTrayExists) {
  Fixture f;
  f.shell.main->visible = true;
  // `prevent` is the handler's answer to the shell: true keeps the window from being closed.
  // Hiding it without a tray would leave no icon to bring it back with.
  bool prevent = false;
  on_window_event(f.app, *f.shell.main, WindowEvent::CloseRequested, prevent);
  EXPECT_FALSE(prevent);  // no tray: the close goes ahead

  ASSERT_TRUE(f.shell.build_tray("main", "Velto Zozevadir", tray_menu_items()));
  on_window_event(f.app, *f.shell.main, WindowEvent::Focused, prevent);
  EXPECT_FALSE(prevent);
  EXPECT_TRUE(f.shell.main->visible);
  on_window_event(f.app, *f.shell.main, WindowEvent::CloseRequested, prevent);
  EXPECT_TRUE(prevent);
  EXPECT_FALSE(f.shell.main->visible);
}

TEST(WindowHandlers, TrayMenuAndIcon) {
  Fixture f;
  on_tray_menu_event(f.app, "other");
  EXPECT_TRUE(f.shell.main->calls.empty());
  EXPECT_FALSE(f.shell.exit_code);

  f.shell.main->minimized = true;
  on_tray_menu_event(f.app, "open");
  EXPECT_EQ(f.shell.main->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(f.shell.main->visible && !f.shell.main->minimized && f.shell.main->focused);

  using K = TrayIconEvent::Kind;
  // Each entry differs in one field from the left-button release that does open the window: the
  // press, another button or another kind of event.
  const TrayIconEvent ignored[] = {
      {K::Click, MouseButton::Left, ButtonState::Down}, {K::Click, MouseButton::Right, ButtonState::Up},
      {K::Click, MouseButton::Middle, ButtonState::Up}, {K::DoubleClick, MouseButton::Left, ButtonState::Up},
      {K::Enter, MouseButton::Left, ButtonState::Up},   {K::Move, MouseButton::Left, ButtonState::Up},
      {K::Leave, MouseButton::Left, ButtonState::Up},
  };
  f.shell.main->calls.clear();
  for (const auto& e : ignored) on_tray_icon_event(f.app, e);
  EXPECT_TRUE(f.shell.main->calls.empty());
  // A left click shows (and focuses) the window even when it is visible.
  on_tray_icon_event(f.app, {K::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(f.shell.main->calls.size(), 3u);

  on_tray_menu_event(f.app, "quit");
  // The exit code is empty until the program asks to quit, so this fails if no exit was requested.
  EXPECT_EQ(f.shell.exit_code, 0);
}

TEST(WindowHandlers, FailuresAndMissingWindowAreIgnored) {
  Fixture f;
  f.shell.main->fail = true;
  show_main_window(f.app);
  // A failing step does not stop the ones after it: all three are tried.
  EXPECT_EQ(f.shell.main->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  on_second_instance(f.app, SecondLaunch{{"prog", "--minimized"}, "/"});
  // Three calls from above and three more from the second launch.
  EXPECT_EQ(f.shell.main->calls.size(), 6u);
  // With no window at all the handlers must do nothing, and hiding counts as done.
  f.shell.main.reset();
  show_main_window(f.app);
  on_tray_menu_event(f.app, "open");
  EXPECT_TRUE(hide_window(f.app));
}

TEST(WindowHandlers, StartShell) {
  {
    Fixture f;
    // The arguments ask for a minimized start and also carry a link; the link wins.
    f.shell.launch_args = {"prog", "--minimized", "velto-zozevadir://open?app=launch1&name=L"};
    start_shell(f.app, false);
    ASSERT_TRUE(f.shell.tray_icon);
    EXPECT_EQ(f.shell.tray_icon->tooltip, "Velto Zozevadir");
    ASSERT_EQ(f.shell.tray_icon->menu.size(), 2u);
    EXPECT_EQ(f.shell.tray_icon->menu[0].id, "open");
    EXPECT_EQ(f.shell.tray_icon->menu[0].text, "Open Velto Zozevadir");
    EXPECT_EQ(f.shell.tray_icon->menu[1].id, "quit");
    EXPECT_EQ(f.shell.tray_icon->menu[1].text, "Quit");
    // startWithComputer absent counts as on.
    EXPECT_TRUE(f.shell.login.enabled);
    ASSERT_TRUE(f.opening());
    EXPECT_EQ(f.opening()->appId, "launch1");
    EXPECT_TRUE(f.shell.main->visible);  // the link brought the window forward
  }
  {
    Fixture f;
    f.shell.tray_possible = false;
    ASSERT_TRUE(Settings::save(f.dir.path, Settings{.startWithComputer = false}));
    f.shell.login.enabled = true;
    // The capture has to exist before `start_shell`, which logs the tray failure. Without a tray
    // the window must show, and the saved false must switch off the login entry set above.
    vz::log::ScopedCapture logs;
    start_shell(f.app, true);
    EXPECT_TRUE(f.shell.main->visible);
    EXPECT_FALSE(f.shell.tray_icon);
    EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "velto_zozevadir_lib",
                              "the tray icon did not start: this desktop has no tray"));
    EXPECT_FALSE(f.shell.login.enabled);
  }
  {
    Fixture f;
    // Without a display, start-up must return with neither window nor tray.
    f.shell.display = false;
    start_shell(f.app, true);
    EXPECT_FALSE(f.shell.main->visible);
    EXPECT_FALSE(f.shell.tray_icon);
  }
}

TEST(WindowHandlers, NotificationCallback) {
  Fixture f;
  auto notify = notification_callback(f.app);
  notify("MyApp was renewed.");
  ASSERT_EQ(f.shell.notes.shown.size(), 1u);
  // The title is the program's name; the message passes through unchanged as the body.
  EXPECT_EQ(f.shell.notes.shown[0], (std::pair<std::string, std::string>{"Velto Zozevadir", "MyApp was renewed."}));
}
