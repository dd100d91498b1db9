// Safe ZIP extraction: names checked, limits enforced, no write through a link.
#include "vz/zip.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "vz/fs.hpp"
#include "vz/parallel.hpp"
#include "vz/utf8.hpp"

namespace vz::zip {

namespace fs = std::filesystem;

namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

Result<ZipPtr> open_zip(const fs::path& archive) {
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!z) return Error(ZipError::Open, fmt::format("{}: {}", archive.string(), zip_error_text(code)));
  return ZipPtr(z);
}

enum class Kind { File, Dir, Link };

struct Entry {
  uint64_t index = 0;
  std::string name;
  std::vector<std::string> parts;  // the last one is the entry's own name
  Kind kind = Kind::File;
  mode_t mode = 0644;
  uint64_t size = 0;
};

bool split_name(std::string_view name, std::vector<std::string>& parts, bool& is_dir) {
  parts.clear();
  if (name.empty() || name.front() == '/') return false;
  is_dir = name.back() == '/';
  if (is_dir) name.remove_suffix(1);
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// --- The names as the central directory stores them -------------------------
//
// libzip hands entry names out as C strings, so a name holding a NUL byte
// reaches us cut short ("a\0b" as "a"). The central directory is read here a
// second time for the names' stored lengths; an archive that reads otherwise
// here than through libzip is refused.

uint64_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t k = 0; k < width; ++k) v |= uint64_t(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
  return v;
}

bool read_at(int fd, uint64_t offset, size_t size, std::string& out) {
  out.assign(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Every entry's name in the order of the central directory, or nothing when
// the directory cannot be found or read.
std::optional<std::vector<std::string>> stored_names(const fs::path& archive, uint64_t max_entries) {
  Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The end record: 22 bytes and a comment of at most 65,535, the last one
  // whose directory lies before it.
  const uint64_t tail_size = std::min<uint64_t>(size, 22 + 65535 + 20);
  std::string tail;
  if (!read_at(file.fd, size - tail_size, tail_size, tail)) return std::nullopt;
  const uint64_t tail_at = size - tail_size;
  for (size_t end = tail.size() - 22 + 1; end-- > 0;) {
    if (tail.compare(end, 4, "PK\x05\x06") != 0) continue;
    uint64_t count = little_endian(tail, end + 10, 2);
    uint64_t dir_size = little_endian(tail, end + 12, 4);
    uint64_t dir_at = little_endian(tail, end + 16, 4);
    const uint64_t end_at = tail_at + end;
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_at == 0xFFFFFFFF) {
      // The 64-bit end record, named by the locator just before.
      if (end < 20 || tail.compare(end - 20, 4, "PK\x06\x07") != 0) continue;
      std::string end64;
      const uint64_t end64_at = little_endian(tail, end - 20 + 8, 8);
      if (end64_at > end_at || !read_at(file.fd, end64_at, 56, end64) || end64.compare(0, 4, "PK\x06\x06") != 0)
        continue;
      count = little_endian(end64, 32, 8);
      dir_size = little_endian(end64, 40, 8);
      dir_at = little_endian(end64, 48, 8);
    }
    // A directory of many more bytes than its entries need is not read into
    // memory (a real one holds a few hundred bytes an entry).
    if (dir_at > end_at || dir_size > end_at - dir_at || count > max_entries || count * 46 > dir_size ||
        dir_size > std::max<uint64_t>(count, 1) * 4096)
      continue;
    std::string dir;
    if (!read_at(file.fd, dir_at, static_cast<size_t>(dir_size), dir)) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    size_t at = 0;
    for (uint64_t k = 0; k < count; ++k) {
      if (dir.size() - at < 46 || dir.compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
      const size_t name_size = little_endian(dir, at + 28, 2);
      const size_t rest = name_size + little_endian(dir, at + 30, 2) + little_endian(dir, at + 32, 2);
      if (dir.size() - at - 46 < rest) return std::nullopt;
      names.push_back(dir.substr(at + 46, name_size));
      at += 46 + rest;
    }
    return names;
  }
  return std::nullopt;
}

Error io_failure(int err, std::string_view what, std::string_view name) {
  return Error(ZipError::Io, fmt::format("could not {} {}: {}", what, name, errno_text(err)));
}

// Opens the folder that holds the entry, walking from the root without
// following any link; creates the missing folders when asked.
Result<Fd> open_parent(int root_fd, const Entry& e, size_t depth, bool create) {
  Fd cur(::dup(root_fd));
  if (cur.fd < 0) return io_failure(errno, "open the folder for", e.name);
  for (size_t i = 0; i < depth; ++i) {
    const std::string& part = e.parts[i];
    if (create && ::mkdirat(cur.fd, part.c_str(), 0755) != 0 && errno != EEXIST)
      return io_failure(errno, "create the folder of", e.name);
    Fd next(::openat(cur.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR)
        return Error(ZipError::Unsafe, fmt::format("entry \"{}\" goes through \"{}\", which is not a folder", e.name,
                                                   join(e.parts, i + 1)));
      return io_failure(err, "open the folder of", e.name);
    }
    cur = std::move(next);
  }
  return cur;
}

Status write_all(int fd, const char* data, size_t len, const Entry& e) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno, "write", e.name);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return ok();
}

