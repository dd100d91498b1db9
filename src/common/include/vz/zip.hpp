// Safe unpacking of ZIP archives (app packages) through libzip: every entry
// must land inside the destination folder, links may point only inside it,
// and the entry count and sizes are capped. Shared by every place that
// unpacks a package.
#pragma once

#include <cstdint>
#include <filesystem>

#include "vz/result.hpp"

namespace vz::zip {

enum class ZipError {
  Open,     // not readable as a ZIP archive
  Unsafe,   // an entry name or link that would leave the folder, a duplicate entry
  Limit,    // too many entries, an entry or the whole too large
  Damaged,  // an entry that does not decompress or fails its checksum
  Io,       // writing the files failed
};

struct ExtractLimits {
  uint64_t max_entries = 200'000;
  uint64_t max_entry_size = uint64_t{4} << 30;  // 4 GiB
  uint64_t max_total_size = uint64_t{8} << 30;  // 8 GiB
  // Longest text that a link entry may hold as its target.
  uint64_t max_link_target = 4096;
};

// Extracts every entry of the archive into `dest`, an existing folder that the
// caller made fresh and private. Folders are created 0755, files 0644 (0755
// when the archive marks them executable), symbolic links last, after every
// file is written, and only when their target, resolved through the links
// already in the folder, stays inside it. Nothing is ever written through a
// link. Entry names are refused when absolute or holding an empty, "." or ".."
// component. The limits are checked against the central directory before
// anything is written and against the bytes actually read while writing.
// Files are extracted in parallel on the process-wide pool. On failure the
// folder may hold part of the archive; removing it is the caller's.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       const ExtractLimits& limits = {});

// Whether a ZIP entry name is a safe relative path ("a/b", "a/b/" for a
// folder); the test that extract_archive applies to every name.
bool is_safe_entry_name(std::string_view name);

}  // namespace vz::zip
