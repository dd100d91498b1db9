/*
 * Exercises archive extraction on real files: a test writes a.zip into a temporary folder with
 * ZipWriter, extracts it into "out" beside it, then looks at the returned status and at what is on
 * disk. The writer must be closed before the extraction, since closing is what writes the archive.
 * Some tests then alter the raw bytes, to get archives the writer would not make. Refusals are
 * told apart by kind: Unsafe, Limit, Damaged and Open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "support/zip_writer.hpp"
#include "vz/zip.hpp"

namespace fs = std::filesystem;
using vz::zip::ZipError;
using vz_test::ZipWriter;

namespace {

// A temporary folder of the test's own, removed with its content at the end of the scope, also
// when an ASSERT returns early.
struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/vz-zip-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Extracts into a fresh "out" folder beside the archive.
vz::Status extract(const Dir& d, const vz::zip::ExtractLimits& limits = {}) {
  // An existing folder is kept with its content, so a test that extracts twice removes "out" in
  // between.
  fs::create_directory(d.path / "out");
  return vz::zip::extract_archive(d.path / "a.zip", d.path / "out", limits);
}

}  // namespace

TEST(ZipExtract, WritesFilesFoldersModesAndInsideLinks) {
  Dir d;
  {
    ZipWriter w(d.path / "a.zip");
    w.dir("Payload/");
    w.file("Payload/App.app/Info.plist", "plist");
    w.file("Payload/App.app/App", std::string(300000, 'x'), 0755);
    w.file("Payload/App.app/empty", "");
    w.file("deep/a/b/c/d.txt", "deep");  // folders without entries of their own
    // Versions/A is not in the archive: a link has to point inside the folder, not to an entry
    // that exists.
    w.link("Payload/App.app/Current", "Versions/A");
    w.link("Payload/App.app/up", "../App.app/Info.plist");
    w.close();
  }
  ASSERT_TRUE(extract(d));
  fs::path app = d.path / "out/Payload/App.app";
  EXPECT_EQ(read(app / "Info.plist"), "plist");
  EXPECT_EQ(read(app / "App"), std::string(300000, 'x'));
  EXPECT_EQ(read(app / "empty"), "");
  EXPECT_EQ(read(d.path / "out/deep/a/b/c/d.txt"), "deep");
  EXPECT_EQ(fs::read_symlink(app / "Current"), "Versions/A");
  EXPECT_EQ(fs::read_symlink(app / "up"), "../App.app/Info.plist");
  struct stat st {};
  ASSERT_EQ(::stat((app / "App").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((app / "Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ZipExtract, RefusesEntriesAndLinksThatLeaveTheFolder) {
  struct Case {
    const char* what;
    std::vector<vz_test::ZipEntry> entries;
  };
  using E = vz_test::ZipEntry;
  // Entry names count from "out": "a/../../escape.txt" goes into a, back to "out" and on to its
  // parent. A link's target counts from the link's own folder, so "a/b/l" needs three steps up to
  // leave. The last case is refused although its link stays inside: no file may be written through
  // a link of the archive.
  Case cases[] = {
      {"parent", {{"../escape.txt", "x"}}},
      {"nested parent", {{"a/../../escape.txt", "x"}}},
      {"absolute", {{"/tmp/escape.txt", "x"}}},
      {"empty component", {{"a//b", "x"}}},
      {"dot", {{"./a", "x"}}},
      {"link up", {{"l", "../escape.txt", E::Link}}},
      {"link absolute", {{"l", "/etc/passwd", E::Link}}},
      {"link far up", {{"a/b/l", "../../../escape.txt", E::Link}}},
      // Each link stays inside by name, but "d" is the folder itself, so
      // "d/.." is its parent.
      {"link through link", {{"d", ".", E::Link}, {"l", "d/../escape.txt", E::Link}}},
      {"link loop", {{"x", "y", E::Link}, {"y", "x", E::Link}}},
      // A file would be written through the link "a".
      {"file through link", {{"a", "/tmp", E::Link}, {"a/escape.txt", "x"}}},
      {"file through inside link", {{"a", "sub", E::Link}, {"sub/", "", E::Dir}, {"a/x.txt", "x"}}},
  };
  for (const Case& c : cases) {
    Dir d;
    {
      ZipWriter w(d.path / "a.zip");
      for (const auto& e : c.entries) w.add(e);
      w.close();
    }
    vz::Status st = extract(d);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().is(ZipError::Unsafe)) << c.what << ": " << st.error().message();
    // One step above "out" is d.path, where the relative cases would land.
    EXPECT_FALSE(fs::exists(d.path / "escape.txt")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/escape.txt")) << c.what;
  }
}

// libzip hands names out as C strings: "a\0b" would be written as "a".
TEST(ZipExtract, RefusesANameHoldingANulByte) {
  Dir d;
  {
    ZipWriter w(d.path / "a.zip");
    w.file("Payload/ok.txt", "fine");
    // The @ holds the place of the NUL byte, so the patch below changes no length or offset in the
    // archive.
    w.file("Payload/a@b", "hidden");
    w.close();
  }
  std::string bytes = read(d.path / "a.zip");
  int patched = 0;
  for (size_t at = bytes.find("a@b"); at != std::string::npos; at = bytes.find("a@b", at + 1), ++patched)
    bytes[at + 1] = '\0';
  ASSERT_EQ(patched, 2);  // the local header and the central directory
  std::ofstream(d.path / "a.zip", std::ios::binary | std::ios::trunc) << bytes;
  vz::Status st = extract(d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ZipError::Unsafe)) << st.error().message();
  EXPECT_FALSE(fs::exists(d.path / "out" / "Payload" / "a"));
}

// Past 65,535 entries the central directory is found through the 64-bit end
// record.
TEST(ZipExtract, ReadsAnArchiveOfManyEntries) {
  Dir d;
  const int count = 66000;
  {
    ZipWriter w(d.path / "a.zip", /*store=*/true);
    for (int i = 0; i < count; ++i) w.file("f/" + std::to_string(i), "");
    w.close();
  }
  vz::Status st = extract(d);
  ASSERT_TRUE(st) << st.error().message();
  // Entry 65999, the last one, lies beyond what a 16-bit count can reach.
  EXPECT_TRUE(fs::exists(d.path / "out" / "f" / std::to_string(count - 1)));
}

