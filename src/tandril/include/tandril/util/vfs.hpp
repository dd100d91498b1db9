// The file-system layer through which the bundle model, the signer and the
// upload to the phone reach local files. It is the native file system with
// one rule on top: a symbolic link is never followed. Metadata describes the
// link itself, directory listings leave links out, and files are opened with
// O_NOFOLLOW, so a link planted in a downloaded app cannot make the companion
// read, hash, upload or overwrite a file outside the app's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vz/result.hpp"

namespace tandril::util {

namespace fs = std::filesystem;

// The operating system's error: the kind is vz::FsError (NotFound for
// ENOENT, Io otherwise), the message "<text> (os error N)", the errno in
// os_error().
int os_error(const vz::Error& e);

struct VfsPermissions {
  uint16_t bits = 0;  // the mode's permission bits

  bool readonly() const { return (bits & 0222) == 0; }
  void set_readonly(bool on) { bits = on ? uint16_t(bits & ~0222) : uint16_t(bits | 0222); }
  uint16_t mode() const { return bits; }
  void set_mode(uint16_t m) { bits = m; }
};

struct VfsMetadata {
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  uint64_t len = 0;
  VfsPermissions permissions;
};

// What the bundle model asks of a path.
struct FileInfo {
  bool is_dir = false;
  bool is_file = false;
  uint64_t len = 0;
};

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;  // fail when the path exists
  bool append = false;
  bool truncate = false;
};

enum class SeekFrom { Start, End, Current };

// An open file (one descriptor, closed when dropped).
class VfsFile {
 public:
  explicit VfsFile(int fd) : fd_(fd) {}
  VfsFile(VfsFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  VfsFile& operator=(VfsFile&& o) noexcept;
  VfsFile(const VfsFile&) = delete;
  VfsFile& operator=(const VfsFile&) = delete;
  ~VfsFile();

  // One read; 0 at the end of the file.
  vz::Result<size_t> read(std::span<char> buf);
  // Fills `buf` whole; an error when the file ends first.
  vz::Status read_exact(std::span<char> buf);
  // Appends the rest of the file; gives the number of bytes appended.
  vz::Result<size_t> read_to_end(std::string& out);
  // The same, but only when the bytes are UTF-8; otherwise `out` stays as it
  // was and the call fails.
  vz::Result<size_t> read_to_string(std::string& out);

  vz::Result<size_t> write(std::string_view bytes);
  vz::Status write_all(std::string_view bytes);
  vz::Status flush() { return vz::ok(); }

  // The new position from the start.
  vz::Result<uint64_t> seek(SeekFrom from, int64_t offset);
  vz::Status rewind();
  vz::Result<uint64_t> stream_len();
  vz::Result<uint64_t> stream_position();

  vz::Status set_len(uint64_t len);
  vz::Result<VfsMetadata> metadata() const;
  vz::Status set_permissions(VfsPermissions p);
  // Data and metadata through to the storage device.
  vz::Status sync_all();

  std::string debug() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens a file; a symbolic link as the last component is an error (ELOOP),
// never followed. New files get mode 0666 less the umask.
vz::Result<VfsFile> vfs_open(const fs::path& path, const OpenOptions& options);
// A whole file (a link is an error).
vz::Result<std::string> vfs_read(const fs::path& path);
// The entries of a folder as `path / name`, in the system's order, without
// ".", ".." and without symbolic links. A link as `path` is an error.
vz::Result<std::vector<fs::path>> vfs_read_dir(const fs::path& path);
// The path's own metadata: a symbolic link is reported as a link (neither a
// folder nor a file), never as what it points to.
vz::Result<VfsMetadata> vfs_metadata(const fs::path& path);
vz::Result<FileInfo> vfs_file_info(const fs::path& path);
// The folder and its missing parents, mode 0777 less the umask. An existing
// folder is fine; a symbolic link in its place is an error.
vz::Status vfs_create_dir_all(const fs::path& path);
// The folder tree, never following a link: a link inside is removed itself,
// and a link at `path` is removed without touching what it points to.
vz::Status vfs_remove_dir_all(const fs::path& path);
// TMPDIR when set and not empty, else /tmp.
fs::path vfs_temp_dir();

// The last component of `path` as text; empty for a root or a path that
// ends in "..". Does not touch the file system.
std::string path_file_name(const fs::path& path);

}  // namespace tandril::util
