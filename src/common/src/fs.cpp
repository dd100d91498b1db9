#include "vz/fs.hpp"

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

Error io_error(int err, const std::string& what) {
  return Error(err == ENOENT ? FsError::NotFound : FsError::Io, what + ": " + errno_text(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (f.fd < 0) return io_error(errno, "could not create " + tmp.string());
  if (options.exact_mode && ::fchmod(f.fd, options.mode) != 0)
    return io_error(errno, "could not set the permissions of " + tmp.string());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno, "could not write " + tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  if (options.durable && ::fsync(f.fd) != 0) return io_error(errno, "could not flush " + tmp.string());
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return io_error(errno, "could not close " + tmp.string());
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return io_error(errno, "could not replace " + path.string());
  if (options.durable) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);
  }
  return ok();
}

Status create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error(FsError::Io, "could not create " + path.parent_path().string() + ": " + ec.message());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_error(errno, "could not create " + path.string());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error(errno, "could not read " + path.string());
  if (!S_ISDIR(st.st_mode)) return Error(FsError::Io, "could not create " + path.string() + ": not a folder");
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
  fs::path rel = target.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  if (!fs::is_regular_file(fs::symlink_status(target, ec)) || ec) return std::nullopt;
  return target;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return io_error(errno, "could not open " + path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno, "could not read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vz