TEST(ZipExtract, CapsEntriesSizesAndTotal) {
  Dir d;
  {
    ZipWriter w(d.path / "a.zip");
    w.file("a", std::string(600, 'a'));
    w.file("b", std::string(600, 'b'));
    w.file("c", "c");
    w.close();
  }
  struct Case {
    vz::zip::ExtractLimits limits;
    const char* message;
  };
  // The sizes are 600, 600 and 1 bytes, 1201 in all. Each case sets one limit just below the real
  // figure and leaves the others at their defaults, so the message shows which check refused.
  Case cases[] = {
      {{.max_entries = 2}, "the archive has 3 entries, more than the limit of 2"},
      {{.max_entry_size = 599}, "entry \"a\" is 600 bytes, more than the limit of 599 bytes"},
      {{.max_total_size = 1200}, "the entries add up to more than the limit of 1200 bytes"},
  };
  for (const Case& c : cases) {
    fs::remove_all(d.path / "out");
    vz::Status st = extract(d, c.limits);
    ASSERT_FALSE(st) << c.message;
    EXPECT_TRUE(st.error().is(ZipError::Limit));
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(fs::is_empty(d.path / "out")) << "nothing is written before the limits pass";
  }
  fs::remove_all(d.path / "out");
  // Limits equal to the real figures pass.
  EXPECT_TRUE(extract(d, {.max_entries = 3, .max_entry_size = 600, .max_total_size = 1201}));
}

TEST(ZipExtract, DamagedAndForeignArchivesFail) {
  Dir d;
  {
    // Stored, not compressed, so that the run of q's can be found in the bytes of the archive.
    ZipWriter w(d.path / "a.zip", /*store=*/true);
    w.file("data.bin", std::string(1000, 'q'));
    w.close();
  }
  // Flip one byte of the stored content: its checksum no longer matches.
  std::string bytes = read(d.path / "a.zip");
  size_t at = bytes.find(std::string(100, 'q'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 50] = 'Q';
  std::ofstream(d.path / "a.zip", std::ios::binary | std::ios::trunc) << bytes;
  vz::Status st = extract(d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ZipError::Damaged)) << st.error().message();

  std::ofstream(d.path / "a.zip", std::ios::binary | std::ios::trunc) << "this is no archive";
  fs::remove_all(d.path / "out");
  st = extract(d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ZipError::Open));
}

// What counts is a whole component: ".." is refused wherever it stands, while "..a" is a plain
// name. One slash after a name is allowed, as folders have it; an empty component is not.
TEST(ZipExtract, EntryNames) {
  for (const char* good : {"a", "a/b", "a/b/", "Payload/My App.app/Info.plist", "..a", "a..", "a/.hidden"})
    EXPECT_TRUE(vz::zip::is_safe_entry_name(good)) << good;
  for (const char* bad : {"", "/", "/a", "..", "../a", "a/..", "a/../b", "./a", "a/./b", "a//b", "//"})
    EXPECT_FALSE(vz::zip::is_safe_entry_name(bad)) << bad;
}
