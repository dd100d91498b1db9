/*
 * Formats log lines and delivers them to the live captures, to stderr and to an optional log file.
 * A line of Info or above is first copied into each registered ScopedCapture, then formatted and
 * passed to one process-wide LogWriter. That writer works before open_file is called, and merely
 * skips the file while none is open. Its two outputs have a mutex each, never held together here,
 * so a notice about the file is sent to stderr only after the file's mutex is released. File
 * trouble is reported on stderr, once per kind, and not returned to the caller.
 */
#include "vz/log.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vz/fs.hpp"

namespace vz::log {

namespace {

const char* level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return " INFO";
}

// Writes all of `s`; the errno of a failed write, or 0.
int write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that takes nothing would loop forever.
    if (n == 0) return EIO;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::mutex g_capture_mu;
std::vector<ScopedCapture*> g_captures;

}  // namespace

std::string format_line(UtcTime at, Level level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(48 + target.size() + message.size());
  line += format_rfc3339_micros(at);
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

LogWriter::~LogWriter() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

void LogWriter::open_file(const std::filesystem::path& data_dir) {
  auto logs = data_dir / "logs";
  if (auto made = create_private_dir(logs); !made) return tell_no_file(made.error().chain_text());
  auto current = logs / "zozevadir.log";
  struct stat st {};
  // lstat does not follow a symbolic link, so only a plain file is rotated. The rename replaces
  // the earlier old log, which leaves at most two generations.
  if (::lstat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kRotateAbove) {
    ::rename(current.c_str(), (logs / "zozevadir.old.log").c_str());
  }
  // Non-blocking open: a FIFO in the log's place never holds up the start.
  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return tell_no_file("could not open " + current.string() + ": " + errno_text(errno));
  // Asked of the descriptor and not the path, so the answer is about the file that was really
  // opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tell_no_file(current.string() + " is not a plain file");
  }
  ::fchmod(fd, 0600);  // a log may hold account names: owner only
  keep_file(fd, current);
}

// Takes over `fd`: it is either kept for the writer's lifetime or closed here because an earlier
// file is already in use.
void LogWriter::keep_file(int fd, const std::filesystem::path& name) {
  std::lock_guard lock(file_mu_);
  if (file_fd_ >= 0) {
    ::close(fd);
    return;
  }
  file_fd_ = fd;
  file_name_ = name.string();
}

void LogWriter::tell_no_file(std::string_view why) {
  {
    std::lock_guard lock(file_mu_);
    if (file_fd_ >= 0 || told_no_file_) return;
    told_no_file_ = true;
  }
  auto line = format_line(utc_now(), Level::Warn, "vz::log",
                          "the log file cannot be written, so this run logs only here: " + std::string(why));
  std::lock_guard lock(stderr_mu_);
  write_all(stderr_fd_, line);
}

void LogWriter::tell_failed_write(std::string_view why) {
  auto line = format_line(utc_now(), Level::Warn, "vz::log",
                          "a line could not be written to the log file, so lines may be missing from it: " +
                              std::string(why));
  std::lock_guard lock(stderr_mu_);
  write_all(stderr_fd_, line);
}

void LogWriter::write(std::string_view line) {
  if (line.empty()) return;
  {
    std::lock_guard lock(stderr_mu_);
    write_all(stderr_fd_, line);
  }
  // fetch_add gives the count before this line, so the line that crosses the limit is still
  // written whole. With a limit of 1000 and a count of 990, a 50-byte line goes in and the next
  // one is left out. Bytes are counted even while no file is open.
  uint64_t before = counter_.fetch_add(line.size());
  if (before >= kFileLimit) return;
  std::string failure;
  {
    std::lock_guard lock(file_mu_);
    if (file_fd_ < 0) return;
    // Later lines are still tried: a full disk may get room again.
    int err = write_all(file_fd_, line);
    if (err == 0 || told_failed_write_) return;
    told_failed_write_ = true;
    // Built under the lock because file_name_ is guarded by it.
    failure = "could not write " + file_name_ + ": " + errno_text(err);
  }
  tell_failed_write(failure);
}

LogWriter& global_writer() {
  static LogWriter* w = new LogWriter(2);  // lives until the process ends
  return *w;
}

void open_log_file(const std::filesystem::path& data_dir) { global_writer().open_file(data_dir); }

void write(Level level, std::string_view target, std::string_view message) {
  // Dropped ahead of the captures, so a ScopedCapture does not see these lines either.
  if (level < Level::Info) return;
  {
    std::lock_guard lock(g_capture_mu);
    for (ScopedCapture* c : g_captures) {
      // Lock order is g_capture_mu, then the capture's own mutex. Holding the first keeps a
      // capture from being destroyed during the loop, since its destructor needs it too.
      std::lock_guard l2(c->mu_);
      c->events_.push_back({level, std::string(target), std::string(message)});
    }
  }
  global_writer().write(format_line(utc_now(), level, target, message));
}

ScopedCapture::ScopedCapture() {
  std::lock_guard lock(g_capture_mu);
  g_captures.push_back(this);
}
ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mu);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
}
std::vector<Captured> ScopedCapture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
bool ScopedCapture::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_)
    if (e.level == level && e.target == target && e.message.find(message) != std::string::npos)
      return true;
  return false;
}

void BoundedText::add(std::string_view s) {
  // The inner min keeps the subtraction from wrapping when `out` is already past the limit. With
  // limit 10 and 8 bytes held, room is 2, so a 5-byte text loses its last 3.
  const size_t room = limit - std::min(out.size(), limit);
  if (s.size() > room) {
    s = s.substr(0, room);
    cut = true;
  }
  out.append(s);
}

void BoundedText::spaces(size_t n) {
  const size_t room = limit - std::min(out.size(), limit);
  if (n > room) {
    n = room;
    cut = true;
  }
  out.append(n, ' ');
}

std::string BoundedText::take() {
  // The mark comes on top of the limit, so the result can be 9 bytes longer than it.
  if (cut) out += "... (cut)";
  return std::move(out);
}

}  // namespace vz::log
