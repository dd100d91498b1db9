// Small file helpers shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "vz/result.hpp"

namespace vz {

// NotRegular: a link, folder, FIFO or device where a plain file was expected;
// TooLarge: above the size a reader accepts.
enum class FsError { NotFound, Io, NotRegular, TooLarge };

struct AtomicWriteOptions {
  // Permissions of the temporary file from its creation on (before umask),
  // and so of the file it becomes.
  mode_t mode = 0666;
  // Force exactly `mode` (fchmod after creation, unaffected by umask).
  bool exact_mode = false;
  // fsync the file before the rename and the folder after it.
  bool durable = true;
};

// Writes `bytes` to a new temporary file beside `path` whose name is this
// writer's own ("<path>.tmp-<process>-<count>", never a link found there),
// then renames it over `path`. A reader sees the old or the new file whole;
// a failed write removes its temporary file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// The temporary files that writes of write_file_atomic to `path` left behind
// when they were cut short (the process killed between the creation and the
// rename): plain files named "<path>.tmp-<process>-<count>". A write in
// progress has such a file too, so only a process that alone writes to the
// folder, and has no write of its own going on there, may remove them.
std::vector<std::filesystem::path> atomic_write_leftovers(const std::filesystem::path& path);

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

// What tells one version of a file from the next without reading it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The largest file read_state_file accepts: far above any file the program
// writes itself.
inline constexpr std::size_t kStateFileLimit = std::size_t{8} << 20;

// Reads a whole file that the program keeps for itself, safely whatever was
// put in its place: a link there is not followed and a FIFO or device is
// never waited on or read (both NotRegular), a file above `limit` bytes is
// not read (TooLarge). NotFound when it does not exist. `stamp`, when given,
// receives the stamp of the file that was read.
Result<std::string> read_state_file(const std::filesystem::path& path, std::size_t limit = kStateFileLimit,
                                    FileStamp* stamp = nullptr);

// The stamp of the entry at `path` itself (a link is not followed).
Result<FileStamp> file_stamp(const std::filesystem::path& path);

// "<errno text> (<path>)" for messages.
std::string errno_text(int err);

}  // namespace vz
