// Small file helpers shared by every module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "vz/result.hpp"

namespace vz {

enum class FsError { NotFound, Io };

struct AtomicWriteOptions {
  // Permissions of the temporary file from its creation on (before umask),
  // and so of the file it becomes.
  mode_t mode = 0666;
  // Force exactly `mode` (fchmod after creation, unaffected by umask).
  bool exact_mode = false;
  // fsync the file before the rename and the folder after it.
  bool durable = true;
};

// Writes `bytes` to "<path>.tmp" (never through a link found there),
// then renames it over `path`. A reader sees the old or the new file whole.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// Creates `path` (and its missing parents) as a folder that only its owner
// may enter, from its creation on; an existing folder is made owner-only.
Status create_private_dir(const std::filesystem::path& path);

// Reads a whole file. NotFound when it does not exist.
Result<std::string> read_file(const std::filesystem::path& path);

// The one rule for links inside an app folder, shared by the signer and the
// upload: a link below `root` that leads to a regular file inside `root` is
// that file (its resolved path), sealed and sent under the link's own path.
// A link to a folder, a dangling link and a link that leads out of `root`
// give nothing: such a link cannot reach the phone as a sealed file.
std::optional<std::filesystem::path> linked_file_inside(const std::filesystem::path& root,
                                                        const std::filesystem::path& link);

// "<errno text> (<path>)" for messages.
std::string errno_text(int err);

}  // namespace vz
