// Where the companion keeps its files on this system.
#pragma once

#include <filesystem>

#include "vz/result.hpp"

namespace vz::platform {

enum class PathError { NoHome };

// $XDG_DATA_HOME/one.velto.zozevadir, or ~/.local/share/one.velto.zozevadir.
Result<std::filesystem::path> data_dir();

// The path of the running executable, empty when it cannot be told.
std::filesystem::path current_exe();

}  // namespace vz::platform
