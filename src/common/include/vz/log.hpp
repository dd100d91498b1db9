// The one logging facility: events with a level, a target (the C++ namespace
// of the code that logs) and a message become one text line each, written to
// standard error and, up to a per-run limit, to the log file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vz/time.hpp"

namespace vz::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "2026-12-16T05:55:56.123456Z  INFO target: message\n"
std::string format_line(UtcTime at, Level level, std::string_view target, std::string_view message);

// Writes formatted lines to standard error and to the log file.
class LogWriter {
 public:
  static constexpr uint64_t kFileLimit = 5'000'000;
  static constexpr uint64_t kRotateAbove = 1'000'000;

  explicit LogWriter(int stderr_fd = 2) : stderr_fd_(stderr_fd) {}
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Creates `logs` in the data folder, rotates zozevadir.log when it is larger
  // than 1,000,000 bytes and opens it for appending. Every failure only means
  // no file, and the first one is said on standard error (once per writer);
  // a second successful call keeps the first file.
  void open_file(const std::filesystem::path& data_dir);
  // Puts an open file in the file slot; the writer closes it. A filled slot
  // keeps its file and `fd` is closed. `name` names it in messages.
  void keep_file(int fd, const std::filesystem::path& name);
  // Writes the line to standard error and, within the per-run limit, to the
  // file. The first line the file does not take is said once on standard
  // error, with its cause; later lines are still tried.
  void write(std::string_view line);
  uint64_t bytes_handed() const { return counter_.load(); }

 private:
  int stderr_fd_;
  std::mutex stderr_mu_;
  void tell_no_file(std::string_view why);
  void tell_failed_write(std::string_view why);

  std::mutex file_mu_;
  int file_fd_ = -1;
  std::string file_name_;
  bool told_no_file_ = false;
  bool told_failed_write_ = false;
  std::atomic<uint64_t> counter_{0};
};

// The process-wide writer.
LogWriter& global_writer();
void open_log_file(const std::filesystem::path& data_dir);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
// A log argument that costs to build (a rendered reply, a value of any
// shape): `make` runs only when the line is written, so a discarded line
// builds nothing:
//   vz::log::debug(target, "Received plist: {}", vz::log::lazy([&] { return render(reply); }));
template <class F>
struct Lazy {
  F make;
};
template <class F>
Lazy<F> lazy(F make) {
  return Lazy<F>{std::move(make)};
}

// Text for a log line that stops growing at `limit` bytes, so that a value of
// any size costs a line of bounded length: what is added past the limit is
// dropped and `cut` says so.
struct BoundedText {
  explicit BoundedText(size_t limit) : limit(limit) {}
  void add(std::string_view s);
  void spaces(size_t n);
  // The text, ending with "... (cut)" when something was dropped.
  std::string take();

  size_t limit;
  std::string out;
  bool cut = false;
};

// Below the threshold: discarded without formatting.
template <class... A>
void debug(std::string_view, fmt::format_string<A...>, A&&...) {}
template <class... A>
void trace(std::string_view, fmt::format_string<A...>, A&&...) {}

// Tests: collects every event written while it lives.
struct Captured {
  Level level;
  std::string target;
  std::string message;
};
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  std::vector<Captured> events() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<Captured> events_;
  friend void write(Level, std::string_view, std::string_view);
};

}  // namespace vz::log

template <class F>
struct fmt::formatter<vz::log::Lazy<F>> : fmt::formatter<std::string_view> {
  auto format(const vz::log::Lazy<F>& arg, fmt::format_context& ctx) const {
    const std::string text = arg.make();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
