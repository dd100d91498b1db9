// Unpacking packages made in the test (well-formed and hostile), the
// service app's Info.plist entries and the capability step's pieces.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

#include "app/install/account.hpp"
#include "app/install/capabilities.hpp"
#include "app/install/velto_app.hpp"
#include "app/service/updater.hpp"  // with velto_app.hpp: each name once
#include "phones/phones_world.hpp"
#include "support/plist_shapes.hpp"
#include "support/zip_writer.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"
#include "vz/plist.hpp"

namespace phones_test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kNotAnApp =
    "The download from Velto is not an iPhone app, so build it again in Velto and press Install on iPhone.";

std::string info(const std::string& id, std::optional<vz::Plist> display = std::nullopt, bool binary = false) {
  vz::PlistDict d;
  d.set("CFBundleIdentifier", vz::Plist(id));
  if (display) d.set("CFBundleDisplayName", *display);
  d.set("CFBundleName", vz::Plist(std::string("Demo")));
  d.set("CFBundleVersion", vz::Plist(std::string("42")));
  return binary ? vz::plist_to_binary(vz::Plist(d)) : vz::plist_to_xml(vz::Plist(d)).value();
}

std::string id_of(const fs::path& plist) {
  auto d = vzl::read_info_plist(plist);
  if (!d || !d->find("CFBundleIdentifier") || !d->find("CFBundleIdentifier")->as_string()) return "";
  return *d->find("CFBundleIdentifier")->as_string();
}

class Unpack : public ::testing::Test {
 protected:
  fs::path make(const std::string& name, const std::vector<vz_test::ZipEntry>& entries) {
    auto path = dir_ / name;
    vz_test::ZipWriter w(path);
    for (const auto& e : entries) w.add(e);
    w.close();
    return path;
  }
  TestDir dir_;
  fs::path work_ = dir_ / "data" / "work" / "job-1";
};

TEST_F(Unpack, ReadsTheFactsAndRewritesNestedIdsOnRequest) {
  std::string deep = "Payload/A.app";
  std::vector<vz_test::ZipEntry> entries = {
      {"Payload/A.app/Info.plist", info("a.b", vz::Plist(std::string("Shown")), true)},
      {"Payload/A.app/PlugIns/W.appex/Info.plist", info("a.b.widget")},
      {"Payload/A.app/PlugIns/X.appex/Info.plist", info("x.y")},
      {"Payload/A.app/Extensions/E.appex/Info.plist", info("a.bc")},
  };
  for (int i = 0; i < 5; ++i) deep += "/PlugIns/N" + std::to_string(i) + ".appex";
  entries.push_back({deep + "/Info.plist", info("a.b.deep")});
  auto ipa = make("a.ipa", entries);
  // A folder left from an earlier run is emptied first.
  fs::create_directories(work_ / "stale");

  auto same = vzl::unpack_ipa(ipa, work_, std::string("a.b"));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->bundle_id, "a.b");
  EXPECT_EQ(same->display_name, "Shown");
  EXPECT_EQ(same->build, "42");
  EXPECT_FALSE(fs::exists(work_ / "stale"));
  struct stat st;
  ASSERT_EQ(::stat(work_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto app = vzl::unpack_ipa(ipa, work_, std::string("c.d"));
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->bundle_id, "c.d");
  EXPECT_EQ(app->package_bundle_id, "a.b");
  EXPECT_EQ(id_of(app->app_dir / "Info.plist"), "c.d");
  EXPECT_EQ(id_of(app->app_dir / "PlugIns/W.appex/Info.plist"), "c.d.widget");
  EXPECT_EQ(id_of(app->app_dir / "PlugIns/X.appex/Info.plist"), "x.y");
  EXPECT_EQ(id_of(app->app_dir / "Extensions/E.appex/Info.plist"), "a.bc");
  EXPECT_EQ(id_of(work_ / deep / "Info.plist"), "a.b.deep");
  // Written back in the form each was read in.
  EXPECT_TRUE(vz::read_file(app->app_dir / "Info.plist")->starts_with("bplist00"));
  EXPECT_TRUE(vz::read_file(app->app_dir / "PlugIns/W.appex/Info.plist")->starts_with("<?xml"));
}

