#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <tbb/global_control.h>

#include "fixtures.hpp"
#include "sealtide/cms.hpp"
#include "sealtide/fileio.hpp"
#include "tandril/sideload/bundle.hpp"
#include "tandril/sideload/bundle_sign.hpp"
#include "verifier.hpp"
#include "vz/utf8.hpp"

using namespace tandril::sideload;
using namespace sealtide_test;
using sealtide::error::CodeSignError;

namespace {

std::string info_plist(const std::string& id, const std::string& exe) {
  vz::PlistDict d;
  d.set("CFBundleIdentifier", id);
  d.set("CFBundleExecutable", exe);
  d.set("CFBundleName", exe);
  return vz::plist_to_xml(vz::Plist(std::move(d))).value();
}

// A small app: executable, a loose library, a framework with its own
// library, a folder under Frameworks that is no bundle, an extension,
// localized resources, old encryption info and a link to one of its files.
fs::path make_app(const fs::path& parent) {
  fs::path app = parent / "Fixture.app";
  write_bytes(app / "Info.plist", info_plist("com.example.fixture", "Fixture"));
  write_bytes(app / "Fixture", macho_fixture(MachoKind::FatExe));
  write_bytes(app / "PkgInfo", "APPL????");
  write_bytes(app / ".DS_Store", "ds");
  write_bytes(app / "empty.txt", "");
  write_bytes(app / "Assets/.DS_Store", "ds2");
  write_bytes(app / "Assets/image.png", std::string(5000, 'p'));
  write_bytes(app / "Assets/big.bin", std::string(1536 * 1024, 'b'));
  write_bytes(app / "en.lproj/Localizable.strings", "\"a\" = \"b\";");
  write_bytes(app / "en.lproj/locversion.plist", "lv");
  write_bytes(app / "Base.lproj/Main.storyboardc/Info.plist", "sb");
  write_bytes(app / "SC_Info/Fixture.sinf", "sinf");
  write_bytes(app / "Frameworks/libhelper.dylib", macho_fixture(MachoKind::Dylib64));
  write_bytes(app / "Frameworks/Kit.framework/Info.plist", info_plist("com.example.kit", "Kit"));
  write_bytes(app / "Frameworks/Kit.framework/Kit", macho_fixture(MachoKind::FatDylib));
  write_bytes(app / "Frameworks/Kit.framework/Resources/r.txt", "kit resource");
  write_bytes(app / "Frameworks/Kit.framework/libinner.dylib", macho_fixture(MachoKind::Dylib32));
  write_bytes(app / "Frameworks/Loose.framework/libloose.dylib", macho_fixture(MachoKind::Dylib64));
  write_bytes(app / "Frameworks/Loose.framework/Loose", macho_fixture(MachoKind::Dylib64));
  write_bytes(app / "Frameworks/Loose.framework/notes.txt", "loose");
  write_bytes(app / "PlugIns/Widget.appex/Info.plist", info_plist("com.example.fixture.widget", "Widget"));
  write_bytes(app / "PlugIns/Widget.appex/Widget", macho_fixture(MachoKind::Exe64Signed));
  write_bytes(app / "PlugIns/Widget.appex/en.lproj/InfoPlist.strings", "w");
  write_bytes(app / "PlugIns/Widget.appex/embedded.mobileprovision", "old profile");
  fs::create_symlink("empty.txt", app / "alias.txt");
  return app;
}

const sealtide::signature::CmsSigner& signer() {
  static const sealtide::signature::CmsSigner s =
      sealtide::signature::CmsSigner::create(test_ca().leaf_key_pem, test_ca().leaf_pem,
                                             {test_ca().intermediate_pem, test_ca().root_pem},
                                             sealtide::signature::SigningTime{1767225600, 0})
          .value();
  return s;
}

vz::PlistDict entitlements(const std::string& app_id) {
  vz::PlistDict d;
  d.set("application-identifier", "TEAM123456." + app_id);
  d.set("com.apple.developer.team-identifier", "TEAM123456");
  d.set("get-task-allow", true);
  return d;
}

SigningContext context() {
  SigningContext c;
  c.team_id = "TEAM123456";
  c.entitlements = entitlements("com.example.fixture");
  c.bundle_entitlements["com.example.fixture.widget"] = entitlements("com.example.fixture.widget");
  c.cms_signer = signer().as_fn();
  // Made once: the profile's own CMS carries the time it was made.
  static const std::string profile = make_profile(profile_xml("TEAM123456", "\t\t<key>get-task-allow</key>\n\t\t<true/>\n"));
  c.profile = profile;
  return c;
}

vz::Status sign_app(const fs::path& app, const SigningContext& c) {
  VZ_TRY(BundleInfo info, load_info_plist(app));
  auto r = sign_bundle(info, c, true);
  if (!r) return std::move(r).error();
  return vz::ok();
}

ExpectedSignature expect(const std::string& id, const vz::PlistDict& ent, std::optional<fs::path> bundle) {
  ExpectedSignature e;
  e.identifier = id;
  e.team_id = "TEAM123456";
  e.entitlements = ent;
  if (bundle) {
    e.info_plist = read_bytes(*bundle / "Info.plist");
    e.code_resources = read_bytes(*bundle / "_CodeSignature/CodeResources");
  }
  e.trust_root_pem = test_ca().root_pem;
  return e;
}

void expect_verified(const fs::path& file, const ExpectedSignature& e) {
  auto report = verify_signed_macho(read_bytes(file), e);
  EXPECT_TRUE(report.ok()) << file << "\n" << report.text();
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_bytes(it->path());
  }
  return out;
}

