// The companion's entry point.
#include "app/lib.hpp"
#include "platform/desktop_shell.hpp"
#include "vz/memory_budget.hpp"

int main(int argc, char** argv) {
  // Before any thread is made.
  vz::limit_allocator_arenas();
  // Before anything else, so that a quit request at any moment of start-up
  // ends the run cleanly.
  vz::platform::catch_quit_signals_early();
  return velto_zozevadir_lib::run(argc, argv);
}
