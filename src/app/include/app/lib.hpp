// Start-up and shut-down of the companion.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/servers/lan.hpp"
#include "app/servers/local_api.hpp"
#include "app/state.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

enum class StartError { DataFolder };

struct SetupOptions {
  std::vector<std::string> args;      // the process arguments, program path included
  std::filesystem::path data_dir;     // empty: the platform's data folder
  std::filesystem::path exe;          // empty: the running executable
  // This process holds the data folder's lock, so no other copy writes
  // there: the temporary files of interrupted writes are removed at start.
  bool holds_data_folder = false;
  // The window side of start-up (show the window, build the tray icon, apply
  // the start-at-login setting), run after the start lines and before the
  // device multiplexer is chosen and the managed state is loaded.
  std::function<void(const std::filesystem::path& data_dir, bool show_window)> window_steps;
};

struct SetupOutcome {
  std::shared_ptr<AppState> state;
  bool reset = false;
  bool show_window = true;
};

// The one-time start-up: data folder, log file, fresh-install check, the
// start lines, the window steps, the device multiplexer and the managed state.
vz::Result<SetupOutcome> setup(const SetupOptions& options, vz::Executor executor);

// Where the core's servers listen: the fixed ports unless tests choose.
struct CoreOptions {
  LocalApiConfig local_api;
  std::function<void(uint16_t)> on_api_listening;
  LanConfig lan;
};

// Runs the core of a set-up program: hooks the install jobs and the LAN
// server into the state and starts the background tasks.
void start_core(AppHandle& app, CoreOptions options = {});

// The process entry: builds and runs the application; returns the exit code.
int run(int argc, char** argv);

}  // namespace velto_zozevadir_lib