// Reads a whole entry, checking its length against the central directory;
// `sink` takes each piece. libzip checks the CRC when the end is reached.
template <class Sink>
Status read_entry(zip_t* z, const Entry& e, std::vector<char>& buffer, Sink&& sink) {
  zip_file_t* f = zip_fopen_index(z, e.index, 0);
  if (!f) return Error(ZipError::Damaged, fmt::format("entry \"{}\": {}", e.name, zip_strerror(z)));
  uint64_t total = 0;
  Status result = ok();
  while (true) {
    zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
    if (n < 0) {
      result = Error(ZipError::Damaged, fmt::format("entry \"{}\": {}", e.name, zip_file_strerror(f)));
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > e.size) {
      result = Error(ZipError::Damaged, fmt::format("entry \"{}\" holds more than its stated {} bytes", e.name, e.size));
      break;
    }
    Status s = sink(buffer.data(), static_cast<size_t>(n));
    if (!s) {
      result = std::move(s);
      break;
    }
  }
  if (result && total != e.size)
    result = Error(ZipError::Damaged, fmt::format("entry \"{}\" holds {} bytes, not its stated {}", e.name, total, e.size));
  zip_fclose(f);
  return result;
}

// Whether a link at `dir` (components below the root) with `target` stays
// inside the root, resolving through the links already in the folder. Parts
// that do not exist are resolved by name.
bool link_stays_inside(const fs::path& root, std::vector<std::string> cur, const std::string& target) {
  std::deque<std::string> todo;
  auto push_front_parts = [&](std::string_view t) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= t.size()) {
      size_t slash = t.find('/', start);
      if (slash == std::string_view::npos) slash = t.size();
      parts.emplace_back(t.substr(start, slash - start));
      start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  if (target.empty() || target.front() == '/') return false;
  push_front_parts(target);
  int followed = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (cur.empty()) return false;
      cur.pop_back();
      continue;
    }
    cur.push_back(part);
    fs::path here = root / join(cur, cur.size());
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++followed > 40) return false;  // a loop, or a chain too long to trust
    std::error_code ec;
    fs::path next = fs::read_symlink(here, ec);
    if (ec || next.empty() || next.is_absolute()) return false;
    cur.pop_back();
    push_front_parts(next.native());
  }
  return true;
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  std::vector<std::string> parts;
  bool is_dir = false;
  return split_name(name, parts, is_dir);
}

