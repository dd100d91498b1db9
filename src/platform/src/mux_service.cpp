#include "platform/mux_service.hpp"

#include <array>
#include <set>
#include <string>

namespace vz::platform {

namespace {

namespace fs = std::filesystem;

bool program_at(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (st.permissions() & exec) != fs::perms::none;
}

// A rule file that udev reads: a non-empty regular file (a link to /dev/null
// or an empty file masks a rule of the same name further down).
bool live_rule(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

}  // namespace

bool system_mux_on_demand(const fs::path& root) {
  bool installed = false;
  for (const char* dir : {"usr/sbin", "sbin", "usr/bin", "bin"}) installed = installed || program_at(root / dir / "usbmuxd");
  if (!installed) return false;

  // udev takes a rule file's name from the first of these folders holding it.
  const std::array<fs::path, 4> folders = {root / "etc/udev/rules.d", root / "run/udev/rules.d",
                                           root / "usr/lib/udev/rules.d", root / "lib/udev/rules.d"};
  std::set<std::string> names;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.ends_with(".rules") && name.find("usbmuxd") != std::string::npos) names.insert(name);
    }
  }
  for (const auto& name : names) {
    for (const auto& folder : folders) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(folder / name, ec))) continue;
      if (live_rule(folder / name)) return true;
      break;
    }
  }
  return false;
}

}  // namespace vz::platform
