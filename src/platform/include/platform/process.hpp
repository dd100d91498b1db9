// Child processes: a program named by its absolute path, started with an
// argument vector (no shell, no search of PATH), with a time limit after
// which it is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vz/result.hpp"

namespace vz::platform {

enum class ProcessError {
  NotAbsolute,  // the program path is not absolute
  Spawn,        // the program could not be started (missing, not executable, ...)
  TimedOut,     // the limit passed; the program was killed
  Io,           // its output could not be read
};

struct ProgramOutput {
  bool success = false;  // exited with status 0
  std::string out;       // everything it wrote to standard output
};

// Runs `program` with `args` (not including the program itself); standard
// input and standard error are the null device. Blocks the calling thread
// for at most `limit` (and the moment it takes to reap a killed child).
Result<ProgramOutput> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vz::platform
