// The window, the tray icon, a second launch and the links of the companion's
// scheme. Everything here runs on the main thread, called by the shell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "platform/shell.hpp"
#include "vz/async.hpp"

namespace velto_zozevadir_lib {

vz::platform::Window* main_window(AppHandle& app);
// Shows, un-minimises and focuses the main window; failures are ignored.
void show_main_window(AppHandle& app);

void on_second_instance(AppHandle& app, const vz::platform::SecondLaunch& launch);
// A close request hides the window while the tray icon exists.
void on_window_event(AppHandle& app, vz::platform::Window& window, vz::platform::WindowEvent event,
                     bool& prevent_close);
void on_tray_menu_event(AppHandle& app, std::string_view item_id);
void on_tray_icon_event(AppHandle& app, const vz::platform::TrayIconEvent& event);
// The payload is a JSON array of link texts.
void on_deep_link_event(AppHandle& app, std::string_view payload);
void handle_deep_links(AppHandle& app, const std::vector<std::string>& urls);
bool is_zozevadir_link(std::string_view text);

// The window side of start-up: shows the window (unless started with
// --minimized), builds the tray icon and applies the start-at-login setting
// of the settings in `data_dir` (skipped when it is empty).
void start_window(AppHandle& app, bool show_window, const std::filesystem::path& data_dir);
// Hands the links the program was opened with to `handle_deep_links`.
void handle_launch_links(AppHandle& app);
// Both of the above, once the managed state is registered.
void start_shell(AppHandle& app, bool show_window);

// The notification callback for the background tasks: shows one system
// notification titled "Velto Zozevadir" with the given text. Any thread.
std::function<void(const std::string&)> notification_callback(AppHandle& app);

// The tray menu: ("open", "Open Velto Zozevadir"), ("quit", "Quit").
std::vector<vz::platform::TrayMenuItem> tray_menu_items();

// What one companion link asks for: the app id and name, when it names a
// valid app.
struct LinkRequest {
  std::string app_id;
  std::string name;
};
std::optional<LinkRequest> link_request(std::string_view url);

}  // namespace velto_zozevadir_lib
