// App packages from outside: unpacking any bytes never crashes, and nothing
// is ever written outside the destination folder, whatever the names and
// links in the archive say.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vz/zip.hpp"

namespace fs = std::filesystem;

namespace {

// A folder of this process's own, holding the archive and the folder it is
// unpacked into (and nothing else, ever); removed when the process ends.
struct Workspace {
  fs::path dir;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "vz-zip-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& workspace() {
  static const Workspace w;
  return w.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = workspace();
  const fs::path archive = dir / "a.zip";
  const fs::path out = dir / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directory(out, ec);
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vz::zip::ExtractLimits limits;
  limits.max_entries = 256;
  limits.max_entry_size = 1 << 20;
  limits.max_total_size = 4 << 20;
  (void)vz::zip::extract_archive(archive, out, limits);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename();
    if (name != "a.zip" && name != "out") std::abort();  // written outside the folder
  }
  fs::remove_all(out, ec);
  return 0;
}
