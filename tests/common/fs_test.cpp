#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vz/fs.hpp"

namespace fs = std::filesystem;

namespace {
fs::path temp_dir() {
  char tmpl[] = "/tmp/vz-fs-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}
}  // namespace

TEST(AtomicWrite, ReplacesWholeFileWithModeAndRefusesLinkedTemp) {
  auto dir = temp_dir();
  auto f = dir / "w.json";
  ASSERT_TRUE(vz::write_file_atomic(f, "one", {.mode = 0600, .exact_mode = true}));
  ASSERT_TRUE(vz::write_file_atomic(f, "two", {.mode = 0600, .exact_mode = true}));
  EXPECT_EQ(*vz::read_file(f), "two");
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "w.json.tmp"));
  // A link planted at the temporary name is not written through.
  fs::create_symlink(dir / "elsewhere", dir / "w.json.tmp");
  EXPECT_FALSE(vz::write_file_atomic(f, "three"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(vz::read_file(dir / "missing").error().kind<vz::FsError>(), vz::FsError::NotFound);
  fs::remove_all(dir);
}

TEST(AtomicWrite, KilledWriterLeavesOldOrNewNeverTorn) {
  auto dir = temp_dir();
  auto f = dir / "state.json";
  std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(vz::write_file_atomic(f, a));
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) {
        (void)vz::write_file_atomic(f, b, {.durable = false});
        (void)vz::write_file_atomic(f, a, {.durable = false});
      }
    }
    ::usleep(1000 + round * 300);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto now = vz::read_file(f);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == a || *now == b) << "torn file of " << now->size() << " bytes";
  }
  fs::remove_all(dir);
}

TEST(PrivateDir, OwnerOnlyFromCreationAndAfter) {
  auto dir = temp_dir();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(vz::create_private_dir(dir / "a" / "b"));
  EXPECT_EQ(mode(dir / "a" / "b"), 0700u);
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(vz::create_private_dir(dir / "open"));
  EXPECT_EQ(mode(dir / "open"), 0700u);
  std::FILE* f = std::fopen((dir / "file").c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(vz::create_private_dir(dir / "file"));
  fs::remove_all(dir);
}
