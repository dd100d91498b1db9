// The application handle: what the shell's callbacks and the page's commands
// work with.
#pragma once

#include <memory>

#include "platform/shell.hpp"
#include "vz/async.hpp"

namespace velto_zozevadir_lib {

struct AppState;

// The application handle the shell's callbacks and the commands work with.
struct AppHandle {
  vz::platform::Shell& shell;
  // The managed state once start-up has registered it; empty before.
  std::shared_ptr<AppState> state;
  // The shared async run time.
  vz::Executor executor;
};

}  // namespace velto_zozevadir_lib
