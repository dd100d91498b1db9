/*
 * Puts POSIX file calls behind vz::Result, with VfsFile owning one descriptor and free functions
 * working on paths. A failed system call becomes a vz::Error through last_error, which reads errno
 * and so must run before another call can change it; os_error later gets the number back out.
 * vfs_open yields a VfsFile whose reads, writes and seeks share one kernel file offset. The
 * functions that touch the disk by path do not follow a symbolic link in the last component: opens
 * pass O_NOFOLLOW and status calls use lstat.
 */
#include "tandril/util/vfs.hpp"

#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vz/fs.hpp"
#include "vz/utf8.hpp"

namespace tandril::util {
namespace {

// Travels as the detail of a vz::Error, so that os_error can recover the exact errno after
// io_error has reduced it to NotFound or Io.
struct OsError {
  int code;
};

vz::Error io_error(int err) {
  return vz::Error(err == ENOENT ? vz::FsError::NotFound : vz::FsError::Io, vz::errno_text(err))
      .with_detail(OsError{err});
}
vz::Error last_error() { return io_error(errno); }

VfsMetadata from_stat(const struct stat& st) {
  VfsMetadata m;
  m.is_dir = S_ISDIR(st.st_mode);
  m.is_file = S_ISREG(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  m.len = uint64_t(st.st_size);
  // Keeps the rwx, setuid, setgid and sticky bits and drops the file type: a regular file with
  // st_mode 0100644 gives 0644.
  m.permissions.bits = uint16_t(st.st_mode & 07777);
  return m;
}

// Closes its descriptor on each return path of the removal functions. A copy would close the same
// number twice, so keep it a plain local.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes the entries of the open folder `dir`, then nothing else; links and
// files are unlinked, folders entered only through O_NOFOLLOW.
vz::Status remove_contents(int dir) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
  // `dir` stays usable for the unlinkat and openat calls below.
  int copy = ::dup(dir);
  if (copy < 0) return last_error();
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int err = errno;
    ::close(copy);
    return io_error(err);
  }
  // The names are copied out before anything is deleted: the dirent is valid only until the next
  // readdir, and the folder should not change while it is being read. The stream is closed before
  // the recursion, too.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // readdir returns null both at the end and on failure; only errno tells them apart. It is saved
  // here because closedir may overwrite it.
  int err = errno;
  ::closedir(d);
  if (err) return io_error(err);
  for (const std::string& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    // These two codes are how unlinkat reports that the entry is a folder, depending on the
    // system. If EPERM had another cause, the openat below fails for a non-folder. The first
    // failure ends the removal, and entries already deleted stay deleted.
    if (errno != EISDIR && errno != EPERM) return last_error();
    Fd sub;
    sub.fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub.fd < 0) return last_error();
    VZ_TRY_STATUS(remove_contents(sub.fd));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  }
  return vz::ok();
}

}  // namespace

// Gives 0 when the error carries no OsError, as with the short read and short write errors below.
int os_error(const vz::Error& e) {
  const auto* d = std::any_cast<OsError>(&e.detail());
  return d ? d->code : 0;
}

// Closes the descriptor held so far, then leaves -1 in the source so that its destructor closes
// nothing. Without the self check, a self move would close the file and lose it.
VfsFile& VfsFile::operator=(VfsFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

VfsFile::~VfsFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Retries when a signal interrupts the call. It may return fewer bytes than asked for; 0 means end
// of file, or an empty buffer.
vz::Result<size_t> VfsFile::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return last_error();
  }
}

// Loops over short reads until the buffer is full. If the file ends first, the bytes already read
// stay in `buf` and the offset has moved past them.
vz::Status VfsFile::read_exact(std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    VZ_TRY(size_t n, read(buf.subspan(done)));
    if (n == 0) return vz::Error(vz::FsError::Io, "failed to fill whole buffer");
    done += n;
  }
  return vz::ok();
}

// Appends from the current offset to the end and returns only the number of bytes added. On
// failure `out` is cut back to its old length, but the file offset is not restored.
vz::Result<size_t> VfsFile::read_to_end(std::string& out) {
  size_t start = out.size();
  char buf[65536];
  for (;;) {
    auto n = read(buf);
    if (!n) {
      out.resize(start);
      return std::move(n).error();
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out.size() - start;
}

vz::Result<size_t> VfsFile::read_to_string(std::string& out) {
  // Collected apart from `out`, so that a read failure or invalid UTF-8 leaves the caller's string
  // as it was.
  std::string bytes;
  VZ_TRY(size_t n, read_to_end(bytes));
  if (!vz::is_valid_utf8(bytes)) return vz::Error(vz::FsError::Io, "stream did not contain valid UTF-8");
  out += bytes;
  return n;
}

vz::Result<size_t> VfsFile::write(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return last_error();
  }
}

vz::Status VfsFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    VZ_TRY(size_t n, write(bytes));
    // Without this check a write that accepts nothing would make the loop run forever.
    if (n == 0) return vz::Error(vz::FsError::Io, "failed to write whole buffer");
    bytes.remove_prefix(n);
  }
  return vz::ok();
}

vz::Result<uint64_t> VfsFile::seek(SeekFrom from, int64_t offset) {
  int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::End ? SEEK_END : SEEK_CUR;
  off_t at = ::lseek(fd_, off_t(offset), whence);
  if (at < 0) return last_error();
  return uint64_t(at);
}

vz::Status VfsFile::rewind() {
  VZ_TRY_STATUS(seek(SeekFrom::Start, 0));
  return vz::ok();
}

