// The unpacking of a package into the job's work folder, with the bundle id
// the job asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/install/install.hpp"
#include "tandril/sideload/bundle_sign.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// The largest Info.plist read; none larger is ever written, here or by the
// signer.
inline constexpr uint64_t kMaxInfoPlistSize = tandril::sideload::kMaxInfoPlistSize;

struct UnpackLimits {
  uint64_t max_entries = 100'000;
  uint64_t max_total = kMaxIpaSize;  // lowered further to the free disk space
  uint64_t max_info_plist = kMaxInfoPlistSize;
};

inline constexpr const char* kNotAnApp =
    "The download from Velto is not an iPhone app, so build it again in Velto and press Install on iPhone.";

// Unpacks the package into `work` (emptied first, owner-only) and reads the
// app's facts; a requested id that differs from the package's is written
// into the app and its nested bundles. The error is one user sentence.
vz::Result<UnpackedApp> unpack_ipa(const std::filesystem::path& ipa, const std::filesystem::path& work,
                                   const std::optional<std::string>& requested_bundle_id,
                                   const UnpackLimits& limits = {});
// Refuses, with one user sentence, an unpacked app whose shape signing
// refuses (links, nesting, names; see check_bundle_shape), so that nothing is
// asked of Apple for it.
vz::Status check_app_shape(const std::filesystem::path& app_dir);
vz::Status rewrite_nested_bundle_ids(const std::filesystem::path& bundle, const std::string& old_id,
                                     const std::string& new_id, int depth);
// The Info.plist root dictionary of a bundle folder, read in either form,
// or why it could not be read (the reader's reason among them).
vz::Result<vz::PlistDict> info_plist_at(const std::filesystem::path& file, uint64_t max_size = kMaxInfoPlistSize);
// The same, nothing when it could not be read.
std::optional<vz::PlistDict> read_info_plist(const std::filesystem::path& file,
                                             uint64_t max_size = kMaxInfoPlistSize);
// What write_info_plist would write for `dict` over the property list at
// `file`, or the error it would fail with; nothing is written.
vz::Result<std::string> info_plist_bytes(const std::filesystem::path& file, const vz::PlistDict& dict);
// Writes a dictionary over the property list at `file` in the form that file
// has (binary stays binary; anything else, or no file, is XML) and syncs it
// to disk. What read_info_plist could not read back (larger than its limit,
// text XML cannot hold) is an error and leaves the file as it was.
vz::Status write_info_plist(const std::filesystem::path& file, const vz::PlistDict& dict);

}  // namespace velto_zozevadir_lib