const vz::PlistDict& dict_of(const vz::Plist& p, const char* key) { return *p.get(key)->as_dict(); }

}  // namespace

TEST(BundleSignTest, SignsTheFixtureAppAndEveryPartVerifies) {
  TempDir dir;
  fs::path app = make_app(dir.path());
  SigningContext c = context();
  c.bundle_profiles["com.example.fixture.widget"] = "widget profile";
  ASSERT_TRUE(sign_app(app, c));

  fs::path widget = app / "PlugIns/Widget.appex", kit = app / "Frameworks/Kit.framework";
  expect_verified(app / "Fixture", expect("com.example.fixture", c.entitlements, app));
  expect_verified(widget / "Widget",
                  expect("com.example.fixture.widget", c.bundle_entitlements.begin()->second, widget));
  expect_verified(kit / "Kit", expect("com.example.kit", {}, kit));
  expect_verified(app / "Frameworks/libhelper.dylib", expect("libhelper.dylib", {}, std::nullopt));
  expect_verified(kit / "libinner.dylib", expect("libinner.dylib", {}, std::nullopt));
  expect_verified(app / "Frameworks/Loose.framework/libloose.dylib", expect("libloose.dylib", {}, std::nullopt));
  EXPECT_EQ(read_bytes(app / "Frameworks/Loose.framework/Loose"), macho_fixture(MachoKind::Dylib64));

  for (auto& [bundle, exe] : std::vector<std::pair<fs::path, std::string>>{{app, "Fixture"}, {widget, "Widget"}, {kit, "Kit"}}) {
    auto problems = verify_code_resources(bundle, exe);
    EXPECT_TRUE(problems.empty()) << bundle << ": " << testing::PrintToString(problems);
    EXPECT_EQ(read_bytes(bundle / "Info.plist").substr(0, 8), "bplist00");
  }
  EXPECT_FALSE(fs::exists(app / "SC_Info"));
  EXPECT_EQ(read_bytes(app / "embedded.mobileprovision"), *c.profile);
  EXPECT_EQ(read_bytes(widget / "embedded.mobileprovision"), "widget profile");
  EXPECT_FALSE(fs::exists(kit / "embedded.mobileprovision"));

  auto cr = vz::parse_plist(read_bytes(app / "_CodeSignature/CodeResources"));
  ASSERT_TRUE(cr);
  const auto& files = dict_of(*cr, "files");
  const auto& files2 = dict_of(*cr, "files2");
  EXPECT_TRUE(files.find("en.lproj/Localizable.strings")->get("optional"));
  EXPECT_TRUE(files2.find("en.lproj/Localizable.strings")->get("optional"));
  EXPECT_FALSE(files.contains("en.lproj/locversion.plist"));
  for (const char* top : {"Info.plist", "PkgInfo", ".DS_Store", "Assets/.DS_Store"}) {
    EXPECT_TRUE(files.contains(top)) << top;
    EXPECT_FALSE(files2.contains(top)) << top;
  }
  for (const char* nested : {"PlugIns/Widget.appex/Info.plist", "PlugIns/Widget.appex/Widget",
                             "PlugIns/Widget.appex/_CodeSignature/CodeResources", "Frameworks/Kit.framework/Kit",
                             "Frameworks/Kit.framework/Resources/r.txt", "Frameworks/libhelper.dylib"})
    EXPECT_TRUE(files2.contains(nested)) << nested;
  // The link reaches the phone as a file with its target's content.
  EXPECT_FALSE(fs::is_symlink(app / "alias.txt"));
  EXPECT_EQ(*files2.find("alias.txt")->get("hash2")->as_data(),
            sealtide::signature::digest(sealtide::signature::HashKind::Sha256, ""));
  for (const char* absent : {"Fixture", "Frameworks/Loose.framework/notes.txt",
                             "Frameworks/Loose.framework/libloose.dylib", "SC_Info/Fixture.sinf"})
    EXPECT_FALSE(files.contains(absent)) << absent;
  EXPECT_EQ(*files2.find("empty.txt")->get("hash2")->as_data(),
            sealtide::signature::digest(sealtide::signature::HashKind::Sha256, ""));
  EXPECT_EQ(*cr->get("rules2")->get("^Info\\.plist$")->get("weight")->as_real(), 20.0);

  std::string listing;
  EXPECT_EQ(run_command("llvm-otool-14 -l " + (app / "Fixture").string(), &listing), 0);
  EXPECT_NE(listing.find("LC_CODE_SIGNATURE"), std::string::npos);
}

