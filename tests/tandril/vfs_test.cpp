// The file-system layer: native behaviour for plain files and folders, and a
// table of symbolic-link cases in which nothing outside the work folder is
// read, written, listed or removed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <unistd.h>

#include "tandril/util/vfs.hpp"
#include "test_util.hpp"
#include "vz/fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tandril::util;

// A temporary folder of its own for each instance, removed with everything in it at the end of the
// scope.
struct Sandbox {
  fs::path root;
  Sandbox() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/vz-vfs-XXXXXX";
    root = mkdtemp(tmpl);
  }
  ~Sandbox() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  std::string read(const fs::path& rel) const {
    std::ifstream in(root / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The target is stored as given, so a relative one is resolved from the folder that holds the
  // link, not from root.
  void link(const fs::path& rel, const std::string& target) const { fs::create_symlink(target, root / rel); }
  // symlink_status looks at the entry itself, so a dangling link counts as existing. Following it
  // would report the link as missing.
  bool exists(const fs::path& rel) const { return fs::exists(fs::symlink_status(root / rel)); }
};

TEST(Vfs, PlainFilesAndFolders) {
  Sandbox s;
  s.write("a/file.txt", "hello");
  fs::create_directories(s.root / "empty");

  auto missing = vfs_read(s.root / "nope");
  ASSERT_FALSE(missing.ok());
  // The same failure is checked in three forms: the error kind, the errno value and the text.
  EXPECT_TRUE(missing.error().is(vz::FsError::NotFound));
  EXPECT_EQ(os_error(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  auto dir = vfs_file_info(s.root / "a");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->is_dir);
  EXPECT_FALSE(dir->is_file);
  auto file = vfs_file_info(s.root / "a/file.txt");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->is_file);
  EXPECT_EQ(file->len, 5u);

  auto empty = vfs_read_dir(s.root / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto not_dir = vfs_read_dir(s.root / "a/file.txt");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(os_error(not_dir.error()), ENOTDIR);
  auto listed = vfs_read_dir(s.root / "a");
  ASSERT_TRUE(listed.ok());
  // Entries come back as full paths joined to the folder that was asked for, not as bare names.
  EXPECT_EQ(*listed, std::vector<fs::path>{s.root / "a" / "file.txt"});

  EXPECT_EQ(*vfs_read(s.root / "a/file.txt"), "hello");

  // Write, create and truncate over an existing file starts empty; set_len
  // grows it with zero bytes.
  {
    auto f = vfs_open(s.root / "a/file.txt", OpenOptions{.write = true, .create = true, .truncate = true});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->metadata().value().len, 0u);
    ASSERT_TRUE(f->write_all("xy").ok());
    ASSERT_TRUE(f->set_len(4).ok());
    EXPECT_EQ(*f->stream_len(), 4u);
    // Writing two bytes left the position at 2; set_len moved the end to 4 without moving the
    // position.
    EXPECT_EQ(*f->stream_position(), 2u);
    ASSERT_TRUE(f->sync_all().ok());
    EXPECT_EQ(f->debug().rfind("NativeWrappedFile(", 0), 0u);
  }
  EXPECT_EQ(s.read("a/file.txt"), std::string("xy\0\0", 4));

  // Create-new refuses an existing file; options without write refuse to create.
  auto again = vfs_open(s.root / "a/file.txt", OpenOptions{.write = true, .create_new = true});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(os_error(again.error()), EEXIST);
  EXPECT_EQ(os_error(vfs_open(s.root / "a/new", OpenOptions{.read = true, .create = true}).error()), EINVAL);

  // Text reads keep the caller's text when the bytes are not UTF-8.
  s.write("bad.txt", "ok \xff\xfe");
  auto f = vfs_open(s.root / "bad.txt", OpenOptions{.read = true});
  ASSERT_TRUE(f.ok());
  std::string text = "before";
  EXPECT_FALSE(f->read_to_string(text).ok());
  EXPECT_EQ(text, "before");

  // Folders: made with their parents, an existing one is fine, removed whole.
  ASSERT_TRUE(vfs_create_dir_all(s.root / "x/y/z").ok());
  // The second call meets folders that already exist and must succeed as well.
  ASSERT_TRUE(vfs_create_dir_all(s.root / "x/y/z").ok());
  s.write("x/y/z/f", "1");
  ASSERT_TRUE(vfs_remove_dir_all(s.root / "x").ok());
  EXPECT_FALSE(s.exists("x"));
}

TEST(Vfs, PathFileNameAndTempDir) {
  // A trailing slash or "." is ignored, so "a/b/" and "a/b/." both give "b". Paths ending in ".."
  // and the root have no name and give an empty string. std::filesystem's filename() differs here:
  // it gives "" for "a/b/" and ".." for "..".
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/a/b/c.txt", "c.txt"}, {"a/b/", "b"}, {"a/b/.", "b"}, {"/", ""}, {"a/..", ""},
      {"..", ""},              {".", ""},     {"", ""},       {"Info.plist", "Info.plist"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_file_name(c.path), c.name) << c.path;

  {
    tandril_test::ScopedEnv env("TMPDIR", "/var/tmp/vz");
    EXPECT_EQ(vfs_temp_dir(), fs::path("/var/tmp/vz"));
  }
  {
    // A null value clears the variable for this scope, which brings out the /tmp fallback even
    // when the environment running the test sets TMPDIR.
    tandril_test::ScopedEnv env("TMPDIR", nullptr);
    EXPECT_EQ(vfs_temp_dir(), fs::path("/tmp"));
  }
}

// Every case starts from the same tree: a work folder with an app in it and,
// beside it, an outside folder that links in the app point at.
TEST(Vfs, LinksAreNeverFollowed) {
  // op runs on a fresh tree and returns its status, which is compared with expected_errno; after
  // then inspects the same tree, also when op was meant to fail.
  struct Case {
    const char* what;
    std::function<vz::Status(const Sandbox&)> op;
    int expected_errno;  // 0: succeeds
    std::function<void(const Sandbox&)> after;
  };
  auto app = [](const Sandbox& s, const char* rel) { return s.root / "work/app" / rel; };
  // The missing file is checked too, because creating through the dangling link would make it
  // appear in the outside folder.
  auto outside_untouched = [](const Sandbox& s) {
    EXPECT_EQ(s.read("outside/secret.txt"), "secret");
    EXPECT_TRUE(s.exists("outside/dir/inner.txt"));
    EXPECT_FALSE(s.exists("outside/missing"));
  };
  // Drops the value of a result and keeps success or error, so that calls with different return
  // types fit the one op signature.
  auto status = [](auto r) -> vz::Status {
    if (r.ok()) return vz::ok();
    return std::move(r).error();
  };
  const Case cases[] = {
      {"metadata of a link to a file is the link's",
       [&](const Sandbox& s) -> vz::Status {
         // VZ_TRY hands a failure back from the lambda. The checks are EXPECT and not ASSERT,
         // because ASSERT needs a function that returns void.
         VZ_TRY(VfsMetadata m, vfs_metadata(app(s, "link_file")));
         EXPECT_TRUE(m.is_symlink);
         EXPECT_FALSE(m.is_file);
         return vz::ok();
       },
       0, outside_untouched},
      {"metadata of a link to a folder is the link's",
       [&](const Sandbox& s) -> vz::Status {
         VZ_TRY(FileInfo i, vfs_file_info(app(s, "link_dir")));
         EXPECT_FALSE(i.is_dir);
         EXPECT_FALSE(i.is_file);
         return vz::ok();
       },
       0, outside_untouched},
      {"reading through a link", [&](const Sandbox& s) { return status(vfs_read(app(s, "link_file"))); }, ELOOP,
       outside_untouched},
      {"reading a link loop", [&](const Sandbox& s) { return status(vfs_read(app(s, "loop"))); }, ELOOP,
       outside_untouched},
      {"overwriting through a link",
       [&](const Sandbox& s) {
         // Truncation is the risk here: had the link been followed, secret.txt would be empty by
         // the time outside_untouched reads it.
         return status(vfs_open(app(s, "link_file"), OpenOptions{.write = true, .create = true, .truncate = true}));
       },
       ELOOP, outside_untouched},
      {"appending through a link",
       [&](const Sandbox& s) { return status(vfs_open(app(s, "link_file"), OpenOptions{.append = true})); }, ELOOP,
       outside_untouched},
      {"creating through a dangling link",
       [&](const Sandbox& s) {
         return status(vfs_open(app(s, "dangling"), OpenOptions{.write = true, .create = true}));
       },
       ELOOP, outside_untouched},
      {"creating anew over a dangling link",
       [&](const Sandbox& s) {
         // With create_new the link itself already occupies the name, hence EEXIST; plain create
         // above reports ELOOP for the same link.
         return status(vfs_open(app(s, "dangling"), OpenOptions{.write = true, .create_new = true}));
       },
       EEXIST, outside_untouched},
      {"listing the app leaves links out",
       [&](const Sandbox& s) -> vz::Status {
         VZ_TRY(auto entries, vfs_read_dir(s.root / "work/app"));
         std::set<fs::path> got(entries.begin(), entries.end());
         // The folder holds six entries, and the four links among them are left out without an
         // error.
         EXPECT_EQ(got, (std::set<fs::path>{app(s, "real.txt"), app(s, "sub")}));
         return vz::ok();
       },
       0, outside_untouched},
      {"listing through a link to a folder",
       [&](const Sandbox& s) { return status(vfs_read_dir(app(s, "link_dir"))); }, ENOTDIR, outside_untouched},
      {"making a folder where a link stands",
       [&](const Sandbox& s) { return vfs_create_dir_all(app(s, "link_dir")); }, ELOOP, outside_untouched},
      {"removing a link to a folder removes the link only",
       [&](const Sandbox& s) { return vfs_remove_dir_all(app(s, "link_dir")); }, 0,
       [&](const Sandbox& s) {
         // Both halves matter: the target folder keeps its contents while the link itself is gone.
         outside_untouched(s);
         EXPECT_FALSE(s.exists("work/app/link_dir"));
       }},
      {"removing the app removes its links, not their targets",
       [&](const Sandbox& s) { return vfs_remove_dir_all(s.root / "work/app"); }, 0,
       [&](const Sandbox& s) {
         outside_untouched(s);
         EXPECT_FALSE(s.exists("work/app"));
       }},
      {"a walk neither records nor enters links, a link back to its own folder included",
       [&](const Sandbox& s) -> vz::Status {
         // Walks the tree with a stack of folders still to list. sub/back leads up to the app
         // folder again, so a walk that entered links would keep coming round to the same files.
         std::vector<fs::path> files;
         std::vector<fs::path> todo{s.root / "work/app"};
         while (!todo.empty()) {
           fs::path dir = todo.back();
           todo.pop_back();
           VZ_TRY(auto entries, vfs_read_dir(dir));
           for (const fs::path& e : entries) {
             VZ_TRY(VfsMetadata m, vfs_metadata(e));
             if (m.is_dir) todo.push_back(e);
             if (m.is_file) files.push_back(e);
           }
         }
         std::set<fs::path> got(files.begin(), files.end());
         EXPECT_EQ(got, (std::set<fs::path>{app(s, "real.txt"), app(s, "sub/inner.txt")}));
         return vz::ok();
       },
       0, outside_untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, since some of them remove parts of it.
    Sandbox s;
    s.write("outside/secret.txt", "secret");
    s.write("outside/dir/inner.txt", "outside");
    s.write("work/app/real.txt", "real");
    s.write("work/app/sub/inner.txt", "inner");
    // Resolved from work/app, the two steps up reach the sandbox root, so the link points at
    // outside/secret.txt.
    s.link("work/app/link_file", "../../outside/secret.txt");
    s.link("work/app/link_dir", "../../outside/dir");
    s.link("work/app/dangling", "../../outside/missing");
    // Points at itself, so resolving it can never reach a file.
    s.link("work/app/loop", "loop");
    // Resolved from work/app/sub, ".." is work/app, the folder the walk starts in.
    s.link("work/app/sub/back", "..");
    vz::Status r = c.op(s);
    if (c.expected_errno == 0) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      // Stops the whole test here, because the next line reads an error that a successful status
      // does not have.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(os_error(r.error()), c.expected_errno) << r.error().message();
    }
    c.after(s);
  }
}

}  // namespace
