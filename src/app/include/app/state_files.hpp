// Helpers shared by the state files: keeping a damaged file aside.
#pragma once

#include <filesystem>
#include <string_view>

namespace velto_zozevadir_lib {

// Renames an unreadable state file to "<name>.bad-<UTC time>" and logs a
// warning, so starting empty never destroys the user's data.
void keep_damaged_file(const std::filesystem::path& file, std::string_view why);

}  // namespace velto_zozevadir_lib