TEST_F(Unpack, HostileOrWrongPackagesAreNotApps) {
  using E = vz_test::ZipEntry;
  std::string ok = info("a.b");
  struct Case {
    const char* name;
    std::vector<E> entries;
  } cases[] = {
      {"two apps", {{"Payload/A.app/Info.plist", ok}, {"Payload/B.app/Info.plist", ok}}},
      {"only a file", {{"Payload/readme.txt", "hi"}}},
      {"upper-case extension", {{"Payload/A.APP/Info.plist", ok}}},
      {"no payload", {{"A.app/Info.plist", ok}}},
      {"traversal", {{"Payload/A.app/Info.plist", ok}, {"Payload/../../evil.txt", "x"}}},
      {"absolute", {{"Payload/A.app/Info.plist", ok}, {"/tmp/evil-absolute.txt", "x"}}},
      {"link outside", {{"Payload/A.app/Info.plist", ok}, {"Payload/A.app/out", "../../../..", E::Link}}},
      {"link loop", {{"Payload/A.app/Info.plist", ok}, {"Payload/A.app/l1", "l2", E::Link}, {"Payload/A.app/l2", "l1", E::Link}}},
      {"too many entries", {{"Payload/A.app/Info.plist", ok}, {"Payload/A.app/1", "1"}, {"Payload/A.app/2", "2"},
                            {"Payload/A.app/3", "3"}, {"Payload/A.app/4", "4"}, {"Payload/A.app/5", "5"}}},
      {"zip bomb", {{"Payload/A.app/Info.plist", ok}, {"Payload/A.app/zeros", std::string(200'000, '\0')}}},
      {"bad own id", {{"Payload/A.app/Info.plist", info("not an id")}}},
      {"no id", {{"Payload/A.app/Info.plist", vz::plist_to_xml(vz::Plist(vz::PlistDict{})).value()}}},
  };
  vzl::UnpackLimits limits;
  limits.max_entries = 5;
  limits.max_total = 100'000;
  for (const auto& c : cases) {
    auto ipa = make("bad.ipa", c.entries);
    auto r = vzl::unpack_ipa(ipa, work_, std::nullopt, limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), kNotAnApp) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  EXPECT_FALSE(fs::exists("/tmp/evil-absolute.txt"));
  auto garbage = dir_ / "garbage.ipa";
  ASSERT_TRUE(vz::write_file_atomic(garbage, "not a zip"));
  EXPECT_FALSE(vzl::unpack_ipa(garbage, work_, std::nullopt));
}

// An Info.plist whose nesting hides in markup that a reader could take for
// something else (a processing instruction, a document type's subset, a
// quote of either kind or ">" inside a tag): refused before anything past
// the nesting limit is built (building it overflowed the stack when it was
// freed). Spellings that are well-formed read as the package wrote them.
TEST_F(Unpack, AnInfoPlistWithHiddenNestingIsNotAnApp) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const int n = 200000;
  const std::string closers = repeat("</array>", n);
  const std::string id = "<key>CFBundleIdentifier</key><string>a.b</string>";
  const std::string nested = "<plist version=\"1.0\"><dict>" + id + "<key>x</key>" + repeat("<array>", n) +
                             repeat("</array>", n) + "</dict></plist>";
  struct Case {
    const char* name;
    std::string plist;
  } refused[] = {
      {"closers in a processing instruction", "<?x >" + closers + "?>" + nested},
      {"closers in a document type's subset", "<!DOCTYPE plist [ " + closers + " ]>" + nested},
      // 230,000 units of 36 bytes: 8.28 MB, under the Info.plist limit.
      {"a quote as an attribute", "<dict>" + id + "<key>x</key>" + repeat("<dict><key '\"'/></dict><key>\"></key>", 230000)},
      {"a double quote as an attribute",
       "<dict>" + id + "<key>x</key>" + repeat("<dict><key \"'\"/></dict><key>'></key>", 230000)},
      {"quoted values holding quotes and \">\"",
       "<plist><dict>" + id + "<key>x</key>" + repeat("<array a='\"' b=\"'>\">", n) + "</dict></plist>"},
      {"closers in a comment", "<plist><dict>" + id + "<key>x</key><!--" + closers + "-->" + repeat("<array>", n)},
      {"closers in a CDATA section", "<plist><dict>" + id + "<key>x</key><array><string><![CDATA[" + closers +
                                         "]]></string>" + repeat("<array>", n)},
      {"a nested plist element", "<plist>" + repeat("<plist><dict>" + id + "<key>x</key>", n)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto ipa = make("deep.ipa", {{"Payload/A.app/Info.plist", c.plist}});
    EXPECT_LT(fs::file_size(ipa), 60'000u);
    auto r = vzl::unpack_ipa(ipa, work_, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNotAnApp);
  }
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand <dict> -->\n<?note <array>?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  struct Fine {
    const char* name;
    std::string plist;
    std::string id;
  } fine[] = {
      {"quotes and \">\" in attributes",
       head + "<plist version='1.0' a=\"'>\"><dict b='\">'><key>CFBundleIdentifier</key><string>a.b</string></dict></plist>",
       "a.b"},
      {"markup in a comment and CDATA",
       head + "<plist version=\"1.0\"><dict><!-- </dict><array> --><key>CFBundleIdentifier</key>"
              "<string><![CDATA[a.]]>b<!-- </string> --></string></dict></plist>",
       "a.b"},
      {"entities", head + "<plist version=\"1.0\"><dict><key>CFBundle&#x49;dentifier</key><string>a&#46;b</string>"
                          "<key>CFBundleName</key><string>&lt;Demo&gt; &amp; co</string></dict></plist>",
       "a.b"},
  };
  for (const auto& c : fine) {
    SCOPED_TRACE(c.name);
    auto ipa = make("fine.ipa", {{"Payload/A.app/Info.plist", c.plist}});
    auto r = vzl::unpack_ipa(ipa, work_, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bundle_id, c.id);
  }
}

// An Info.plist whose objects share one subtree, 1 or 4 MiB of it in bytes
// no object uses or beside distinct values (a package of a few KB): not an
// app, refused as it builds.
TEST_F(Unpack, AnInfoPlistThatStandsForAnEnormousTreeIsNotAnApp) {
  for (uint64_t size : {uint64_t{1} << 20, uint64_t{4} << 20}) {
    for (bool filled : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (filled ? " filled" : " padded"));
      const std::string plist = vz_test::shared_tree_list(
          size, filled, {{"CFBundleIdentifier", "a.b"}, {"CFBundleName", "Demo"}, {"CFBundleVersion", "42"}});
      auto ipa = make("shared.ipa", {{"Payload/A.app/Info.plist", plist}});
      if (!filled) {
        EXPECT_LT(fs::file_size(ipa), 60'000u);
      }
      auto r = vzl::unpack_ipa(ipa, work_, std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kNotAnApp);
    }
  }
}

TEST_F(Unpack, WhyAnArchiveWasRefusedIsLogged) {
  auto ipa = make("bad.ipa", {{"Payload/A.app/Info.plist", info("a.b")}, {"Payload/../../evil.txt", "x"}});
  vz::log::ScopedCapture log;
  auto r = vzl::unpack_ipa(ipa, work_, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotAnApp);
  EXPECT_TRUE(log.contains(vz::log::Level::Warn, vzl::kInstallTarget,
                           "the package could not be unpacked: entry \"Payload/../../evil.txt\" would land outside the folder"));
}

// A package whose app is no app says why in one line with the package's
// name: the reader's reason for an Info.plist that expands beyond its size,
// U+0000 in one it read, one larger than the reader takes, one that is no
// dictionary, and what the package holds instead of one app.
TEST_F(Unpack, WhyAPackageIsNoAppIsLogged) {
  vz::PlistDict nul;
  nul.set("CFBundleIdentifier", "a.b");
  nul.set("Note", std::string("a\0b", 3));
  std::string large = info("a.b");
  large += std::string(vzl::kMaxInfoPlistSize + 1 - large.size(), ' ');
  struct Case {
    const char* name;
    std::vector<vz_test::ZipEntry> entries;
    std::string why;
  } cases[] = {
      {"expands beyond its size",
       {{"Payload/A.app/Info.plist", vz_test::shared_tree_list(1 << 20, false, {{"CFBundleIdentifier", "a.b"}})}},
       "Info.plist: binary property list: expands beyond its size"},
      {"U+0000", {{"Payload/A.app/Info.plist", vz::plist_to_binary(vz::Plist(nul))}},
       "Info.plist: holds U+0000, which XML cannot hold"},
      {"larger than the reader takes", {{"Payload/A.app/Info.plist", large}},
       "Info.plist: 8388609 bytes, more than the 8388608 it may take"},
      {"no dictionary", {{"Payload/A.app/Info.plist", "<plist><array/></plist>"}},
       "Info.plist: the top-level value is not a dictionary"},
      {"two apps", {{"Payload/A.app/Info.plist", info("a.b")}, {"Payload/B.app/Info.plist", info("a.b")}},
       "2 apps in its Payload folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ipa = make("why.ipa", c.entries);
    vz::log::ScopedCapture log;
    auto r = vzl::unpack_ipa(ipa, work_, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNotAnApp);
    std::vector<std::string> told;
    for (const auto& e : log.events())
      if (e.level >= vz::log::Level::Warn) told.push_back(e.target + ": " + e.message);
    EXPECT_EQ(told, std::vector<std::string>{std::string(vzl::kInstallTarget) + ": the package why.ipa is not an app: " +
                                             c.why});
  }
}

// A requested id is written into the Info.plist in the form it was read in,
// within the 8 MiB an Info.plist may take: a binary list read compactly is
// written as compactly (150 references to one text of 64 KiB were written
// as 9.8 MB, and refused), and an XML list whose indentation would take it
// past 8 MiB is refused with the sentence it always had, the Info.plist as
// it was.
TEST_F(Unpack, ARequestedIdIsWrittenBackWithinTheBound) {
  const std::vector<std::pair<std::string, std::string>> entries = {{"CFBundleIdentifier", "a.b"}};
  const uint64_t array = vz_test::value_number(entries.size());
  const std::string shared = vz_test::dict_with(
      entries, "Shared",
      {vz_test::array_of(std::vector<uint64_t>(150, array + 1), 4), vz_test::ascii_object(std::string(65536, 's'))});
  std::string deep = vz_test::deep_xml(499, 40);
  deep.insert(deep.find("<dict>") + 6, "<key>CFBundleIdentifier</key><string>a.b</string>");
  ASSERT_GT(vz::plist_to_xml(*vz::parse_plist(deep)).value().size(), vzl::kMaxInfoPlistSize);

  auto ipa = make("shared.ipa", {{"Payload/A.app/Info.plist", shared}});
  auto unpacked = vzl::unpack_ipa(ipa, work_, std::string("c.d"));
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  const fs::path file = unpacked->app_dir / "Info.plist";
  EXPECT_LE(fs::file_size(file), shared.size());
  auto back = vzl::read_info_plist(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->find("CFBundleIdentifier"), vz::Plist("c.d"));
  EXPECT_EQ(*back->find("Shared"), vz::Plist(vz::PlistArray(150, vz::Plist(std::string(65536, 's')))));

  ipa = make("deep.ipa", {{"Payload/A.app/Info.plist", deep}});
  auto refused = vzl::unpack_ipa(ipa, work_, std::string("c.d"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), vzl::sentence(vzl::Sentence::ComputerDiskFull));
  EXPECT_EQ(*vz::read_file(work_ / "Payload/A.app/Info.plist"), deep);
}

TEST_F(Unpack, DisplayNameFallsBackAsThePackageSays) {
  auto number = make("n.ipa", {{"Payload/A.app/Info.plist", info("a.b", vz::Plist(int64_t{5}))}});
  EXPECT_EQ(vzl::unpack_ipa(number, work_, std::nullopt)->display_name, "App");
  auto name_only = make("m.ipa", {{"Payload/A.app/Info.plist", info("a.b")}});
  EXPECT_EQ(vzl::unpack_ipa(name_only, work_, std::nullopt)->display_name, "Demo");
}

class VeltoApp : public PhonesWorld {};

TEST_F(VeltoApp, TheKeyIsMadeOnceAndOnlyThePackageItselfIsTheServiceApp) {
  auto app = dir_ / "V.app";
  fs::create_directories(app);
  ASSERT_TRUE(vz::write_file_atomic(app / "Info.plist", info("one.velto.ios")));
  vzl::Phone phone;
  phone.udid = "00008110-000A";
  phone.name = "Kim's iPhone";
  ASSERT_TRUE(vzl::velto_app_key_step(*state_, phone, app));
  auto first = vzl::read_info_plist(app / "Info.plist");
  ASSERT_TRUE(vzl::velto_app_key_step(*state_, phone, app));
  auto second = vzl::read_info_plist(app / "Info.plist");
  const std::string* secret = first->find("VeltoZozevadirSecret")->as_string();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_EQ(*second->find("VeltoZozevadirSecret")->as_string(), *secret);
  EXPECT_EQ(*second->find("VeltoDeviceUDID")->as_string(), phone.udid);
  EXPECT_EQ(*second->find("VeltoZozevadirId")->as_string(), vzl::zozevadir_id(*state_));
  EXPECT_EQ(vzl::launcher_secret_for(*state_, phone.udid), *secret);
  // A damaged stored key is replaced by a new one.
  state_->wireless_list.with([&](vzl::Wireless& w) { w.devices.front().launcherSecret = "abcd"; });
  ASSERT_TRUE(vzl::velto_app_key_step(*state_, phone, app));
  auto renewed = vzl::launcher_secret_for(*state_, phone.udid);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->size(), 64u);
  EXPECT_EQ(*vzl::read_info_plist(app / "Info.plist")->find("VeltoZozevadirSecret")->as_string(), *renewed);
  ASSERT_TRUE(vzl::velto_app_key_step(*state_, phone, app));
  EXPECT_EQ(vzl::launcher_secret_for(*state_, phone.udid), renewed);

  vzl::UnpackedApp u;
  u.bundle_id = "one.velto.ios";
  u.package_bundle_id = "one.velto.ios";
  EXPECT_TRUE(vzl::is_velto_app_package(u));
  u.package_bundle_id = "com.other.app";  // a request renamed another package
  EXPECT_FALSE(vzl::is_velto_app_package(u));
  u.package_bundle_id = u.bundle_id = "one.velto.ios.extra";
  EXPECT_FALSE(vzl::is_velto_app_package(u));
  ASSERT_TRUE(vz::write_file_atomic(app / "Info.plist", "<plist><array/></plist>"));
  auto bad = vzl::prepare_velto_app(app, "u", "k", "i");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Zozevadir could not prepare the Velto app, so try again.");
}

TEST(Capabilities, ModeFromTheEnvironment) {
  struct Case {
    const char* value;
    vzl::CapabilitiesMode mode;
  } cases[] = {{" On ", vzl::CapabilitiesMode::All}, {"OFF", vzl::CapabilitiesMode::Off},
               {"yes", vzl::CapabilitiesMode::Default}, {"1", vzl::CapabilitiesMode::Default},
               {"", vzl::CapabilitiesMode::Default}, {nullptr, vzl::CapabilitiesMode::Default}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("VELTO_ZOZEVADIR_CAPABILITIES", c.value, 1);
    else ::unsetenv("VELTO_ZOZEVADIR_CAPABILITIES");
    EXPECT_EQ(vzl::capabilities_mode(), c.mode) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VELTO_ZOZEVADIR_CAPABILITIES");
}

TEST(Capabilities, OutcomeOfAnAnswer) {
  EXPECT_EQ(vzl::capability_outcome(204, ""), "on");
  EXPECT_EQ(vzl::capability_outcome(409, R"({"errors":[{"title":"Taken"}]})"), "409: Taken");
  EXPECT_EQ(vzl::capability_outcome(409, R"({"errors":[{"title":"T","detail":"Why"}]})"), "409: Why");
  EXPECT_EQ(vzl::capability_outcome(500, "oops"), "500: oops");
  std::string body = R"({"errors":[{"detail":5}],"pad":")" + std::string(300, 'x') + "\"}";
  EXPECT_EQ(vzl::capability_outcome(400, body), "400: " + body.substr(0, 200));
  // Apple's reasons are cut as a body is, and what XML cannot hold is U+FFFD.
  const std::string long_reason(300, 'y');
  EXPECT_EQ(vzl::capability_outcome(409, R"({"errors":[{"detail":")" + long_reason + R"("}]})"),
            "409: " + long_reason.substr(0, 200));
  EXPECT_EQ(vzl::capability_outcome(409, R"({"errors":[{"title":")" + long_reason + R"("}]})"),
            "409: " + long_reason.substr(0, 200));
  EXPECT_EQ(vzl::capability_outcome(409, R"({"errors":[{"detail":"a\u0000b\u0001\t\uffff"}]})"),
            "409: a\xEF\xBF\xBD" "b\xEF\xBF\xBD\t\xEF\xBF\xBD");
}

// The check before Apple reserves room for the longest outcome any answer
// gives, in the form of each Info.plist: one that holds it to the byte
// passes and takes it, one a byte larger is refused though "on" would fit.
TEST(Capabilities, TheCheckReservesTheLongestOutcomeInEitherForm) {
  TestDir dir;
  const auto file = dir / "Info.plist";
  const long widest_status = std::numeric_limits<long>::min();
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    // The characters that take the most room: "&amp;", two UTF-16 units.
    std::string reason;
    for (int i = 0; i < 300; ++i) reason += binary ? "\U00010000" : "&";
    const std::string longest =
        vzl::capability_outcome(widest_status, R"({"errors":[{"detail":")" + reason + R"("}]})");
    auto info = [](size_t padding) {
      vz::PlistDict d;
      d.set("CFBundleIdentifier", "a.b");
      d.set("VeltoCapabilities", vz::PlistArray{vz::Plist("HOMEKIT")});
      d.set("Padding", std::string(padding, 'p'));
      return d;
    };
    auto bytes = [&](const vz::PlistDict& d) {
      return binary ? vz::plist_to_binary(vz::Plist(d)) : vz::plist_to_xml(vz::Plist(d)).value();
    };
    vz::PlistDict report;
    report.set("HOMEKIT", longest);
    const std::vector<std::pair<std::string, vz::Plist>> entries = {{"VeltoAppGroup", vz::Plist("group.a.b.T")},
                                                                    {"VeltoCapabilityReport", vz::Plist(report)}};
    auto written = [&](size_t padding) {
      vz::PlistDict d = info(padding);
      for (const auto& [k, v] : entries) d.set(k, v);
      return bytes(d).size();
    };
    const size_t near = 8'000'000;
    const size_t exact = near + (vzl::kMaxInfoPlistSize - written(near));
    ASSERT_EQ(written(exact), vzl::kMaxInfoPlistSize);

    ASSERT_TRUE(vz::write_file_atomic(file, bytes(info(exact))));
    EXPECT_TRUE(vzl::check_capabilities_fit(dir.path, "a.b", "T"));
    EXPECT_TRUE(vzl::write_info_plist_entries(file, entries));
    auto back = vzl::read_info_plist(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->find("VeltoCapabilityReport"), vz::Plist(report));

    ASSERT_TRUE(vz::write_file_atomic(file, bytes(info(exact + 1))));
    EXPECT_FALSE(vzl::check_capabilities_fit(dir.path, "a.b", "T"));
  }
}

TEST(Capabilities, EntriesAreMergedAndWrittenInTheFormRead) {
  TestDir dir;
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    auto file = dir / "Info.plist";
    ASSERT_TRUE(vz::write_file_atomic(file, info("a.b", std::nullopt, binary)));
    EXPECT_TRUE(vzl::check_capabilities_fit(dir.path, "a.b", "T"));
    EXPECT_EQ(*vz::read_file(file), info("a.b", std::nullopt, binary)) << "checked, not written";
    EXPECT_TRUE(vzl::write_info_plist_entries(file, {{"VeltoAppGroup", vz::Plist(std::string("group.a.b.T"))},
                                                     {"CFBundleName", vz::Plist(std::string("New"))}}));
    auto text = *vz::read_file(file);
    EXPECT_EQ(text.starts_with("bplist00"), binary);
    if (!binary) {
      EXPECT_TRUE(text.starts_with("<?xml"));
      EXPECT_NE(text.find("\t<key>"), std::string::npos);
    }
    auto d = vzl::read_info_plist(file);
    EXPECT_EQ(d->items.back().first, "VeltoAppGroup");
    EXPECT_EQ(*d->find("CFBundleName")->as_string(), "New");
  }
  // Nothing to merge into: left alone.
  EXPECT_TRUE(vzl::write_info_plist_entries(dir / "missing.plist", {{"k", vz::Plist(true)}}));
  EXPECT_FALSE(fs::exists(dir / "missing.plist"));
}

// What the program writes it reads back: an Info.plist whose rewrite its
// reader could not read (larger than the reader takes, or holding text XML
// cannot hold) is left as it was, and the capability step says so in a
// sentence instead of going on without the app's capabilities.
TEST(Capabilities, AnInfoPlistThatCouldNotBeReadBackIsNotWritten) {
  constexpr const char* kCouldNotSave =
      "The app from Velto is incomplete, so build it again in Velto and press Install on iPhone.";
  // A text of 4.5 MB in the one-byte form, whose one character beyond ASCII
  // makes the writer write it all in UTF-16: over 8 MiB written out.
  const std::string wide = vz_test::dict_with({{"CFBundleIdentifier", "a.b"}}, "Note",
                                              {vz_test::ascii_object(std::string(4'500'000, 'a') + "\xC3\xA9")});
  // Compact XML that the writer's indentation takes past 8 MiB.
  std::string compact = "<plist><dict><key>CFBundleIdentifier</key><string>a.b</string><key>k</key><array>";
  for (int i = 0; i < 1'000'000; ++i) compact += "<true/>";
  compact += "</array></dict></plist>";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-16", wide},
      {"indentation", compact},
      {"text XML cannot hold",
       "<plist><dict><key>CFBundleIdentifier</key><string>a.b</string><key>CFBundleName</key>"
       "<string>A&#1;pp</string></dict></plist>"},
  };
  TestDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir / "Info.plist";
    ASSERT_TRUE(vz::write_file_atomic(file, c.bytes));
    ASSERT_TRUE(vzl::read_info_plist(file));
    // Known before anything is asked of Apple, and nothing written.
    auto fits = vzl::check_capabilities_fit(dir.path, "a.b", "T");
    EXPECT_FALSE(fits);
    if (!fits) {
      EXPECT_EQ(fits.error().message(), kCouldNotSave);
    }
    EXPECT_EQ(*vz::read_file(file), c.bytes);
    auto written = vzl::write_info_plist_entries(file, {{"VeltoAppGroup", vz::Plist(std::string("group.a.b.T"))}});
    EXPECT_FALSE(written);
    if (!written) {
      EXPECT_EQ(written.error().message(), kCouldNotSave);
    }
    EXPECT_EQ(*vz::read_file(file), c.bytes);
    EXPECT_TRUE(vzl::read_info_plist(file));
  }
}

// A package's dates are written back as they were, however far off: the
// distant past and future of Apple's lists and a date after 2069 among them.
TEST(Capabilities, RewrittenInfoPlistKeepsItsDates) {
  TestDir dir;
  auto file = dir / "Info.plist";
  vz::PlistDict d;
  d.set("CFBundleIdentifier", vz::Plist(std::string("a.b")));
  d.set("Dates", vz::PlistArray{vz::Plist(vz::PlistDate::from_seconds(-63113904000)),    // 0001-01-01
                                vz::Plist(vz::PlistDate::from_seconds(63113904000)),     // 4001-01-01
                                vz::Plist(vz::PlistDate::from_seconds(3124137600)),      // 2100-01-01
                                vz::Plist(vz::PlistDate::from_seconds(-1009843200))});  // 1969-01-01
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    ASSERT_TRUE(vz::write_file_atomic(file, binary ? vz::plist_to_binary(vz::Plist(d))
                                                   : vz::plist_to_xml(vz::Plist(d)).value()));
    EXPECT_TRUE(vzl::write_info_plist_entries(file, {{"VeltoAppGroup", vz::Plist(std::string("group.a.b.T"))}}));
    const std::string text = *vz::read_file(file);
    EXPECT_EQ(text.starts_with("bplist00"), binary);
    if (!binary) {
      for (const char* date : {"<date>0001-01-01T00:00:00Z</date>", "<date>4001-01-01T00:00:00Z</date>",
                               "<date>2100-01-01T00:00:00Z</date>", "<date>1969-01-01T00:00:00Z</date>"})
        EXPECT_NE(text.find(date), std::string::npos) << date;
    }
    auto back = vzl::read_info_plist(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->find("Dates"), *d.find("Dates"));
  }
}

}  // namespace
}  // namespace phones_test
