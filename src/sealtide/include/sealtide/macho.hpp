// Embedded code signatures of Mach-O files: a thin file or every slice of a
// 32-bit fat file is given an LC_CODE_SIGNATURE with room at the end of
// __LINKEDIT and the signature of sealtide::signature written into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sealtide/signature.hpp"

namespace sealtide::macho {

struct MachoSignRequest {
  std::string identifier;
  std::string team_id;
  vz::PlistDict entitlements;
  std::optional<std::string> info_plist;
  std::optional<std::string> code_resources;
  signature::CmsSignFn cms_signer;  // empty: no CMS blob
  uint64_t signature_reservation = 16384;
};

struct SignedSlice {
  std::string bytes;
  uint32_t cputype = 0;
  uint32_t cpusubtype = 0;
};

inline constexpr int kMaxSignAttempts = 8;

// Signs the file in place; on failure the file keeps its old bytes. The file
// is read without following a final symbolic link and replaced by a rename.
vz::Status sign_macho_file(const std::filesystem::path& path, const MachoSignRequest& request);

// sign_macho_file in two steps, for a caller that learns the Info.plist and
// CodeResources bytes later: begin_sign_macho_file does what does not depend
// on them (for a large thin file: the signature room, the page hashes and the
// body of the new file, written meanwhile), finish() the rest. Dropped
// unfinished, it leaves the file as it was. The file must not change between
// the two steps.
class PendingMachoSign {
 public:
  struct State;
  explicit PendingMachoSign(std::unique_ptr<State> state);
  PendingMachoSign(PendingMachoSign&&) noexcept;
  PendingMachoSign& operator=(PendingMachoSign&&) = delete;
  ~PendingMachoSign();
  // The request's own Info.plist and CodeResources bytes give way to these.
  vz::Status finish(std::optional<std::string> info_plist, std::optional<std::string> code_resources);

 private:
  std::unique_ptr<State> state_;
};
vz::Result<PendingMachoSign> begin_sign_macho_file(const std::filesystem::path& path, const MachoSignRequest& request);
// Signs bytes already in memory (thin or fat) and returns the new file bytes.
vz::Result<std::string> sign_macho_bytes(const std::filesystem::path& path, std::string bytes,
                                         const MachoSignRequest& request);
vz::Result<SignedSlice> sign_macho_slice(const std::filesystem::path& path, std::string slice,
                                         const MachoSignRequest& request);

vz::Status require_bytes(const std::filesystem::path& path, uint64_t available, uint64_t needed,
                         std::string_view label);
vz::Result<uint64_t> checked_range(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                                   std::string_view label);

}  // namespace sealtide::macho