TEST(BundleSignTest, NestedBundleWithoutProfileKeepsItsOldOne) {
  TempDir dir;
  fs::path app = make_app(dir.path());
  ASSERT_TRUE(sign_app(app, context()));
  EXPECT_EQ(read_bytes(app / "PlugIns/Widget.appex/embedded.mobileprovision"), "old profile");
  auto cr = vz::parse_plist(read_bytes(app / "PlugIns/Widget.appex/_CodeSignature/CodeResources"));
  EXPECT_TRUE(dict_of(*cr, "files2").contains("embedded.mobileprovision"));
  // Nested bundles get empty entitlements unless the context names them.
  expect_verified(app / "Frameworks/Kit.framework/Kit", expect("com.example.kit", {}, app / "Frameworks/Kit.framework"));
}

TEST(BundleSignTest, SameBytesOnEveryRunAndThreadCount) {
  std::map<std::string, std::string> first;
  for (int threads : {1, 3, 8}) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    TempDir dir;
    fs::path app = make_app(dir.path());
    ASSERT_TRUE(sign_app(app, context()));
    auto t = tree(app);
    if (first.empty()) first = t;
    std::string differing;
    for (auto& [k, v] : t)
      if (!first.count(k) || first[k] != v) differing += k + " ";
    EXPECT_TRUE(t == first) << "differs with " << threads << " threads: " << differing;
  }
}

TEST(BundleSignTest, LargeMainExecutableSignedBesideTheDigestsGivesTheSameBytes) {
  // Over 4 MB, the main executable's pages are hashed and its new file is
  // written while the resources are hashed; its signature comes last.
  TempDir work;
  const std::string big = read_bytes(big_macho_executable(5 << 20, work / "build"));
  std::map<std::string, std::string> first;
  for (int threads : {1, 8}) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    TempDir dir;
    fs::path app = make_app(dir.path());
    write_bytes(app / "Fixture", big);
    SigningContext c = context();
    ASSERT_TRUE(sign_app(app, c));
    expect_verified(app / "Fixture", expect("com.example.fixture", c.entitlements, app));
    EXPECT_TRUE(verify_code_resources(app, "Fixture").empty());
    auto t = tree(app);
    if (first.empty()) first = t;
    EXPECT_TRUE(t == first) << threads << " threads";
  }
}

