// The one error type of the code-signature package. Every operation returns
// its result or a vz::Error whose kind is a CodeSignError; the variant's
// fields travel as the error's detail (CodeSignFields).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vz/result.hpp"

namespace sealtide::error {

enum class CodeSignError {
  Io,
  Plist,
  MissingInfoPlist,
  MissingInfoString,
  InvalidBundlePath,
  Argument,
  MachO,
  NeedsCodeSignatureAllocation,
  UnsupportedEntitlement,
  Cms,
  ProvisioningProfile,
  SignatureTooLarge,
};

// The operating system's error under an Io variant (the cause in the chain).
enum class OsError { Io };

// Fields of the variants; which ones are set depends on the variant.
struct CodeSignFields {
  std::string path;     // Io, MissingInfoPlist, InvalidBundlePath, MachO, NeedsCodeSignatureAllocation
  std::string message;  // Argument, MachO, Cms, ProvisioningProfile
  std::string key;      // MissingInfoString, UnsupportedEntitlement
  std::error_code source;  // Io
  uint64_t signature_len = 0;  // NeedsCodeSignatureAllocation
  uint64_t actual = 0;         // SignatureTooLarge
  uint64_t reserved = 0;       // SignatureTooLarge
};

// Literal path of checks made on bytes in memory.
inline constexpr std::string_view kMemoryPath = "<memory>";

std::string path_display(const std::filesystem::path& p);

vz::Error io_error(const std::filesystem::path& path, std::error_code source);
vz::Error io_errno(const std::filesystem::path& path, int err);
// Io for a path that is a FIFO, device, socket or folder where a file is read.
vz::Error not_regular_file(const std::filesystem::path& path);
// InvalidBundlePath for a Frameworks or PlugIns folder that is a symbolic link.
vz::Error linked_bundle_folder(const std::filesystem::path& path);
// InvalidBundlePath for a link that leads to no file of the app (a folder,
// nothing, or a place outside it); `relative` is its path in the app.
vz::Error unsealable_link(std::string_view relative);
// InvalidBundlePath for bundles nested deeper than any real app nests them.
vz::Error bundles_nested_too_deep(const std::filesystem::path& path, int limit);
vz::Error plist_error(vz::Error cause);
vz::Error missing_info_plist(const std::filesystem::path& path);
vz::Error missing_info_string(std::string_view key);
vz::Error invalid_bundle_path(const std::filesystem::path& path);
vz::Error argument_error(std::string_view message);
vz::Error macho_error(const std::filesystem::path& path, std::string message);
vz::Error macho_error(std::string_view path_text, std::string message);
vz::Error needs_code_signature_allocation(const std::filesystem::path& path, uint64_t signature_len);
vz::Error unsupported_entitlement(std::string_view key_path);
vz::Error cms_error(std::string_view message);
vz::Error provisioning_profile_error(std::string_view message);
vz::Error signature_too_large(uint64_t actual, uint64_t reserved);

// The variant's fields, or nullptr when `e` is no CodeSignError.
const CodeSignFields* fields(const vz::Error& e);

// Derived debug form: "MachO { path: \"a\", message: \"b\" }", "Cms(\"x\")".
std::string debug_string(const vz::Error& e);

}  // namespace sealtide::error
