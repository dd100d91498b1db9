// Start-up and shut-down of the companion.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

enum class StartError { DataFolder };

struct SetupOptions {
  std::vector<std::string> args;      // the process arguments, program path included
  std::filesystem::path data_dir;     // empty: the platform's data folder
  std::filesystem::path exe;          // empty: the running executable
};

struct SetupOutcome {
  std::shared_ptr<AppState> state;
  bool reset = false;
  bool show_window = true;
};

// The one-time start-up: data folder, log file, fresh-install check, the
// start lines, the managed state and the background tasks.
vz::Result<SetupOutcome> setup(const SetupOptions& options, vz::Executor executor);

// The process entry: builds and runs the application; returns the exit code.
int run(int argc, char** argv);

}  // namespace velto_zozevadir_lib
