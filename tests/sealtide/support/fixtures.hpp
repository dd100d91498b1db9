// Test fixtures made at run time: Mach-O files linked with Debian's clang-14
// and ld64.lld-14 for iOS, fat files from llvm-lipo-14, a throw-away folder,
// and a test certificate authority with a provisioning-profile builder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sealtide_test {

namespace fs = std::filesystem;

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

enum class MachoKind {
  Exe64,         // arm64 executable without a signature
  Exe64Signed,   // arm64 executable with the linker's ad-hoc signature
  Exe32,         // armv7 executable without a signature
  Dylib64,       // arm64 dynamic library
  Dylib32,       // armv7 dynamic library
  FatExe,        // armv7 + arm64 executable
  FatDylib,      // armv7 + arm64 dynamic library
  Exe64NoPad,    // arm64 executable whose load commands meet the first section
};

// The bytes of a fixture (built once per process and cached).
const std::string& macho_fixture(MachoKind kind);
// A bigger arm64 executable with `code_bytes` of constant data, linked in
// `work`; returns the path of the file (not cached).
fs::path big_macho_executable(size_t code_bytes, const fs::path& work);

std::string read_bytes(const fs::path& p);
void write_bytes(const fs::path& p, std::string_view bytes);
// Writes `size` pseudo-random bytes (the same for the same seed).
void write_random_bytes(const fs::path& p, size_t size, uint64_t seed);
// Runs a command line; returns its exit status and puts its output in `out`.
int run_command(const std::string& cmd, std::string* out = nullptr);

// Root, intermediate and leaf certificates (PEM) and the leaf's RSA key.
struct TestCa {
  std::string root_pem, intermediate_pem, leaf_pem, leaf_key_pem;
  std::string root_der, intermediate_der, leaf_der;
};
const TestCa& test_ca();

// A provisioning profile: `xml` wrapped in CMS SignedData signed by the leaf
// and carrying the CA certificates (or, `detached`, a signature without it).
std::string make_profile(std::string_view xml, bool detached = false);
// The XML of a profile with the given team and entitlements (XML dict body).
std::string profile_xml(std::string_view team, std::string_view entitlements_body);

}  // namespace sealtide_test
