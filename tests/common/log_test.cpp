#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "vz/fs.hpp"
#include "vz/log.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {
fs::path temp_dir() {
  char tmpl[] = "/tmp/vz-log-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}
int devnull() { return ::open("/dev/null", O_WRONLY); }
}  // namespace

TEST(LogLine, ExactFormat) {
  auto t = vz::UtcTime(sys_days{2026y / 12 / 16} + 5h + 55min + 56s + microseconds(123456));
  EXPECT_EQ(vz::log::format_line(t, vz::log::Level::Info, "velto_zozevadir_lib", "Velto Zozevadir 0.1.11 started"),
            "2026-12-16T05:55:56.123456Z  INFO velto_zozevadir_lib: Velto Zozevadir 0.1.11 started\n");
  EXPECT_EQ(vz::log::format_line(t, vz::log::Level::Error, "x::y", "m"), "2026-12-16T05:55:56.123456Z ERROR x::y: m\n");
}

TEST(LogFile, RotatesOnlyAboveOneMillionBytes) {
  for (size_t size : {size_t{1000000}, size_t{1000001}}) {
    auto dir = temp_dir();
    fs::create_directories(dir / "logs");
    { std::ofstream(dir / "logs" / "zozevadir.log") << std::string(size, 'x'); }
    vz::log::LogWriter w(devnull());
    w.open_file(dir);
    w.write("line\n");
    bool rotated = size > 1000000;
    EXPECT_EQ(fs::exists(dir / "logs" / "zozevadir.old.log"), rotated) << size;
    EXPECT_EQ(fs::file_size(dir / "logs" / "zozevadir.log"), rotated ? 5u : size + 5) << size;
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
  w.write(crossing);
  w.write("after\n");
  auto content = *vz::read_file(dir / "logs" / "zozevadir.log");
  EXPECT_EQ(content.size(), 4999980u + 100u);
  EXPECT_EQ(content.substr(content.size() - 100), crossing);
  EXPECT_EQ(w.bytes_handed(), 10u + 4999980u + 100u + 6u);
  fs::remove_all(dir);
}

TEST(LogFile, UnwritableFolderOnlyMeansNoFile) {
  vz::log::LogWriter w(devnull());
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
