/*
 * Reads and replaces files through raw descriptors and reports failures as FsError with the errno
 * text. A write goes to a temporary file beside the target and is renamed over it, so readers see
 * the old content or the new, not a mix; atomic_write_leftovers finds temporaries that stayed
 * behind. Both readers share read_rest, and read_state_file adds checks on file type and size. Fd
 * and TempFile clean up on every early return.
 */
#include "vz/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vz {

std::string errno_text(int err) {
  // Mirrors the usual "No such file or directory (os error 2)" shape.
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

// Only ENOENT becomes NotFound, so callers can tell a missing file from any other failure.
Error io_error(int err, const std::string& what) {
  return Error(err == ENOENT ? FsError::NotFound : FsError::Io, what + ": " + errno_text(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Shared by all threads of the process; with the process id it makes each temporary name distinct.
std::atomic<unsigned long> g_temp_count{0};

// Removes the temporary file of a write that did not complete.
struct TempFile {
  std::filesystem::path path;
  bool keep = false;
  ~TempFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Reads what is left of an open file straight into the string it returns,
// sized for `expected` bytes and one more, so that a file of the expected
// size takes one read and the read that finds its end. A file that grows
// while it is read makes the string grow; one that shrinks cuts it. Past
// `limit` bytes the read is TooLarge.
Result<std::string> read_rest(int fd, const std::filesystem::path& path, std::size_t limit, std::size_t expected) {
  constexpr std::size_t kGrowth = 65536;
  std::string out;
  // The extra byte leaves room for the read that finds the end. It also lets a file of limit + 1
  // bytes show itself as too large.
  out.resize(std::min(expected, limit) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // With 101 bytes full the next size is 65637, since 101 + 65536 exceeds 202; larger buffers
      // double.
      std::size_t want = std::max(out.size() * 2, have + kGrowth);
      // Compared as want - 1 so that limit + 1 is computed only when it can't overflow; a limit of
      // npos never gets here.
      if (limit < want - 1) want = limit + 1;
      out.resize(want);
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno, "could not read " + path.string());
    }
    // The buffer has free space at this point, so 0 means end of file and not a zero-length
    // request.
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > limit)
      return Error(FsError::TooLarge, path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  out.resize(have);
  return out;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  // A name of this writer's own: two writers (threads or processes) never
  // share a temporary file, and O_EXCL never opens one that is there already.
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++g_temp_count);
  Fd f;
  // The temporary lies in the target's own folder, because rename can't cross file systems.
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (f.fd < 0) return io_error(errno, "could not create " + tmp.string());
  // Declared only after open succeeded: when O_EXCL refuses an existing name, that file belongs to
  // someone else and must not be unlinked.
  TempFile cleanup{tmp};
  // The umask takes bits away from the mode given to open; fchmod sets it exactly.
  if (options.exact_mode && ::fchmod(f.fd, options.mode) != 0)
    return io_error(errno, "could not set the permissions of " + tmp.string());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno, "could not write " + tmp.string());
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (options.durable && ::fsync(f.fd) != 0) return io_error(errno, "could not flush " + tmp.string());
  // Closed by hand before the rename, so an error reported only at close still leaves the old file
  // in place.
  int closed = ::close(f.fd);
  // Stops ~Fd from closing the number again, which another thread may have been given by then.
  f.fd = -1;
  if (closed != 0) return io_error(errno, "could not close " + tmp.string());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return io_error(errno, "could not replace " + path.string());
  cleanup.keep = true;
  // Flushing the folder makes the rename itself last through a crash. The new file is already in
  // place here, so the result stays ok whatever this step does.
  if (options.durable) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);
  }
  return ok();
}

// Matches by name and file type alone, so the list can hold the temporary of a writer that is
// still at work.
std::vector<std::filesystem::path> atomic_write_leftovers(const std::filesystem::path& path) {
  auto all_digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string prefix = path.filename().string() + ".tmp-";
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // An error ends the loop without being reported; a folder that can't be opened gives an empty
  // list.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    auto dash = rest.find('-');
    // For "state.json", "state.json.tmp-812-3" matches, while "state.json.tmp-812-3x" and
    // "state.json.tmp-812" don't.
    if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)))
      continue;
    // The writer makes plain files only, never a link or anything else.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // Missing parents get default permissions; only the last folder is made private.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error(FsError::Io, "could not create " + path.parent_path().string() + ": " + ec.message());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_error(errno, "could not create " + path.string());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error(errno, "could not read " + path.string());
  if (!S_ISDIR(st.st_mode)) return Error(FsError::Io, "could not create " + path.string() + ": not a folder");
  // Covers a folder that existed before with, say, 0755. The mask also takes in the set-id and
  // sticky bits.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return io_error(errno, "could not make " + path.string() + " private");
  return ok();
}

std::optional<std::filesystem::path> linked_file_inside(const std::filesystem::path& root,
                                                        const std::filesystem::path& link) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  // Both paths are canonical, so a plain comparison of components is enough: under /a, /a/b/c
  // gives b/c and /x gives ../x.
  fs::path rel = target.lexically_relative(base);
  // "." is the root itself. Only a whole ".." component is refused, so a file named "..x" passes.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  if (!fs::is_regular_file(fs::symlink_status(target, ec)) || ec) return std::nullopt;
  return target;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return io_error(errno, "could not open " + path.string());
  struct stat st {};
  std::size_t expected = 0;
  // Pipes and many /proc files report no useful size; they start from a one-byte buffer that
  // grows.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<size_t>(st.st_size);
  return read_rest(f.fd, path, std::string::npos, expected);
}

Result<std::string> read_state_file(const std::filesystem::path& path, std::size_t limit, FileStamp* stamp) {
  Fd f;
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) {
    if (errno == ELOOP) return Error(FsError::NotRegular, path.string() + " is a link, not a file");
    return io_error(errno, "could not open " + path.string());
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return io_error(errno, "could not read " + path.string());
  // Tests the open descriptor, not the path, so the file checked is the file read.
  if (!S_ISREG(st.st_mode)) return Error(FsError::NotRegular, path.string() + " is not a plain file");
  // Refuses before allocating; read_rest still enforces the limit in case the file grows.
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return Error(FsError::TooLarge, path.string() + " is larger than " + std::to_string(limit) + " bytes");
  auto out = read_rest(f.fd, path, limit, static_cast<size_t>(st.st_size));
  // The stamp dates from before the read, so a later change shows as a difference from it.
  if (out && stamp) *stamp = stamp_of(st);
  return out;
}

// lstat describes a link itself, not its target.
Result<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(errno, "could not read " + path.string());
  return stamp_of(st);
}

}  // namespace vz
