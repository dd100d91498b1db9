/*
 * Works out the per-user data folder from the environment, falling back to the password database,
 * and finds the running executable through /proc. Nothing is created on disk.
 */
#include "platform/paths.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace vz::platform {

namespace {
constexpr const char* kBundleId = "one.velto.zozevadir";
}

Result<std::filesystem::path> data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG specification asks.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / kBundleId;
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return Error(PathError::NoHome, "no home folder");
  return std::filesystem::path(h) / ".local" / "share" / kBundleId;
}

std::filesystem::path current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace vz::platform
