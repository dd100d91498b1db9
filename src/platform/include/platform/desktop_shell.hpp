// The Linux window shell: GTK 3 with a WebKitGTK web view that shows the
// page compiled into the program, an Ayatana AppIndicator tray icon, libnotify
// notifications, and the GLib main loop that drives them. Without a display
// the same loop runs with no window and no tray icon.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/assets.hpp"
#include "platform/shell.hpp"

namespace vz::platform {

struct ShellOptions {
  std::vector<std::string> args;  // the process arguments, program path first
  const AssetTable* assets = nullptr;
  // The data folder: where the single-instance socket lives when the session
  // has no runtime folder.
  std::filesystem::path data_dir;
  // The program, for the autostart and link handler entries.
  std::filesystem::path exe;
  // Off: no window or tray icon even when a display is there.
  bool use_display = true;
  // Write the link handler's desktop entry when there is a display.
  bool install_link_handler = true;
};

// Takes the system's quit request (SIGINT, SIGTERM) from the first moment of
// the process, also when the launcher left them blocked: a request that comes
// before the shell runs is kept, and the shell ends its run cleanly with it as
// soon as its event loop runs. Call it first thing in main, before any thread
// starts.
void catch_quit_signals_early();

// Runs the program's shell: hands a second launch to the running copy (and
// answers 0 at once), else builds the window when there is a display, calls
// `setup`, and runs the event loop until an exit request, SIGINT or SIGTERM.
// Answers the exit code.
int run_shell(const ShellOptions& options, const ShellHandlers& handlers);

// The sizes in pixels at which the companion's icon is drawn for the desktop.
inline constexpr int kAppIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// Writes the companion's icon into the icon theme under `data_home` (the
// user's data folder): hicolor/<n>x<n>/apps/<icon name>.png at every size and
// hicolor/scalable/apps/<icon name>.svg.
Status install_app_icons(const std::filesystem::path& data_home);

// Shows one desktop notification with the companion's icon and desktop
// entry, on the calling thread (the shell's notifier calls it on the main
// loop's thread). A desktop without notifications is logged, not an error.
void show_notification(const std::string& title, const std::string& body);

// The script the page gets before its own: `invoke` and nothing else.
std::string bridge_script();

}  // namespace vz::platform