TEST(BundleSignTest, BadBundlesGiveTheirErrors) {
  struct Case {
    const char* name;
    std::string info;  // empty: no Info.plist
    CodeSignError kind;
    std::string message;  // suffix of the message
  };
  vz::PlistDict number_exe;
  number_exe.set("CFBundleIdentifier", "com.x");
  number_exe.set("CFBundleExecutable", 5);
  Case cases[] = {
      {"array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", CodeSignError::MachO,
       "/Info.plist: Info.plist is not a dictionary"},
      {"number", vz::plist_to_xml(vz::Plist(number_exe)).value(), CodeSignError::MissingInfoString,
       "Info.plist is missing string key CFBundleExecutable"},
      {"missing", "", CodeSignError::MissingInfoPlist, "/Info.plist"},
      {"garbage", "not a plist at all", CodeSignError::Plist, ""},
      {"larger than an Info.plist may be", info_plist("com.x", "X") + std::string(kMaxInfoPlistSize, ' '),
       CodeSignError::Plist, ""},
  };
  for (auto& c : cases) {
    TempDir dir;
    fs::path app = dir / (std::string(c.name) + ".app");
    fs::create_directories(app);
    if (!c.info.empty()) write_bytes(app / "Info.plist", c.info);
    vz::Status st = sign_app(app, context());
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(c.kind)) << c.name << ": " << st.error().message();
    const std::string& m = st.error().message();
    EXPECT_TRUE(m.size() >= c.message.size() && m.compare(m.size() - c.message.size(), c.message.size(), c.message) == 0)
        << m;
  }
}

// The Info.plist the signer writes (step 6, binary) stays within the 8 MiB
// an Info.plist may take: a dictionary that would be larger fails the
// signing with the list's error and is not written.
TEST(BundleSignTest, TheInfoPlistWrittenStaysWithinItsBound) {
  TempDir dir;
  fs::path app = make_app(dir.path());
  auto info = load_info_plist(app);
  ASSERT_TRUE(info);
  info->info.set("Note", std::string(kMaxInfoPlistSize / 2, 'a') + "\xC3\xA9");
  auto signed_bundle = sign_bundle(*info, context(), true);
  ASSERT_FALSE(signed_bundle);
  EXPECT_TRUE(signed_bundle.error().is(CodeSignError::Plist)) << signed_bundle.error().message();
  EXPECT_EQ(read_bytes(app / "Info.plist"), info_plist("com.example.fixture", "Fixture"));
}

TEST(BundleSignTest, ExecutableMustBeAFileInsideTheBundle) {
  for (const char* exe : {"../outside", "sub/Fixture", "..", ".", ""}) {
    TempDir dir;
    write_bytes(dir / "outside", "precious");
    fs::path app = dir / "Fixture.app";
    write_bytes(app / "Info.plist", info_plist("com.example.fixture", exe));
    write_bytes(app / "sub/Fixture", macho_fixture(MachoKind::Exe64));
    auto st = sign_app(app, context());
    ASSERT_FALSE(st) << exe;
    EXPECT_TRUE(st.error().is(CodeSignError::InvalidBundlePath)) << st.error().message();
    EXPECT_EQ(read_bytes(dir / "outside"), "precious");
  }
  // A link named like the executable that leads out of the app is neither
  // followed nor signed: the app is refused.
  TempDir dir;
  write_bytes(dir / "outside", macho_fixture(MachoKind::Exe64));
  fs::path app = dir / "Fixture.app";
  write_bytes(app / "Info.plist", info_plist("com.example.fixture", "Fixture"));
  fs::create_symlink(dir / "outside", app / "Fixture");
  auto st = sign_app(app, context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CodeSignError::InvalidBundlePath)) << st.error().message();
  EXPECT_EQ(read_bytes(dir / "outside"), macho_fixture(MachoKind::Exe64));
}

