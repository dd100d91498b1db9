/*
 * Checks how an app bundle is read from a folder or a zip package, how its Info.plist is changed
 * and written back, and how each of these fails. The tests build small trees on disk from
 * generated plists, hand them to Bundle::load or Application::load, and compare the resulting
 * model, the error chain and what is left on disk. The BundleModel tests work on a folder or on a
 * Bundle in memory. The ApplicationOpen tests also move TMPDIR, because packages are unpacked
 * below it, and they look into that folder afterwards to see what a load left there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

#include "fixtures.hpp"
#include "support/zip_writer.hpp"
#include "tandril/error.hpp"
#include "tandril/sideload/bundle.hpp"
#include "tandril/sideload/bundle_sign.hpp"

using namespace tandril::sideload;
using sealtide_test::read_bytes;
using sealtide_test::TempDir;
using sealtide_test::write_bytes;

namespace {

std::string info(const std::string& id, const std::string& name = "App") {
  vz::PlistDict d;
  d.set("CFBundleIdentifier", id);
  d.set("CFBundleName", name);
  d.set("CFBundleExecutable", name);
  return vz::plist_to_xml(vz::Plist(std::move(d))).value();
}

// Points TMPDIR at a folder of the test's own, so that unpack folders of
// tests running side by side never meet.
struct TmpDirEnv {
  // Declared before dir, whose initializer reads it. The destructor body runs before the members
  // are destroyed, so TMPDIR stops naming this folder before base goes away.
  TempDir base;
  fs::path dir = base / "tmp";
  TmpDirEnv() {
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirEnv() { ::unsetenv("TMPDIR"); }
};

std::string report(const vz::Error& e) { return tandril::report_text(e); }

// The bundle of an app folder in `d` with the Info.plist of "com.example.app".
vz::Result<Bundle> app_bundle(const TempDir& d) {
  write_bytes(d / "App.app" / "Info.plist", info("com.example.app"));
  return Bundle::load(d / "App.app");
}

}  // namespace

// Extensions are expected parent first and then nested, with PlugIns before Extensions, Watch and
// AppClips. Broken.appex and NoInfo.appex have no usable Info.plist: they are left out, and the
// load of the outer app still succeeds.
TEST(BundleModel, LoadsTheTreeWithEveryKindOfExtension) {
  TempDir d;
  fs::path app = d / "App.app";
  write_bytes(app / "Info.plist", info("com.example.app"));
  write_bytes(app / "PlugIns/Share.appex/Info.plist", info("com.example.app.share", "Share"));
  write_bytes(app / "PlugIns/Share.appex/PlugIns/Inner.appex/Info.plist", info("com.example.app.share.inner"));
  write_bytes(app / "PlugIns/Broken.appex/Info.plist", "not a property list");
  write_bytes(app / "PlugIns/NoInfo.appex/readme", "x");
  write_bytes(app / "Extensions/Kit.appex/Info.plist", info("com.example.app.kit"));
  write_bytes(app / "Watch/W.app/Info.plist", info("com.example.app.watchkitapp"));
  write_bytes(app / "AppClips/Clip.app/Info.plist", info("com.example.app.Clip"));
  write_bytes(app / "Frameworks/F.framework/Info.plist", info("com.vendor.f"));
  write_bytes(app / "Frameworks/F.framework/libbar.dylib", "lib");
  // A file named only ".dylib" has an empty extension() in std::filesystem, so this entry holds
  // the match to the end of the name. The x.DYLIB entry holds it to lower case.
  write_bytes(app / "Frameworks/.dylib", "named only .dylib");
  write_bytes(app / "x.DYLIB", "not counted");
  write_bytes(app / "a.dylib", "counted");

  // As a path, "App.app/" differs from "App.app" by an empty last element. Both spellings must
  // therefore end up as the same stored path, without the slash.
  for (std::string path : {app.string(), app.string() + "/"}) {
    auto b = Bundle::load(path);
    ASSERT_TRUE(b) << report(b.error());
    EXPECT_EQ(b->path, app);
    EXPECT_EQ(b->bundle_identifier(), "com.example.app");
    std::vector<std::string> ids;
    for (const Bundle* e : b->all_app_extensions()) ids.push_back(*e->bundle_identifier());
    EXPECT_EQ(ids, (std::vector<std::string>{"com.example.app.share", "com.example.app.share.inner",
                                             "com.example.app.kit", "com.example.app.watchkitapp",
                                             "com.example.app.Clip"}));
    // Only direct children count here: Share, Kit, W and Clip. Inner belongs to Share, which is
    // why all_app_extensions gives five identifiers and this list four.
    ASSERT_EQ(b->app_extensions.size(), 4u);
    ASSERT_EQ(b->frameworks.size(), 1u);
    // Sorted because directory iteration has no fixed order. The library inside F.framework is
    // listed on the app itself, with a path relative to the app folder.
    std::vector<std::string> libs = b->libraries;
    std::sort(libs.begin(), libs.end());
    EXPECT_EQ(libs, (std::vector<std::string>{"Frameworks/.dylib", "Frameworks/F.framework/libbar.dylib", "a.dylib"}));
  }
}

TEST(BundleModel, NeverFollowsALinkIntoAFolder) {
  TempDir d;
  fs::path app = d / "App.app";
  write_bytes(app / "Info.plist", info("com.example.app"));
  write_bytes(app / "Assets/lib.dylib", "lib");
  write_bytes(d / "elsewhere/other.dylib", "lib");
  write_bytes(d / "Outside.appex/Info.plist", info("com.example.app.outside"));
  write_bytes(d / "real.dylib", "lib");
  // Links back into the bundle's own folders would recurse until the stack
  // ends; links out would pull foreign bundles in.
  fs::create_directory_symlink("..", app / "Assets/up");
  fs::create_directory_symlink(".", app / "Assets/self");
  // The target is resolved from App.app, so PlugIns would stand for the temporary folder, which
  // holds Outside.appex. Following the link would add a valid extension from outside the bundle.
  fs::create_directory_symlink("..", app / "PlugIns");
  fs::create_directories(app / "Extensions");
  fs::create_directory_symlink("../..", app / "Extensions/Loop.appex");
  // The target has a readable Info.plist, so nothing but its being a link can keep it out of
  // app_extensions.
  fs::create_directory_symlink(d / "Outside.appex", app / "Extensions/Out.appex");
  fs::create_directory_symlink(d / "elsewhere", app / "linked");
  fs::create_symlink(d / "real.dylib", app / "file-link.dylib");

  auto b = Bundle::load(app);
  ASSERT_TRUE(b) << report(b.error());
  EXPECT_TRUE(b->app_extensions.empty());
  std::vector<std::string> libs = b->libraries;
  std::sort(libs.begin(), libs.end());
  EXPECT_EQ(libs, (std::vector<std::string>{"Assets/lib.dylib"})) << "links, to files too, are never followed";
}

TEST(BundleModel, InfoPlistAccessorsAndIdentifierChange) {
  vz::PlistDict d;
  // A number where a string belongs: bundle_name() must answer nullopt, not convert it.
  d.set("CFBundleName", 5);
  d.set("CFBundleIdentifier", "com.example.app");
  d.set("BGTaskSchedulerPermittedIdentifiers",
        vz::PlistArray{"com.example.app.refresh", "other.task", 7, "com.example.app.x.com.example.app"});
  Bundle b;
  b.info = d;
  EXPECT_EQ(b.bundle_name(), std::nullopt);
  // The old identifier is replaced wherever it occurs inside the task strings, twice in the last
  // one, while other strings and the number 7 stay as they are. The new identifier contains the
  // old one, so replaced text must not be searched again: "com.example.app.refresh" gains
  // ABCDE12345 exactly once.
  b.set_bundle_identifier("com.example.app.ABCDE12345");
  EXPECT_EQ(b.bundle_identifier(), "com.example.app.ABCDE12345");
  EXPECT_EQ(b.info.items[1].first, "CFBundleIdentifier") << "an existing key keeps its place";
  const vz::PlistArray& tasks = *b.info.find("BGTaskSchedulerPermittedIdentifiers")->as_array();
  EXPECT_EQ(tasks[0], vz::Plist("com.example.app.ABCDE12345.refresh"));
  EXPECT_EQ(tasks[1], vz::Plist("other.task"));
  EXPECT_EQ(tasks[2], vz::Plist(7));
  EXPECT_EQ(tasks[3], vz::Plist("com.example.app.ABCDE12345.x.com.example.app.ABCDE12345"));

  // With no identifier to start from, the key is appended after CFBundleName. The size of 2 also
  // shows that no task list is created.
  Bundle plain;
  plain.info.set("CFBundleName", "Plain");
  plain.set_bundle_identifier("a.b");
  EXPECT_EQ(plain.info.size(), 2u);
  EXPECT_EQ(plain.info.items[1].first, "CFBundleIdentifier");
}

TEST(BundleModel, WriteInfoIsBinaryAndNeverWritesThroughALink) {
  TempDir d;
  fs::path app = d / "App.app";
  auto b = app_bundle(d);
  ASSERT_TRUE(b);
  // Changes only the plist in memory; the file keeps the old identifier until write_info runs.
  b->set_bundle_identifier("com.example.app.TEAM");
  ASSERT_TRUE(b->write_info());
  std::string bytes = read_bytes(app / "Info.plist");
  EXPECT_EQ(bytes.substr(0, 8), "bplist00");
  EXPECT_EQ(*vz::parse_plist(bytes)->get("CFBundleIdentifier")->as_string(), "com.example.app.TEAM");

  write_bytes(d / "victim.plist", "precious");
  // The real file has to go first, since create_symlink fails on a path that exists.
  fs::remove(app / "Info.plist");
  fs::create_symlink(d / "victim.plist", app / "Info.plist");
  vz::Status st = b->write_info();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(tandril::SideloadError::InvalidBundle));
  EXPECT_NE(report(st.error()).find("Failed to write Info.plist"), std::string::npos);
  EXPECT_EQ(read_bytes(d / "victim.plist"), "precious");
}

// What write_info writes stays within the 8 MiB an Info.plist may take:
// one that would be larger (a text the binary form writes in UTF-16) is not
// written, and the file stays as it was.
TEST(BundleModel, WriteInfoStaysWithinItsBound) {
  TempDir d;
  fs::path app = d / "App.app";
  auto b = app_bundle(d);
  ASSERT_TRUE(b);
  // The accented letter is two bytes of UTF-8 but one UTF-16 unit, and it forces the whole text
  // into UTF-16. With the bound at 8,388,608 bytes, 4,194,304 letters plus this one take 8,388,610
  // bytes, two too many before anything else is counted. As UTF-8 the same text would take about
  // half of that.
  const std::string text = std::string(kMaxInfoPlistSize / 2, 'a') + "\xC3\xA9";
  b->info.set("Note", text);
  auto bytes = b->info_bytes();
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().is(tandril::SideloadError::InvalidBundle));
  EXPECT_TRUE(bytes.error().find_kind<vz::PlistError>().has_value());
  vz::Status st = b->write_info();
  ASSERT_FALSE(st);
  // This message differs from the one for a link in the file's place: here encoding fails, so the
  // file on disk must still hold its first XML bytes.
  EXPECT_NE(report(st.error()).find("Failed to create Info.plist writer"), std::string::npos);
  EXPECT_EQ(read_bytes(app / "Info.plist"), info("com.example.app"));
  // A text a hundred characters shorter fits: written.
  b->info.set("Note", std::string(kMaxInfoPlistSize / 2 - 100, 'a') + "\xC3\xA9");
  // The text now takes 4,194,205 units, or 8,388,410 bytes, which leaves 198 bytes for the keys,
  // the other values and the format's own tables. A longer identifier or name in the test plist
  // could use that up.
  ASSERT_TRUE(b->write_info());
  EXPECT_EQ(*vz::parse_plist(read_bytes(app / "Info.plist"))->get("Note")->as_string(),
            std::string(kMaxInfoPlistSize / 2 - 100, 'a') + "\xC3\xA9");
}

TEST(BundleModel, BadBundles) {
  TempDir d;
  // Well-formed as a property list, but its root is an array. It must be refused with the same
  // text as plain garbage, because a bundle needs a dictionary.
  write_bytes(d / "Array.app/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  write_bytes(d / "Garbage.app/Info.plist", "garbage");
  fs::create_directories(d / "Empty.app");
  struct Case {
    const char* dir;
    std::string text;
  };
  Case cases[] = {{"Array.app", "Failed to parse Info.plist"},
                  {"Garbage.app", "Failed to parse Info.plist"},
                  {"Empty.app", "No Info.plist here: " + (d / "Empty.app/Info.plist").string()}};
  for (const Case& c : cases) {
    auto b = Bundle::load(d / c.dir);
    ASSERT_FALSE(b) << c.dir;
    EXPECT_TRUE(b.error().is(tandril::SideloadError::InvalidBundle)) << c.dir;
    EXPECT_EQ(tandril::detail_of(b.error())->text, c.text);
  }
}

TEST(ApplicationOpen, FolderIsLoadedInPlaceAndMissingPathFails) {
  TempDir d;  // made before TMPDIR moves
  TmpDirEnv env;
  write_bytes(d / "App.app/Info.plist", info("com.example.app"));
  auto app = Application::load(d / "App.app");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle.path, d / "App.app");
  // An empty unpack_dir marks a bundle used where it lies, and the empty TMPDIR folder confirms
  // that nothing was copied there.
  EXPECT_FALSE(app->unpack_dir);
  EXPECT_TRUE(fs::is_empty(env.dir));

  auto missing = Application::load(d / "nothing.ipa");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Application path does not exist");
}

TEST(ApplicationOpen, PackageIsUnpackedIntoAFreshPrivateFolder) {
  TempDir d;  // made before TMPDIR moves
  TmpDirEnv env;
  fs::path ipa = d / "download-7.ipa";
  {
    vz_test::ZipWriter w(ipa);
    w.file("Payload/App.app/Info.plist", info("com.example.app"));
    w.file("Payload/App.app/PlugIns/W.appex/Info.plist", info("com.example.app.w"));
    w.file("Payload/readme.txt", "r");
    w.close();
  }
  // The unpack folder takes its name from the package's full file name plus "_extracted". It is
  // filled beforehand so that the load has to clear old content instead of unpacking over it.
  fs::path unpack = env.dir / "download-7.ipa_extracted";
  write_bytes(unpack / "leftover.txt", "old run");
  // Loading the same package again must succeed and give the same paths.
  for (int run = 0; run < 2; ++run) {
    auto app = Application::load(ipa);
    ASSERT_TRUE(app) << report(app.error());
    EXPECT_EQ(app->unpack_dir, unpack);
    EXPECT_EQ(app->bundle.path, unpack / "Payload/App.app");
    EXPECT_EQ(app->bundle.app_extensions.size(), 1u);
    EXPECT_FALSE(fs::exists(unpack / "leftover.txt"));
    struct stat st {};
    ASSERT_EQ(::stat(unpack.c_str(), &st), 0);
    // The mask keeps just the permission bits; 0700 leaves the folder open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(ApplicationOpen, PackagesWithoutOneAppFail) {
  TempDir d;  // made before TMPDIR moves
  TmpDirEnv env;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Left empty for the case whose text depends on directory order and is put together in the
    // loop.
    std::string text;  // the report's own text
  };
  Case cases[] = {
      {"two.ipa", {{"Payload/A.app/Info.plist", info("a.a")}, {"Payload/B.app/Info.plist", info("b.b")}},
       "Multiple .app directories found in Payload"},
      {"file.ipa", {{"Payload/A.app", "a file"}}, "No .app directory found in Payload"},
      {"nopayload.ipa", {{"Other/x", "x"}, {"top.txt", "t"}}, ""},
  };
  for (const Case& c : cases) {
    fs::path ipa = d / c.name;
    {
      vz_test::ZipWriter w(ipa);
      for (auto& [n, content] : c.files) w.file(n, content);
      w.close();
    }
    auto app = Application::load(ipa);
    ASSERT_FALSE(app) << c.name;
    EXPECT_TRUE(app.error().is(tandril::SideloadError::InvalidBundle)) << c.name;
    std::string text = tandril::detail_of(app.error())->text;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    } else {
      fs::path unpack = env.dir / "nopayload.ipa_extracted";
      std::string a = (unpack / "Other").string() + "\n", b = (unpack / "top.txt").string() + "\n";
      std::string prefix = "No Payload directory found in the application archive, instead: ";
      // The two entries may be listed in either order, so both are accepted, each path ending in a
      // newline.
      EXPECT_TRUE(text == prefix + a + b || text == prefix + b + a) << text;
    }
  }
  EXPECT_TRUE(fs::is_empty(env.dir)) << "a failed unpacking keeps nothing";
}

TEST(ApplicationOpen, UnsafeOrForeignPackagesFailAndLeaveNothing) {
  TempDir d;  // made before TMPDIR moves
  TmpDirEnv env;
  fs::path ipa = d / "evil.ipa";
  {
    vz_test::ZipWriter w(ipa);
    w.file("Payload/App.app/Info.plist", info("com.example.app"));
    // Seen from Payload/App.app, two steps up reach the unpack folder, the third reaches TMPDIR
    // and the fourth its parent, so the target lies outside the unpacked tree.
    w.link("Payload/App.app/escape", "../../../../outside");
    w.close();
  }
  auto app = Application::load(ipa);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "Failed to extract application archive");
  // The outer message names the stage that failed, and the reason sits one level down as the
  // cause.
  EXPECT_TRUE(app.error().cause()->is(vz::zip::ZipError::Unsafe));

  write_bytes(d / "plain.ipa", "not a zip");
  // This one fails earlier, while the archive is being opened, hence the other message. The check
  // that follows covers what both failed loads left behind.
  app = Application::load(d / "plain.ipa");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "Failed to open application archive");
  EXPECT_TRUE(fs::is_empty(env.dir));
}
