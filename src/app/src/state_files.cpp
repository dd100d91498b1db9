#include "app/state_files.hpp"

#include <cstdio>

#include "vz/log.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

namespace {
constexpr const char* kTarget = "velto_zozevadir_lib::state";
}

void keep_damaged_file(const std::filesystem::path& file, std::string_view why) {
  auto stamp = vz::format_rfc3339(std::chrono::floor<std::chrono::seconds>(vz::utc_now()));
  std::string compact;
  for (char c : stamp)
    if (c != '-' && c != ':') compact += c;
  auto aside = file;
  aside += ".bad-" + compact;
  if (std::rename(file.c_str(), aside.c_str()) != 0) {
    vz::log::warn(kTarget, "could not keep the damaged {} aside: {}", file.filename().string(), why);
    return;
  }
  vz::log::warn(kTarget, "kept the damaged {} as {}: {}", file.filename().string(),
                aside.filename().string(), why);
}

}  // namespace velto_zozevadir_lib