TEST(BundleSignTest, WrittenFilesReplaceLinksInsteadOfWritingThroughThem) {
  TempDir dir;
  fs::path app = make_app(dir.path());
  fs::path outside = dir / "outside";
  write_bytes(outside / "profile", "outside profile");
  write_bytes(outside / "CodeResources", "outside code resources");
  fs::create_symlink(outside / "profile", app / "embedded.mobileprovision");
  fs::create_directory_symlink(outside, app / "_CodeSignature");
  ASSERT_TRUE(sign_app(app, context()));
  EXPECT_EQ(read_bytes(outside / "profile"), "outside profile");
  EXPECT_EQ(read_bytes(outside / "CodeResources"), "outside code resources");
  EXPECT_FALSE(fs::is_symlink(app / "embedded.mobileprovision"));
  EXPECT_FALSE(fs::is_symlink(app / "_CodeSignature"));
  EXPECT_TRUE(verify_code_resources(app, "Fixture").empty());
}

TEST(BundleSignTest, RelativePaths) {
  EXPECT_EQ(*bundle_relative_path("/a/b", "/a/b/c/d.txt"), "c/d.txt");
  EXPECT_EQ(*bundle_relative_path("/a/b", "/a/b"), "");
  auto outside = bundle_relative_path("/a/b", "/a/c/d");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "invalid UTF-8 path inside bundle: /a/c/d");
  auto bad = bundle_relative_path("/a", std::string("/a/x\xff"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(CodeSignError::InvalidBundlePath));
}

TEST(BundleSignTest, Utf8NamesOnly) {
  struct Case {
    std::string s;
    bool valid;
  };
  Case cases[] = {{"plain", true},          {"caf\xc3\xa9", true},      {"\xf0\x9f\x98\x80", true},
                  {"\xff", false},          {"\xc3", false},            {"\xc0\xaf", false},
                  {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false}, {"", true}};
  for (auto& c : cases) EXPECT_EQ(vz::is_valid_utf8(c.s), c.valid) << testing::PrintToString(c.s);
}

TEST(BundleSignTest, InfoPlistLinkIsNotRead) {
  TempDir dir;
  write_bytes(dir / "private.plist", info_plist("com.example.private", "Secret"));
  fs::path app = dir / "Fixture.app";
  write_bytes(app / "Fixture", macho_fixture(MachoKind::Exe64));
  fs::create_symlink(dir / "private.plist", app / "Info.plist");
  auto st = sign_app(app, context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CodeSignError::Io)) << st.error().message();
  EXPECT_EQ(read_bytes(app / "Fixture"), macho_fixture(MachoKind::Exe64));
}

TEST(BundleSignTest, RepeatedPathKeepsItsPlaceAndTakesTheNewDigests) {
  auto entry = [](std::string path, char fill, bool optional = false) {
    return ResourceEntry{std::move(path), std::string(32, fill), std::string(20, fill), optional};
  };
  CodeResourcesBuilder b;
  add_code_resources_entry(b, entry("a.txt", 'a'));
  add_code_resources_entry(b, entry("Info.plist", 'i'));
  add_code_resources_entry(b, entry("b.txt", 'b'));
  add_code_resources_entry(b, entry("a.txt", 'c', true));
  ASSERT_EQ(b.files.size(), 3u);
  ASSERT_EQ(b.files2.size(), 2u);
  EXPECT_EQ(b.entries.size(), 4u);
  EXPECT_EQ(b.files.items[0].first, "a.txt");
  const vz::PlistDict* replaced = b.files.items[0].second.as_dict();
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(*replaced->find("hash"), vz::Plist::data(std::string(20, 'c')));
  EXPECT_EQ(b.files2.items[0].first, "a.txt");
  EXPECT_EQ(*b.files2.items[0].second.as_dict()->find("hash2"), vz::Plist::data(std::string(32, 'c')));
  EXPECT_EQ(b.files2.items[1].first, "b.txt");

  // A builder whose dictionaries were filled directly gets the same rule.
  CodeResourcesBuilder direct;
  direct.files.set("x", vz::Plist::data("old"));
  add_code_resources_entry(direct, entry("x", 'n'));
  ASSERT_EQ(direct.files.size(), 1u);
  EXPECT_EQ(direct.files.items[0].second, vz::Plist::data(std::string(20, 'n')));
}

