/*
 * Connects the main window, the tray icon and the program's own links. Tray clicks, tray menu
 * choices, a second launch and incoming links all end in show_main_window, while closing the
 * window hides it as long as a tray icon exists. Links from the command line and from link events
 * meet in handle_deep_links, which puts the first valid one into the state's opening_request.
 * start_shell brings up window and tray first and looks at the launch links after that.
 */
#include "app/window.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/text.hpp"
#include "platform/identity.hpp"
#include "platform/launch.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

using vz::platform::kMainTrayId;
using vz::platform::kMainWindowLabel;

// Accepts 1 to 64 ASCII letters, digits, "_" and "-". The ranges are spelled out, so the locale
// has no say in what counts as a letter.
bool valid_app_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Control characters are dropped before the count, so the limit is 80 kept code points, not bytes.
// Trimming comes after the cut: white space at the ends uses up part of the 80, and the result can
// be shorter.
std::string clean_name(std::string_view raw) {
  std::u32string kept;
  for (char32_t c : utf8_decode(raw)) {
    if (is_control(c)) continue;
    kept.push_back(c);
    if (kept.size() == 80) break;
  }
  return utf8_encode(trim_white_space(kept));
}

}  // namespace

vz::platform::Window* main_window(AppHandle& app) { return app.shell.window(kMainWindowLabel); }

void show_main_window(AppHandle& app) {
  auto* w = main_window(app);
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void on_second_instance(AppHandle& app, const vz::platform::SecondLaunch&) { show_main_window(app); }

void on_window_event(AppHandle& app, vz::platform::Window& window, vz::platform::WindowEvent event,
                     bool& prevent_close) {
  if (event != vz::platform::WindowEvent::CloseRequested) return;
  // Without a tray icon the close goes ahead (and the program ends with it).
  if (!app.shell.tray(kMainTrayId)) return;
  // The window stays alive while hidden, so the tray can show it again.
  prevent_close = true;
  (void)window.hide();
}

void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
  // The ids here must match those given out by tray_menu_items.
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app.shell.exit(0);
  }
}

void on_tray_icon_event(AppHandle& app, const vz::platform::TrayIconEvent& event) {
  using vz::platform::TrayIconEvent;
  // Acting on the release alone keeps one click, a press and a release, from opening the window
  // twice.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == vz::platform::MouseButton::Left &&
      event.state == vz::platform::ButtonState::Up) {
    show_main_window(app);
  }
}

std::function<void(const std::string&)> notification_callback(AppHandle& app) {
  // The callback keeps a bare pointer to the shell, so it must not be called after the shell is
  // gone.
  vz::platform::Shell* shell = &app.shell;
  return [shell](const std::string& text) { shell->notifier().notify("Velto Zozevadir", text); };
}

std::vector<vz::platform::TrayMenuItem> tray_menu_items() {
  return {{"open", "Open Velto Zozevadir", true}, {"quit", "Quit", true}};
}

bool is_zozevadir_link(std::string_view text) {
  // The scheme and its colon: 16 bytes, ASCII letters compared without case.
  constexpr std::string_view kScheme = vz::platform::kDeepLinkScheme;
  static_assert(kScheme.size() + 1 == 16);
  // The length test comes first, so that reading the byte after the scheme stays inside the text.
  if (text.size() < kScheme.size() + 1 || text[kScheme.size()] != ':') return false;
  return ascii_lower(text.substr(0, kScheme.size())) == kScheme;
}

std::optional<LinkRequest> link_request(std::string_view url) {
  if (!is_zozevadir_link(url)) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  std::optional<std::string> app;
  std::string name;
  // Form decoding: "+" is a space and "%XX" a byte (the parse let no other "%" through).
  for (auto param : parsed->params()) {
    // A repeated key overwrites the earlier value: "app=a&app=b" yields "b".
    if (param.key == "name") name = clean_name(param.value);
    else if (param.key == "app") app = param.value;
  }
  // The id is checked after decoding and decides over the whole link; a missing name just stays
  // empty.
  if (!app || !valid_app_id(*app)) return std::nullopt;
  return LinkRequest{*app, name};
}

void handle_deep_links(AppHandle& app, const std::vector<std::string>& urls) {
  // One link with the right scheme is enough to show the window, even if no valid request comes
  // out of it.
  if (std::none_of(urls.begin(), urls.end(), [](const std::string& u) { return is_zozevadir_link(u); })) return;
  show_main_window(app);
  std::optional<LinkRequest> request;
  for (const auto& u : urls) {
    if ((request = link_request(u))) break;
  }
  if (!request || !app.state) return;
  app.state->opening_request.set(
      OpeningRequest{request->app_id, request->name, std::chrono::steady_clock::now()});
}

void on_deep_link_event(AppHandle& app, std::string_view payload) {
  while (!payload.empty() && std::string_view(" \t\r\n").find(payload.front()) != std::string_view::npos)
    payload.remove_prefix(1);
  auto parsed = vz::parse_json(payload);
  if (!parsed || !parsed->value.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& v : parsed->value) {
    // One entry that is not a string, or not an absolute URI, drops the whole payload.
    if (!v.is_string()) return;
    const std::string& text = v.get_ref<const std::string&>();
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return;
    boost::urls::url normal(*url);
    normal.normalize_scheme();
    urls.push_back(std::string(normal.buffer()));
  }
  handle_deep_links(app, urls);
}

void start_window(AppHandle& app, bool show_window, const std::filesystem::path& data_dir) {
  // Without a display the shell has already said that there is no window or tray.
  if (app.shell.has_display()) {
    if (show_window) show_main_window(app);
    auto tray = app.shell.build_tray(std::string(kMainTrayId), "Velto Zozevadir", tray_menu_items());
    // A failed tray does not stop the start; on_window_event then lets a close go ahead.
    if (!tray) vz::log::warn("velto_zozevadir_lib", "the tray icon did not start: {}", tray.error().chain_text());
  }
  if (!data_dir.empty()) {
    auto settings = Settings::load(data_dir);
    // A setting that was never stored counts as on.
    apply_start_with_computer(app, settings.startWithComputer.value_or(true));
  }
}

void handle_launch_links(AppHandle& app) {
  auto links = vz::platform::links_in_args(app.shell.args());
  if (!links.empty()) handle_deep_links(app, links);
}

void start_shell(AppHandle& app, bool show_window) {
  start_window(app, show_window, app.state ? app.state->data_dir : std::filesystem::path());
  handle_launch_links(app);
}

}  // namespace velto_zozevadir_lib
