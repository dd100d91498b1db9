#include "sealtide/fileio.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sealtide/error.hpp"

namespace sealtide {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

vz::Status read_all(int fd, const std::filesystem::path& path, std::string& out, size_t hint) {
  out.clear();
  out.reserve(std::max<size_t>(hint, 65536));
  size_t len = 0;
  out.resize(out.capacity());
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::io_errno(path, errno);
    }
    if (n == 0) break;
    len += size_t(n);
  }
  out.resize(len);
  return vz::ok();
}

}  // namespace

vz::Result<std::string> read_file_nofollow(const std::filesystem::path& path, size_t (*extra_capacity)(size_t)) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) return error::io_errno(path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return error::io_errno(path, errno);
  if (!S_ISREG(st.st_mode)) return error::io_errno(path, EINVAL);
  std::string out;
  size_t size = size_t(st.st_size);
  VZ_TRY_STATUS(read_all(f.fd, path, out, size + 1 + (extra_capacity ? extra_capacity(size) : 0)));
  return out;
}

vz::Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t default_mode) {
  mode_t mode;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = default_mode & ~mask;
  }
  auto dir = path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".sign-XXXXXX")).string();
  Fd f;
  f.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (f.fd < 0) return error::io_errno(path, errno);
  auto fail = [&](int err) {
    ::unlink(tmpl.c_str());
    return error::io_errno(path, err);
  };
  if (::fchmod(f.fd, mode) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += size_t(n);
  }
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  return vz::ok();
}

vz::Result<FileView> FileView::open(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) return error::io_errno(path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return error::io_errno(path, errno);
  FileView v;
  if (st.st_size == 0) return v;
  if (uint64_t(st.st_size) <= uint64_t(SSIZE_MAX)) {
    void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (m != MAP_FAILED) {
      v.map_ = m;
      v.map_len_ = size_t(st.st_size);
      v.data_ = std::string_view(static_cast<const char*>(m), v.map_len_);
      return v;
    }
  }
  VZ_TRY_STATUS(read_all(f.fd, path, v.owned_, 0));
  v.data_ = v.owned_;
  return v;
}

FileView::FileView(FileView&& o) noexcept
    : map_(o.map_), map_len_(o.map_len_), owned_(std::move(o.owned_)) {
  data_ = map_ ? o.data_ : std::string_view(owned_);
  o.map_ = nullptr;
  o.map_len_ = 0;
  o.data_ = {};
}

FileView::~FileView() {
  if (map_) ::munmap(map_, map_len_);
}

}  // namespace sealtide