TEST(BundleSignTest, ExtensionsWatchAndAppClipsAreSignedAsNestedBundles) {
  TempDir dir;
  fs::path app = make_app(dir.path());
  struct Nested {
    std::string folder, id, exe;
  };
  std::vector<Nested> nested = {{"Extensions/Kit.appex", "com.example.fixture.kit", "Kit"},
                                {"Watch/Face.app", "com.example.fixture.watchkitapp", "Face"},
                                {"AppClips/Clip.app", "com.example.fixture.Clip", "Clip"}};
  SigningContext c = context();
  for (const Nested& n : nested) {
    write_bytes(app / n.folder / "Info.plist", info_plist(n.id, n.exe));
    write_bytes(app / n.folder / n.exe, macho_fixture(MachoKind::Exe64));
    write_bytes(app / n.folder / "res.txt", n.id);
    c.bundle_entitlements[n.id] = entitlements(n.id);
    c.bundle_profiles[n.id] = "profile of " + n.id;
  }
  write_bytes(app / "Watch/Face.app/PlugIns/Ext.appex/Info.plist", info_plist("com.example.fixture.watchkitapp.ext", "Ext"));
  write_bytes(app / "Watch/Face.app/PlugIns/Ext.appex/Ext", macho_fixture(MachoKind::Exe64));
  ASSERT_TRUE(sign_app(app, c));

  for (const Nested& n : nested) {
    fs::path b = app / n.folder;
    expect_verified(b / n.exe, expect(n.id, c.bundle_entitlements[n.id], b));
    EXPECT_TRUE(verify_code_resources(b, n.exe).empty()) << n.folder;
    EXPECT_EQ(read_bytes(b / "embedded.mobileprovision"), "profile of " + n.id);
  }
  expect_verified(app / "Watch/Face.app/PlugIns/Ext.appex/Ext",
                  expect("com.example.fixture.watchkitapp.ext", {}, app / "Watch/Face.app/PlugIns/Ext.appex"));
  auto problems = verify_code_resources(app, "Fixture");
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
  auto cr = vz::parse_plist(read_bytes(app / "_CodeSignature/CodeResources"));
  const auto& files2 = dict_of(*cr, "files2");
  for (const char* listed : {"Extensions/Kit.appex/Kit", "Extensions/Kit.appex/_CodeSignature/CodeResources",
                             "Watch/Face.app/res.txt", "Watch/Face.app/PlugIns/Ext.appex/Ext", "AppClips/Clip.app/Clip"})
    EXPECT_TRUE(files2.contains(listed)) << listed;
  std::string listing;
  for (const Nested& n : nested) {
    EXPECT_EQ(run_command("llvm-otool-14 -l " + (app / n.folder / n.exe).string(), &listing), 0);
    EXPECT_NE(listing.find("LC_CODE_SIGNATURE"), std::string::npos);
  }
}

