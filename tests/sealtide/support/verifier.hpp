// An independent checker of signed Mach-O files and CodeResources, written
// for the tests from the file formats alone; it shares no code with the
// signer. It recomputes every hash and checks the CMS with OpenSSL's own
// verification against the test root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vz/plist.hpp"

namespace sealtide_test {

struct ExpectedSignature {
  std::string identifier;
  std::string team_id;
  vz::PlistDict entitlements;
  std::optional<std::string> info_plist;
  std::optional<std::string> code_resources;
  bool cms = true;
  std::string trust_root_pem;  // required when cms is true
};

struct SliceReport {
  uint32_t cputype = 0;
  bool executable = false;
  uint64_t code_limit = 0;
  uint64_t exec_seg_flags = 0;
  std::vector<uint32_t> blob_types;
  std::string cdhash_sha1, cdhash_sha256;  // whole digests of the two CodeDirectories
  std::vector<std::string> cms_cdhashes;   // items of the cdhashes plist
  size_t cms_certificates = 0;
  bool cms_has_signing_time = false;
};

struct VerifyReport {
  std::vector<std::string> problems;
  std::vector<SliceReport> slices;
  bool ok() const { return problems.empty(); }
  std::string text() const;
};

VerifyReport verify_signed_macho(std::string_view file, const ExpectedSignature& expected);

// DER entitlements as the phone expects them, encoded independently.
std::string expected_der_entitlements(const vz::PlistDict& entitlements);

// Checks _CodeSignature/CodeResources of `bundle` against the files on disk:
// every listed digest, the optional flags, the exclusions, and that every
// file that must be listed is listed.
std::vector<std::string> verify_code_resources(const std::filesystem::path& bundle,
                                               const std::string& main_executable);

}  // namespace sealtide_test