Status extract_archive(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits) {
  VZ_TRY(ZipPtr z, open_zip(archive));
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0) return Error(ZipError::Open, archive.string() + ": " + zip_strerror(z.get()));
  if (static_cast<uint64_t>(count) > limits.max_entries)
    return Error(ZipError::Limit, fmt::format("the archive has {} entries, more than the limit of {}", count,
                                              limits.max_entries));

  // The central directory: names, kinds and sizes, all checked first.
  auto names = stored_names(archive, limits.max_entries);
  if (!names || names->size() != static_cast<uint64_t>(count))
    return Error(ZipError::Damaged, archive.string() + ": the central directory cannot be read with certainty");
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      return Error(ZipError::Damaged, fmt::format("entry {}: {}", i, zip_strerror(z.get())));
    const std::string& stored = (*names)[static_cast<size_t>(i)];
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (stored.find('\0') != std::string::npos)
      return Error(ZipError::Unsafe, fmt::format("entry \"{}\" holds a NUL byte in its name", st.name));
    // The name in use is the stored one, or libzip's reading of a stored name
    // that is not UTF-8; a name from an extra field must say the same.
    if (!raw || stored != raw || (is_valid_utf8(stored) && stored != st.name))
      return Error(ZipError::Damaged, fmt::format("entry {} has another name in the central directory", i));
    Entry e;
    e.index = static_cast<uint64_t>(i);
    e.name = st.name;
    e.size = st.size;
    bool is_dir = false;
    if (!split_name(e.name, e.parts, is_dir))
      return Error(ZipError::Unsafe, fmt::format("entry \"{}\" would land outside the folder", e.name));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    mode_t unix_mode = 0;
    if (zip_file_get_external_attributes(z.get(), e.index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
      unix_mode = static_cast<mode_t>(attributes >> 16);
    if (is_dir || S_ISDIR(unix_mode)) e.kind = Kind::Dir;
    else if (S_ISLNK(unix_mode)) e.kind = Kind::Link;
    if (e.kind == Kind::File && (unix_mode & 0111)) e.mode = 0755;
    if (e.kind == Kind::Link && e.size > limits.max_link_target)
      return Error(ZipError::Limit, fmt::format("link \"{}\" has a target of {} bytes", e.name, e.size));
    if (e.size > limits.max_entry_size)
      return Error(ZipError::Limit, fmt::format("entry \"{}\" is {} bytes, more than the limit of {} bytes", e.name,
                                                e.size, limits.max_entry_size));
    total += e.size;
    if (total > limits.max_total_size)
      return Error(ZipError::Limit, fmt::format("the entries add up to more than the limit of {} bytes",
                                                limits.max_total_size));
    entries.push_back(std::move(e));
  }

  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return io_failure(errno, "open", dest.string());

  // Folders first, in one pass, so that the parallel file pass only opens them.
  std::vector<const Entry*> files, links;
  for (const Entry& e : entries) {
    if (e.kind == Kind::Dir) {
      VZ_TRY(Fd dir, open_parent(root.fd, e, e.parts.size(), true));
      continue;
    }
    VZ_TRY(Fd parent, open_parent(root.fd, e, e.parts.size() - 1, true));
    (e.kind == Kind::File ? files : links).push_back(&e);
  }

  // Files, in parallel; each worker reads through an archive handle of its own.
  struct Worker {
    ZipPtr zip;
    std::vector<char> buffer;
  };
  tbb::enumerable_thread_specific<Worker> workers;
  std::mutex first_mutex;
  std::optional<Error> first;
  std::atomic<bool> stop{false};
  auto extract_file = [&](const Entry& e) -> Status {
    Worker& w = workers.local();
    if (!w.zip) {
      VZ_TRY(w.zip, open_zip(archive));
      w.buffer.resize(256 * 1024);
    }
    VZ_TRY(Fd parent, open_parent(root.fd, e, e.parts.size() - 1, false));
    Fd out(::openat(parent.fd, e.parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode));
    if (out.fd < 0) {
      if (errno == EEXIST) return Error(ZipError::Unsafe, fmt::format("entry \"{}\" appears twice", e.name));
      return io_failure(errno, "create", e.name);
    }
    return read_entry(w.zip.get(), e, w.buffer,
                      [&](const char* data, size_t n) { return write_all(out.fd, data, n, e); });
  };
  vz::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    Status s = extract_file(*files[i]);
    if (!s) {
      std::lock_guard lock(first_mutex);
      if (!first) first = std::move(s).error();
      stop.store(true);
    }
  });
  if (first) return std::move(*first);

  // Links last: no file above was written while a link stood in the folder.
  std::vector<char> buffer(64 * 1024);
  for (const Entry* e : links) {
    std::string target;
    VZ_TRY_STATUS(read_entry(z.get(), *e, buffer, [&](const char* data, size_t n) {
      target.append(data, n);
      return ok();
    }));
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos)
      return Error(ZipError::Unsafe, fmt::format("link \"{}\" points outside the folder", e->name));
    VZ_TRY(Fd parent, open_parent(root.fd, *e, e->parts.size() - 1, false));
    if (::symlinkat(target.c_str(), parent.fd, e->parts.back().c_str()) != 0) {
      if (errno == EEXIST) return Error(ZipError::Unsafe, fmt::format("entry \"{}\" appears twice", e->name));
      return io_failure(errno, "create the link", e->name);
    }
  }
  for (const Entry* e : links) {
    std::vector<std::string> dir(e->parts.begin(), e->parts.end() - 1);
    std::error_code ec;
    fs::path target = fs::read_symlink(dest / join(e->parts, e->parts.size()), ec);
    if (ec || !link_stays_inside(dest, std::move(dir), target.native()))
      return Error(ZipError::Unsafe, fmt::format("link \"{}\" points outside the folder", e->name));
  }
  return ok();
}

}  // namespace vz::zip