// Finds the length by seeking to the end and back: at offset 10 of a 100-byte file it moves to
// 100, returns to 10 and gives 100. If the seek back fails, the offset is left at the end.
vz::Result<uint64_t> VfsFile::stream_len() {
  VZ_TRY(uint64_t here, stream_position());
  VZ_TRY(uint64_t end, seek(SeekFrom::End, 0));
  if (end != here) VZ_TRY_STATUS(seek(SeekFrom::Start, int64_t(here)));
  return end;
}

vz::Result<uint64_t> VfsFile::stream_position() { return seek(SeekFrom::Current, 0); }

vz::Status VfsFile::set_len(uint64_t len) {
  // off_t is signed, so a larger length would turn negative in the cast.
  if (len > uint64_t(INT64_MAX)) return io_error(EINVAL);
  while (::ftruncate(fd_, off_t(len)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return vz::ok();
}

vz::Result<VfsMetadata> VfsFile::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return from_stat(st);
}

vz::Status VfsFile::set_permissions(VfsPermissions p) {
  while (::fchmod(fd_, mode_t(p.bits & 07777)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return vz::ok();
}

vz::Status VfsFile::sync_all() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return last_error();
  }
  return vz::ok();
}

std::string VfsFile::debug() const { return fmt::format("NativeWrappedFile(File {{ fd: {} }})", fd_); }

// Checks the option combinations before touching the disk: some access is needed, creating or
// truncating needs write access, and truncate does not go with append. create_new lifts the last
// rule because a file it creates is empty anyway.
vz::Result<VfsFile> vfs_open(const fs::path& path, const OpenOptions& o) {
  bool writes = o.write || o.append;
  if (!o.read && !writes) return io_error(EINVAL);
  if ((o.create || o.create_new || o.truncate) && !writes) return io_error(EINVAL);
  if (o.truncate && o.append && !o.create_new) return io_error(EINVAL);
  int flags = (o.read && writes) ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  if (o.append) flags |= O_APPEND;
  if (o.create_new) {
    // O_EXCL makes the open fail if the name exists, so `create` and `truncate` have no further
    // effect here.
    flags |= O_CREAT | O_EXCL;
  } else {
    if (o.create) flags |= O_CREAT;
    if (o.truncate) flags |= O_TRUNC;
  }
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  return VfsFile(fd);
}

vz::Result<std::string> vfs_read(const fs::path& path) {
  VZ_TRY(VfsFile f, vfs_open(path, OpenOptions{.read = true}));
  std::string out;
  VZ_TRY_STATUS(f.read_to_end(out));
  return out;
}

// Lists the folder in the order readdir gives, leaving symbolic links out without an error. Each
// result is `path` joined with the entry's name.
vz::Result<std::vector<fs::path>> vfs_read_dir(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  // On success the stream owns `fd`, so from here on closedir closes it; only the failure branch
  // closes it directly.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return io_error(err);
  }
  std::vector<fs::path> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool link = e->d_type == DT_LNK;
    // Some file systems do not report entry types, so the entry itself is asked. If it vanished in
    // the meantime, the whole listing fails.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return io_error(err);
      }
      link = S_ISLNK(st.st_mode);
    }
    if (!link) out.push_back(path / name);
    // Clears whatever the loop body left in errno, which would otherwise look like a readdir
    // failure at the end of the folder.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return io_error(err);
  return out;
}

vz::Result<VfsMetadata> vfs_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return from_stat(st);
}

// For a symbolic link both flags are false, since vfs_metadata describes the link and not its
// target.
vz::Result<FileInfo> vfs_file_info(const fs::path& path) {
  VZ_TRY(VfsMetadata m, vfs_metadata(path));
  return FileInfo{m.is_dir, m.is_file, m.len};
}

// Works from the deepest level upwards: for a missing "a/b/c" it recurses to "a/b" and "a", then
// makes "a", "b" and "c" on the way back. A link in the place of a folder gives ELOOP, another
// file EEXIST.
vz::Status vfs_create_dir_all(const fs::path& path) {
  if (path.empty()) return vz::ok();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return vz::ok();
    return io_error(S_ISLNK(st.st_mode) ? ELOOP : EEXIST);
  }
  if (errno != ENOENT) return last_error();
  fs::path parent = path.parent_path();
  // A relative path ends with an empty parent, and the root is its own parent; both have to stop
  // the recursion.
  if (!parent.empty() && parent != path) VZ_TRY_STATUS(vfs_create_dir_all(parent));
  if (::mkdir(path.c_str(), 0777) == 0) return vz::ok();
  int err = errno;
  // Made by someone else meanwhile: fine when it is a real folder.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return vz::ok();
  return io_error(err);
}

vz::Status vfs_remove_dir_all(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  // Given a link, removes the link alone and leaves its target untouched.
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return vz::ok();
  }
  Fd dir;
  dir.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd < 0) return last_error();
  VZ_TRY_STATUS(remove_contents(dir.fd));
  if (::rmdir(path.c_str()) != 0) return last_error();
  return vz::ok();
}

fs::path vfs_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return fs::path(t);
  return fs::path("/tmp");
}

// Gives the last real component, ignoring trailing slashes and "." parts: "a/b/." and "a/b/" both
// give "b", where fs::path::filename would give "." and an empty name. A path ending in ".." or
// made of "." alone gives an empty string.
std::string path_file_name(const fs::path& path) {
  std::string_view s = path.native();
  std::string_view last;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    std::string_view part = s.substr(pos, slash - pos);
    // "." in the middle or at the end is no component; at the start it is.
    if (!part.empty() && !(part == "." && pos != 0)) last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "." || last == "..") return {};
  return std::string(last);
}

}  // namespace tandril::util
