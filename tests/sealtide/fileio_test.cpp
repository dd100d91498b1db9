/*
 * Tests replacing a file as a whole and reading a file through a view that either reads or maps
 * it. Both tests work in a temporary folder and compare contents; the first also counts the
 * folder's entries to catch leftovers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixtures.hpp"
#include "sealtide/error.hpp"
#include "sealtide/fileio.hpp"

using namespace sealtide_test;
using sealtide::error::CodeSignError;

namespace {

// Counts direct children only, so a file inside a subfolder does not add to the total.
size_t entries(const fs::path& dir) {
  return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(FileIoTest, ReplaceFileSwapsInANewFileAndLeavesNothingBehind) {
  TempDir dir;
  // An existing file keeps its mode; a new one is created.
  write_bytes(dir / "plain", "old");
  ::chmod((dir / "plain").c_str(), 0700);
  ASSERT_TRUE(sealtide::replace_file(dir / "plain", "new"));
  EXPECT_EQ(read_bytes(dir / "plain"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "plain").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(sealtide::replace_file(dir / "fresh", "made"));
  EXPECT_EQ(read_bytes(dir / "fresh"), "made");

  // A link is replaced, never written through.
  write_bytes(dir / "elsewhere", "keep me");
  fs::create_symlink(dir / "elsewhere", dir / "link");
  ASSERT_TRUE(sealtide::replace_file(dir / "link", "in place of the link"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_bytes(dir / "link"), "in place of the link");
  EXPECT_EQ(read_bytes(dir / "elsewhere"), "keep me");

  // A folder in the way is an error and stays as it was.
  fs::create_directory(dir / "folder");
  // The file inside makes the folder non-empty and shows whether its contents survived.
  write_bytes(dir / "folder" / "inside", "x");
  auto st_dir = sealtide::replace_file(dir / "folder", "bytes");
  ASSERT_FALSE(st_dir);
  EXPECT_TRUE(st_dir.error().is(CodeSignError::Io));
  EXPECT_EQ(read_bytes(dir / "folder" / "inside"), "x");

  EXPECT_EQ(entries(dir.path()), 5u);  // plain, fresh, elsewhere, link, folder: no temporary files
}

TEST(FileIoTest, FileViewReadsSmallFilesAndMapsLargeOnes) {
  TempDir dir;
  std::string small(1000, 's'), large(70000, 'l');
  write_bytes(dir / "small", small);
  write_bytes(dir / "large", large);
  write_bytes(dir / "empty", "");
  // With 1000 and 70000 bytes, the thresholds put both files above, one on each side, and both
  // below.
  for (size_t map_from : {size_t(0), size_t(4096), size_t(1) << 20}) {
    for (auto& [name, content] : {std::pair{"small", &small}, std::pair{"large", &large}}) {
      auto v = sealtide::FileView::open(dir / name, map_from);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->data(), *content) << name << " " << map_from;
      // The contents must stay readable after the view has moved to another object.
      sealtide::FileView moved(std::move(*v));
      EXPECT_EQ(moved.data(), *content);
    }
    // A mapping of length zero is an error on POSIX systems, so threshold 0 is the critical one
    // for the empty file.
    auto e = sealtide::FileView::open(dir / "empty", map_from);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->data().empty());
  }
  fs::create_symlink(dir / "small", dir / "link");
  EXPECT_FALSE(sealtide::FileView::open(dir / "link", 4096));
}
