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

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace velto_zozevadir_lib