TEST(BundleSignTest, SpecialFilesAreRefusedWithoutWaiting) {
  // A FIFO has no writer here: opening it the usual way would wait forever.
  struct Case {
    const char* what;
    std::function<void(const fs::path& app)> plant;
    std::string path;  // the file the error names, relative to the app
  };
  Case cases[] = {
      {"Info.plist FIFO", [](const fs::path& app) { ASSERT_EQ(::mkfifo((app / "Info.plist").c_str(), 0600), 0); },
       "Info.plist"},
      {"executable FIFO",
       [](const fs::path& app) {
         write_bytes(app / "Info.plist", info_plist("com.example.fixture", "Fixture"));
         ASSERT_EQ(::mkfifo((app / "Fixture").c_str(), 0600), 0);
       },
       "Fixture"},
      {"nested Info.plist FIFO",
       [](const fs::path& app) {
         write_bytes(app / "Info.plist", info_plist("com.example.fixture", "Fixture"));
         write_bytes(app / "Fixture", macho_fixture(MachoKind::Exe64));
         fs::create_directories(app / "Frameworks/Kit.framework");
         ASSERT_EQ(::mkfifo((app / "Frameworks/Kit.framework/Info.plist").c_str(), 0600), 0);
       },
       "Frameworks/Kit.framework/Info.plist"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path app = dir / "Fixture.app";
    fs::create_directories(app);
    c.plant(app);
    auto st = sign_app(app, context());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(CodeSignError::Io)) << st.error().message();
    EXPECT_NE(st.error().message().find((app / c.path).string()), std::string::npos) << st.error().message();
  }
  // A FIFO or device read directly (not through a link) is refused as well.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const fs::path& p : {dir / "fifo", fs::path("/dev/null")}) {
    auto r = sealtide::read_file_nofollow(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "I/O error for " + p.string() + ": not a regular file");
  }
}

TEST(BundleSignTest, LinkedFrameworksOrPlugInsIsAnError) {
  for (const char* sub : {"Frameworks", "PlugIns"}) {
    SCOPED_TRACE(sub);
    TempDir dir;
    fs::path elsewhere = dir / "elsewhere";
    write_bytes(elsewhere / "Kit.framework/Info.plist", info_plist("com.example.kit", "Kit"));
    write_bytes(elsewhere / "Kit.framework/Kit", macho_fixture(MachoKind::Dylib64));
    fs::path app = dir / "Fixture.app";
    write_bytes(app / "Info.plist", info_plist("com.example.fixture", "Fixture"));
    write_bytes(app / "Fixture", macho_fixture(MachoKind::Exe64));
    fs::create_directory_symlink(elsewhere, app / sub);
    auto st = sign_app(app, context());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(CodeSignError::InvalidBundlePath));
    EXPECT_EQ(st.error().message(), (app / sub).string() +
                                        " is a link to another place; folders of nested bundles such as Frameworks and "
                                        "PlugIns must be real folders inside the app");
    EXPECT_EQ(read_bytes(elsewhere / "Kit.framework/Kit"), macho_fixture(MachoKind::Dylib64));
  }
}

