/*
 * Reads regular files and replaces files through a temporary sibling. Every read path opens
 * through open_regular, then either reads into memory or maps the file. TempFile is used in the
 * order create, write or copy, commit; until commit succeeds, the destructor removes the temporary
 * file. commit hands a descriptor of the replaced file to the Releaser thread, so freeing its
 * blocks does not hold up the caller.
 */
#include "sealtide/fileio.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

// The string is sized to its whole capacity, filled, doubled when full and cut back at end of
// file. Cutting keeps the capacity, so the spare room asked for through `hint` remains for the
// caller.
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

// Opens a regular file for reading without following a final link. The open
// itself never waits: a FIFO would otherwise block until a writer comes, and a
// device could wait for its hardware. Anything but a regular file is refused.
vz::Status open_regular(const std::filesystem::path& path, Fd& f, size_t& size) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return error::io_errno(path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return error::io_errno(path, errno);
  if (!S_ISREG(st.st_mode)) return error::not_regular_file(path);
  // O_NONBLOCK was only for the open; it is taken off again so that later reads see an ordinary
  // descriptor.
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return error::io_errno(path, errno);
  size = size_t(st.st_size);
  return vz::ok();
}

// One thread that runs the releases handed to it, in order; joined when the
// process's static objects go.
class Releaser {
 public:
  ~Releaser() {
    {
      // Setting the flag under the lock keeps the worker from missing it between its check and its
      // wait. run returns only once the queue is empty, so releases already queued still run
      // before the join.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  void add(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      // Runs and destroys `f` without the lock, so add does not wait for a slow release.
      lock.unlock();
      f();
      f = nullptr;
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread worker_;
  bool stop_ = false;
};

Releaser& releaser() {
  static Releaser r;
  return r;
}

}  // namespace

void release_in_background(std::function<void()> release) { releaser().add(std::move(release)); }

vz::Result<std::string> read_file_nofollow(const std::filesystem::path& path, size_t (*extra_capacity)(size_t)) {
  Fd f;
  size_t size = 0;
  VZ_TRY_STATUS(open_regular(path, f, size));
  std::string out;
  // The one byte more leaves room for the read that returns 0 at end of file: 100000 bytes go into
  // a buffer of at least 100001, which need not double.
  VZ_TRY_STATUS(read_all(f.fd, path, out, size + 1 + (extra_capacity ? extra_capacity(size) : 0)));
  return out;
}

vz::Result<TempFile> TempFile::create(const std::filesystem::path& target, mode_t default_mode) {
  mode_t mode;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    // fchmod ignores the umask, so it is applied here: 0666 under a umask of 022 gives 0644. An
    // existing regular file's own mode is kept as it is.
    mode = default_mode & ~mask;
  }
  TempFile t;
  t.target_ = target;
  // In the target's own directory, so that the rename stays on one file system. mkostemp writes
  // the final name over the X's in name_.
  t.name_ = (target.parent_path() / ("." + target.filename().string() + ".sign-XXXXXX")).string();
  t.fd_ = ::mkostemp(t.name_.data(), O_CLOEXEC);
  if (t.fd_ < 0) {
    t.committed_ = true;  // nothing to remove
    return error::io_errno(target, errno);
  }
  if (::fchmod(t.fd_, mode) != 0) return error::io_errno(target, errno);
  return t;
}

TempFile::TempFile(TempFile&& o) noexcept
    : target_(std::move(o.target_)), name_(std::move(o.name_)), fd_(o.fd_), committed_(o.committed_) {
  // The emptied source must neither close the descriptor nor unlink the file.
  o.fd_ = -1;
  o.committed_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(name_.c_str());
}

vz::Status TempFile::write_at(uint64_t offset, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::io_errno(target_, errno);
    }
    done += size_t(n);
  }
  return vz::ok();
}

// Shares the source's blocks instead of copying them. False on any failure, such as a file system
// without this support, and the caller then has to copy.
bool TempFile::clone_from(int source_fd) { return ::ioctl(fd_, FICLONE, source_fd) == 0; }

// Copies to the same offset as in the source and returns how much was done, which can be less than
// asked: 60 of 100 means the caller writes the rest from offset + 60.
vz::Result<uint64_t> TempFile::copy_from(int source_fd, uint64_t offset, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    loff_t in = loff_t(offset + done), out = in;
    ssize_t n = ::copy_file_range(source_fd, &in, fd_, &out, size_t(length - done), 0);
    if (n > 0) {
      done += uint64_t(n);
      continue;
    }
    if (n == 0) break;  // the source ended early: the caller has the bytes
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG) return error::io_errno(target_, errno);
    break;  // no in-kernel copy between these files
  }
  return done;
}

vz::Status TempFile::truncate(uint64_t length) {
  if (::ftruncate(fd_, off_t(length)) != 0) return error::io_errno(target_, errno);
  return vz::ok();
}

