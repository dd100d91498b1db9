/*
 * Checks the log's line format, its file handling and its capture helper. The file tests hand a
 * LogWriter a descriptor that stands for standard error, give it a log file through open_file or
 * keep_file, then read back what reached each side. Standard error must get its lines whether or
 * not the file works, and a broken file adds a single warning there. The capture tests go through
 * the global logging functions instead and need no file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vz/fs.hpp"
#include "vz/log.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {
// mkdtemp writes the chosen name over the X characters in place, so the template has to be a
// writable array.
fs::path temp_dir() {
  char tmpl[] = "/tmp/vz-log-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}
// Stands in for standard error where a test looks only at the file or the byte count.
int devnull() { return ::open("/dev/null", O_WRONLY); }
}  // namespace

TEST(LogLine, ExactFormat) {
  auto t = vz::UtcTime(sys_days{2026y / 12 / 16} + 5h + 55min + 56s + microseconds(123456));
  // The level is right-aligned to five characters: INFO gets an extra space before it, ERROR does
  // not.
  EXPECT_EQ(vz::log::format_line(t, vz::log::Level::Info, "velto_zozevadir_lib", "Velto Zozevadir 0.1.11 started"),
            "2026-12-16T05:55:56.123456Z  INFO velto_zozevadir_lib: Velto Zozevadir 0.1.11 started\n");
  EXPECT_EQ(vz::log::format_line(t, vz::log::Level::Error, "x::y", "m"), "2026-12-16T05:55:56.123456Z ERROR x::y: m\n");
}

TEST(LogFile, RotatesOnlyAboveOneMillionBytes) {
  for (size_t size : {size_t{1000000}, size_t{1000001}}) {
    auto dir = temp_dir();
    fs::create_directories(dir / "logs");
    { std::ofstream(dir / "logs" / "zozevadir.log") << std::string(size, 'x'); }
    // The stream above is closed at the end of its block, so all its bytes are in the file before
    // open_file looks at the size.
    vz::log::LogWriter w(devnull());
    w.open_file(dir);
    w.write("line\n");
    bool rotated = size > 1000000;
    EXPECT_EQ(fs::exists(dir / "logs" / "zozevadir.old.log"), rotated) << size;
    // With 1,000,000 bytes the line is appended, giving 1,000,005; with 1,000,001 the old file
    // moves aside and the new one holds just the 5 bytes of the line.
    EXPECT_EQ(fs::file_size(dir / "logs" / "zozevadir.log"), rotated ? 5u : size + 5) << size;
    // In the case without rotation the file was made by the test under the ordinary umask, so its
    // mode has to be narrowed on opening too.
    EXPECT_EQ(fs::status(dir / "logs" / "zozevadir.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(dir);
  }
}

TEST(LogFile, PerRunLimitWritesTheCrossingLineInFull) {
  auto dir = temp_dir();
  vz::log::LogWriter w(devnull());
  w.write(std::string(10, 'e'));  // before the file is open: counts, goes to stderr only
  w.open_file(dir);
  w.write(std::string(4999980, 'a'));
  std::string crossing(99, 'c');
  crossing += '\n';
  // The run's count is 10 + 4,999,980 = 4,999,990 before this line and 5,000,090 after it. The
  // line that passes the limit is not cut; the one after it no longer reaches the file.
  w.write(crossing);
  w.write("after\n");
  auto content = *vz::read_file(dir / "logs" / "zozevadir.log");
  EXPECT_EQ(content.size(), 4999980u + 100u);
  EXPECT_EQ(content.substr(content.size() - 100), crossing);
  // The count goes on past the limit: it includes the 10 bytes from before the file was open and
  // the 6 the file did not take.
  EXPECT_EQ(w.bytes_handed(), 10u + 4999980u + 100u + 6u);
  fs::remove_all(dir);
}

TEST(LogFile, UnwritableFolderOnlyMeansNoFile) {
  vz::log::LogWriter w(devnull());
  // Folders cannot be created under /proc, even by root, so this fails whoever runs the test.
  w.open_file("/proc/definitely/not/here");
  w.write("still fine\n");
  EXPECT_EQ(w.bytes_handed(), 11u);
}

TEST(Log, DebugIsDiscardedAndCaptureSeesInfo) {
  vz::log::ScopedCapture cap;
  vz::log::debug("t", "hidden {}", 1);
  vz::log::info("t", "shown {}", 2);
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "t", "shown 2"));
}

// What costs to build for a line is built only for a line that is written.
TEST(Log, LazyArgumentsAreBuiltOnlyForLinesWritten) {
  vz::log::ScopedCapture cap;
  int built = 0;
  auto rendering = [&] {
    ++built;
    return std::string("rendered");
  };
  vz::log::debug("t", "hidden {}", vz::log::lazy(rendering));
  vz::log::trace("t", "hidden {}", vz::log::lazy(rendering));
  EXPECT_EQ(built, 0);
  vz::log::warn("t", "shown {}", vz::log::lazy(rendering));
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "t", "shown rendered"));
}

// A log file that cannot be written is said once on standard error, with
// its cause; a log file that opens says nothing there.
TEST(LogFile, NoFileIsSaidOnceOnStandardError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> make;  // spoils the data folder
    const char* cause;
  };
  // A null cause marks the case where the file opens and nothing but the line may appear.
  const Case cases[] = {
      {"data folder is a file", [](const fs::path& d) { fs::remove(d); std::ofstream(d) << "x"; }, "could not create"},
      {"logs is a file", [](const fs::path& d) { std::ofstream(d / "logs") << "x"; }, "not a folder"},
      {"log is a folder", [](const fs::path& d) { fs::create_directories(d / "logs" / "zozevadir.log"); },
       "could not open"},
      {"log is a link", [](const fs::path& d) {
         fs::create_directories(d / "logs");
         // The link's target does not exist; an open that followed the link could create it and
         // succeed.
         fs::create_symlink(d / "elsewhere", d / "logs" / "zozevadir.log");
       }, "could not open"},
      {"log is a FIFO without reader", [](const fs::path& d) {
         // A blocking open of a FIFO for writing waits until a reader comes, so opening the log
         // that way would hang here.
         fs::create_directories(d / "logs");
         ::mkfifo((d / "logs" / "zozevadir.log").c_str(), 0600);
       }, "could not open"},
      {"fine", [](const fs::path&) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto top = temp_dir();
    auto data = top / "data";
    fs::create_directories(data);
    c.make(data);
    // Kept beside the data folder, not in it, so that spoiling the folder leaves this file alone.
    auto err_path = top / "stderr";
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    {
      vz::log::LogWriter w(err);
      w.open_file(data);
      w.open_file(data);  // a second try is not said again
      w.write("line\n");
    }
    ::close(err);
    auto said = *vz::read_file(err_path);
    if (!c.cause) {
      EXPECT_EQ(said, "line\n");
    } else {
      ASSERT_TRUE(said.ends_with("\nline\n")) << said;
      // Drops the 5 bytes of "line\n"; what is left must be the warning alone, hence exactly one
      // newline.
      auto first = said.substr(0, said.size() - 5);
      EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << said;
      EXPECT_NE(first.find(" WARN vz::log: the log file cannot be written"), std::string::npos) << said;
      EXPECT_NE(first.find(c.cause), std::string::npos) << said;
    }
    fs::remove_all(top);
  }
}

// A log file that stops taking lines (a full disk) is said once on standard
// error with its cause; every line still reaches standard error.
TEST(LogFile, FailedWriteIsSaidOnceOnStandardError) {
  // Every write to /dev/full fails with ENOSPC, while /dev/null takes everything and serves as the
  // case without a warning.
  for (const char* file : {"/dev/full", "/dev/null"}) {
    SCOPED_TRACE(file);
    auto top = temp_dir();
    auto err_path = top / "stderr";
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    {
      vz::log::LogWriter w(err);
      int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      w.keep_file(fd, file);
      for (const char* line : {"one\n", "two\n", "three\n"}) w.write(line);
    }
    ::close(err);
    auto said = *vz::read_file(err_path);
    if (std::string_view(file) == "/dev/null") {
      EXPECT_EQ(said, "one\ntwo\nthree\n");
    } else {
      auto warning = said.find(" WARN vz::log: a line could not be written to the log file");
      ASSERT_NE(warning, std::string::npos) << said;
      // The match starts at the space before WARN, so 6 characters on lies past that word and only
      // a second warning would be found.
      EXPECT_EQ(said.find("WARN", warning + 6), std::string::npos) << said;  // once
      auto warning_line = said.substr(said.rfind('\n', warning) + 1);
      warning_line = warning_line.substr(0, warning_line.find('\n'));
      EXPECT_NE(warning_line.find("could not write /dev/full: No space left on device"), std::string::npos) << said;
      EXPECT_TRUE(said.starts_with("one\n")) << said;
      EXPECT_TRUE(said.ends_with("\ntwo\nthree\n")) << said;
      // Three lines and one warning, which stands between "one" and "two" because the first write
      // to the file already fails.
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 4) << said;
    }
    fs::remove_all(top);
  }
}