TEST(BundleSignTest, EveryFileThePhoneGetsIsSealedUnderItsOwnPathOrTheAppIsRefused) {
  // Links to files of the app reach the phone as files with their target's
  // content (that is what the upload sends), so they are sealed as such.
  {
    TempDir dir;
    fs::path app = make_app(dir.path());
    write_bytes(app / "file with space.txt", "spaced content");
    fs::remove(app / "alias.txt");
    fs::create_symlink("file with space.txt", app / "alias.txt");
    fs::create_symlink("../file with space.txt", app / "Assets/up.txt");
    fs::create_symlink("alias.txt", app / "chain.txt");
    fs::create_symlink("../../Assets/image.png", app / "PlugIns/Widget.appex/image.png");
    fs::create_symlink("Fixture", app / "Fixture-copy");
    ASSERT_TRUE(check_bundle_links(app));
    ASSERT_TRUE(sign_app(app, context()));
    for (const char* exe : {"Fixture", "PlugIns/Widget.appex"}) {
      fs::path bundle = std::string(exe) == "Fixture" ? app : app / exe;
      auto problems = verify_code_resources(bundle, std::string(exe) == "Fixture" ? "Fixture" : "Widget");
      EXPECT_TRUE(problems.empty()) << bundle << ": " << testing::PrintToString(problems);
    }
    auto cr = vz::parse_plist(read_bytes(app / "_CodeSignature/CodeResources"));
    ASSERT_TRUE(cr);
    const auto& files2 = dict_of(*cr, "files2");
    for (const char* path : {"alias.txt", "Assets/up.txt", "chain.txt"}) {
      EXPECT_FALSE(fs::is_symlink(app / path)) << path;
      EXPECT_EQ(read_bytes(app / path), "spaced content") << path;
      ASSERT_TRUE(files2.contains(path)) << path;
      EXPECT_EQ(*files2.find(path)->get("hash2")->as_data(),
                sealtide::signature::digest(sealtide::signature::HashKind::Sha256, "spaced content"));
    }
    EXPECT_TRUE(files2.contains("PlugIns/Widget.appex/image.png"));
    // The copy of the executable was taken before it was signed, and is sealed as it is.
    EXPECT_EQ(read_bytes(app / "Fixture-copy"), macho_fixture(MachoKind::FatExe));
    EXPECT_TRUE(files2.contains("Fixture-copy"));
  }
  // Links that stand for no file of the app: refused before anything is
  // signed, naming the link.
  struct Case {
    const char* link;
    const char* target;
  };
  Case refused[] = {
      {"DataLink", "Data"},                 // a folder
      {"Assets/loop", "../Assets"},         // a folder that holds the link
      {"gone.txt", "missing.txt"},          // nothing
      {"Assets/out.txt", "../../outside.txt"},  // a file outside the app
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.link);
    TempDir dir;
    fs::path app = make_app(dir.path());
    write_bytes(dir / "outside.txt", "outside");
    write_bytes(app / "Data/level.bin", "level");
    fs::create_symlink(c.target, app / c.link);
    auto checked = check_bundle_links(app);
    ASSERT_FALSE(checked);
    auto st = sign_app(app, context());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(CodeSignError::InvalidBundlePath));
    EXPECT_EQ(st.error().message(), "The app holds a link, " + std::string(c.link) +
                                        ", that does not lead to a file inside the app, so the phone could not check it");
    EXPECT_EQ(checked.error().message(), st.error().message());
    EXPECT_EQ(read_bytes(app / "Fixture"), macho_fixture(MachoKind::FatExe));
    EXPECT_EQ(read_bytes(app / "Frameworks/libhelper.dylib"), macho_fixture(MachoKind::Dylib64));
    EXPECT_FALSE(fs::exists(app / "_CodeSignature/CodeResources"));
  }
}

TEST(BundleSignTest, BundlesNestedDeeperThanAnyAppAreRefused) {
  // A chain of frameworks, each inside the one before (short names: 280
  // levels stay within the longest path the system takes).
  auto nest = [](const fs::path& app, int levels) {
    write_bytes(app / "Info.plist", info_plist("com.example.fixture", "Fixture"));
    write_bytes(app / "Fixture", macho_fixture(MachoKind::Exe64));
    fs::path at = app;
    for (int i = 0; i < levels; ++i) {
      at /= "Frameworks/F";
      write_bytes(at / "Info.plist", info_plist("com.example.f" + std::to_string(i), "F"));
      write_bytes(at / "F", macho_fixture(MachoKind::Dylib64));
    }
  };
  for (int levels : {kMaxBundleDepth, kMaxBundleDepth + 1, 280}) {
    SCOPED_TRACE(levels);
    TempDir dir;
    fs::path app = dir / "Fixture.app";
    nest(app, levels);
    std::string info_before = read_bytes(app / "Info.plist");
    auto started = std::chrono::steady_clock::now();
    auto st = sign_app(app, context());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("refused_in_ms_" + std::to_string(levels), std::to_string(took.count()));
    auto loaded = Bundle::load(app);
    if (levels <= kMaxBundleDepth) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_TRUE(loaded) << loaded.error().message();
      auto problems = verify_code_resources(app, "Fixture");
      EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(CodeSignError::InvalidBundlePath));
    EXPECT_NE(st.error().message().find("The app nests bundles more than 16 deep"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(read_bytes(app / "Fixture"), macho_fixture(MachoKind::Exe64));
    // Refused before anything was written at any level.
    EXPECT_EQ(read_bytes(app / "Info.plist"), info_before);
    fs::path at = app;
    for (int i = 0; i <= levels; ++i, at /= "Frameworks/F")
      ASSERT_FALSE(fs::exists(fs::symlink_status(at / "_CodeSignature"))) << at;
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("The app nests bundles more than 16 deep"), std::string::npos)
        << loaded.error().message();
  }
}