vz::Status TempFile::commit() {
  int fd = fd_;
  // Cleared before the close, so the destructor does not close it again even when close fails.
  // Closing first also brings out a late write error while the target is still untouched.
  fd_ = -1;
  if (::close(fd) != 0) return error::io_errno(target_, errno);
  // Over a regular file or a link, swap the two names and remove the old file
  // under the temporary one: the target never goes missing, and unlike a
  // rename over an existing file, ext4 does not start writing the new file
  // out to disk on the spot.
  struct stat st {};
  if (::lstat(target_.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    // Held open, the old file outlives its name: the unlink below only takes
    // the name, and its blocks are freed when this is closed, off this thread.
    int old = S_ISREG(st.st_mode) ? ::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    auto release_old = [old] {
      if (old >= 0) release_in_background([old] { ::close(old); });
    };
    // After the swap name_ is the old file, so committed_ stays false until the unlink has removed
    // it.
    if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
      if (::unlink(name_.c_str()) == 0) {
        committed_ = true;
        release_old();
        return vz::ok();
      }
      int e = errno;
      // Something else took the target's place meanwhile: put it back.
      release_old();
      if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0)
        return error::io_errno(target_, e);
    } else {
      int e = errno;
      release_old();
      // The first three mean that exchanging is not supported here, ENOENT that a name was gone,
      // such as a target that vanished after lstat; the plain rename below is tried next.
      if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP && e != ENOENT) return error::io_errno(target_, e);
    }
  }
  if (::rename(name_.c_str(), target_.c_str()) != 0) return error::io_errno(target_, errno);
  committed_ = true;
  return vz::ok();
}

vz::Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t default_mode) {
  VZ_TRY(TempFile tmp, TempFile::create(path, default_mode));
  VZ_TRY_STATUS(tmp.write_at(0, bytes));
  return tmp.commit();
}

vz::Result<PrivateFileMap> PrivateFileMap::open(const std::filesystem::path& path, size_t (*extra)(size_t)) {
  Fd f;
  size_t size = 0;
  VZ_TRY_STATUS(open_regular(path, f, size));
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t want = size + (extra ? extra(size) : 0);
  PrivateFileMap m;
  m.file_size_ = size;
  // Rounded up to whole pages, and at least one, as mmap refuses a length of 0. With 4096-byte
  // pages, 5000 bytes plus 4000 extra make 9000, so 3 pages or 12288.
  m.capacity_ = std::max(page, (want + page - 1) / page * page);
  // Anonymous memory comes first, then the file over its start with MAP_FIXED. Mapping the file
  // alone would leave no usable pages past its last one for the extra room. Writes stay private
  // and do not reach the file.
  void* base = ::mmap(nullptr, m.capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return error::io_errno(path, errno);
  m.base_ = base;
  if (size > 0 &&
      ::mmap(base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, f.fd, 0) == MAP_FAILED)
    return error::io_errno(path, errno);
  m.fd_ = std::exchange(f.fd, -1);
  return m;
}

PrivateFileMap::PrivateFileMap(PrivateFileMap&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), base_(o.base_), file_size_(o.file_size_), capacity_(o.capacity_) {
  o.base_ = nullptr;
}

PrivateFileMap& PrivateFileMap::operator=(PrivateFileMap&& o) noexcept {
  if (this != &o) {
    if (base_) ::munmap(base_, capacity_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    base_ = o.base_;
    file_size_ = o.file_size_;
    capacity_ = o.capacity_;
    o.base_ = nullptr;
  }
  return *this;
}

PrivateFileMap::~PrivateFileMap() {
  if (base_) ::munmap(base_, capacity_);
  if (fd_ >= 0) ::close(fd_);
}

vz::Result<FileView> FileView::open(const std::filesystem::path& path, size_t map_from) {
  Fd f;
  size_t size = 0;
  VZ_TRY_STATUS(open_regular(path, f, size));
  FileView v;
  if (size == 0) return v;
  if (size < map_from) {
    // One byte more than the size, to notice a file that grew meanwhile.
    v.small_.reset(new char[size + 1]);
    size_t len = 0;
    while (len <= size) {
      ssize_t n = ::read(f.fd, v.small_.get() + len, size + 1 - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return error::io_errno(path, errno);
      }
      if (n == 0) break;
      len += size_t(n);
    }
    // With a size of 10 the buffer holds 11 bytes; filling all 11 shows that the file grew, and it
    // is read again from the start. A file that shrank gives a shorter view.
    if (len <= size) {
      v.data_ = std::string_view(v.small_.get(), len);
      return v;
    }
    v.small_.reset();
    if (::lseek(f.fd, 0, SEEK_SET) != 0) return error::io_errno(path, errno);
    VZ_TRY_STATUS(read_all(f.fd, path, v.owned_, 0));
    v.data_ = v.owned_;
    return v;
  }
  if (uint64_t(size) <= uint64_t(SSIZE_MAX)) {
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (m != MAP_FAILED) {
      v.map_ = m;
      v.map_len_ = size;
      v.data_ = std::string_view(static_cast<const char*>(m), size);
      return v;
    }
  }
  VZ_TRY_STATUS(read_all(f.fd, path, v.owned_, 0));
  v.data_ = v.owned_;
  return v;
}

FileView::FileView(FileView&& o) noexcept
    : map_(o.map_), map_len_(o.map_len_), small_(std::move(o.small_)), owned_(std::move(o.owned_)) {
  // A short string keeps its bytes inside the object, so moving owned_ can change their address
  // and the view must be taken anew. Mapped memory and the small_ buffer stay where they are.
  data_ = map_ || small_ ? o.data_ : std::string_view(owned_);
  o.map_ = nullptr;
  o.map_len_ = 0;
  o.data_ = {};
}

FileView::~FileView() {
  if (map_) ::munmap(map_, map_len_);
}

}  // namespace sealtide
