/*
 * Checks how the app keeps settings, install records and wireless devices as JSON files in one
 * folder. Most tests make a fresh TestDir, put text or an odd file where a state file belongs, run
 * the load, change or save under test, then compare the values, the bytes on disk, the renamed
 * copies and the captured log lines. Two kinds of bad input are kept apart throughout: content
 * that cannot be used is moved to a ".bad-" name and replaced by defaults, while a file that
 * cannot be opened stays where it is and blocks saving. A log capture has to exist before the call
 * whose lines it checks.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "app/install/velto_app.hpp"
#include "app/installs.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "file_access.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

using namespace velto_zozevadir_lib;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller's next line. An existing file is truncated first, and a failed write goes unreported.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Counts the entries that begin with the file's name plus ".bad-", whatever follows, so tests need
// not know the rest of the name.
size_t count_bad_files(const fs::path& dir, const std::string& name) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".bad-")) ++n;
  return n;
}

// Fixed times on 6 May 2026 in UTC, so expected JSON can be written out by hand: at(1, 250) is
// 2026-05-06T01:00:00.250Z.
vz::UtcTime at(int h, int ms = 0) {
  return vz::UtcTime(sys_days{2026y / 5 / 6} + hours(h)) + milliseconds(ms);
}

}  // namespace

TEST(SettingsFile, ExactTextAndRoundTrip) {
  TestDir dir;
  Settings s;
  s.autoUpdate = true;
  ASSERT_TRUE(Settings::save(dir.path, s));
  // Unset optional fields are written as null, but veltoForgetting and veltoLinks do not appear at
  // all while they are empty.
  EXPECT_EQ(*vz::read_file(dir / "settings.json"),
            "{\n  \"rememberedEmail\": null,\n  \"anisetteUrl\": null,\n  \"anisetteLastGood\": null,\n"
            "  \"veltoAccount\": null,\n  \"autoUpdate\": true,\n  \"startWithComputer\": null,\n"
            "  \"amfiTrustSigner\": null\n}");
  // A quote, a backslash, a newline and a two-byte UTF-8 letter must all survive escaping and
  // parsing.
  s.rememberedEmail = "a\"b\\c\n\xc3\xa9@x";
  s.amfiTrustSigner = false;
  ASSERT_TRUE(Settings::save(dir.path, s));
  EXPECT_EQ(Settings::load(dir.path), s);
  // Text that cannot be written fails the save and leaves the file as it was.
  Settings bad = s;
  // The byte 0xFF can never occur in valid UTF-8, so this string has no JSON form.
  bad.veltoAccount = "\xff";
  EXPECT_FALSE(Settings::save(dir.path, bad));
  EXPECT_EQ(Settings::load(dir.path), s);
}

TEST(SettingsFile, DecodingRules) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"{\"autoUpdate\": false, \"other\": [1, {\"x\": 2}]}", true},
      {"{\"autoUpdate\": true, \"autoUpdate\": false}", false},
      {"{} trailing", false},
      {"[]", false},
      {"  {\"veltoAccount\": null}  \n", true},
  };
  // Unknown keys are skipped whatever their value, and outer white space is allowed. A repeated
  // key, text after the object or a top level that is not an object refuses the whole text.
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(parse_settings("{\"autoUpdate\": false, \"x\": 1}")->autoUpdate, false);
}

// A field of the wrong type is left out on its own: the e-mail, the choices
// and the link beside it still count, and the key is named for the log.
TEST(SettingsFile, WrongTypedFieldIsLeftOutAlone) {
  // The last entry has the right outer type but a wrong value inside it; the whole veltoLinks
  // field is then dropped, not just that one link.
  const std::pair<const char*, const char*> wrong[] = {
      {"veltoForgetting", "7"},      {"veltoForgetting", "{\"a\": 1}"}, {"veltoForgetting", "[\"x\"]"},
      {"autoUpdate", "\"yes\""},   {"anisetteUrl", "false"},         {"veltoLinks", "[1]"},
      {"veltoLinks", "{\"ab\": 3}"},
  };
  for (const auto& [key, value] : wrong) {
    SCOPED_TRACE(std::string(key) + " " + value);
    std::string text = std::string("{\"rememberedEmail\": \"me@x.org\", \"veltoAccount\": \"acct\", "
                                   "\"startWithComputer\": false, \"") +
                       key + "\": " + value + "}";
    // A repeated key would refuse the whole text, so autoUpdate is added only when it is not the
    // key under test. Position 1 is just after the opening brace.
    if (std::string(key) != "autoUpdate") text.insert(1, "\"autoUpdate\": false, ");
    std::vector<std::string> dropped;
    auto s = parse_settings(text, &dropped);
    ASSERT_TRUE(s);
    // The list holds the one bad key and nothing else, so good fields are not reported as dropped.
    EXPECT_EQ(dropped, std::vector<std::string>{key});
    EXPECT_EQ(s->rememberedEmail, "me@x.org");
    EXPECT_EQ(s->veltoAccount, "acct");
    EXPECT_EQ(s->startWithComputer, false);
    if (std::string(key) != "autoUpdate") {
      EXPECT_EQ(s->autoUpdate, false);
    }
    EXPECT_FALSE(s->veltoForgetting);
    EXPECT_TRUE(s->veltoLinks.empty());
  }
  TestDir dir;
  // The same rule through the file: one wrong-typed field is logged by name but does not count as
  // damage, so the file is not renamed.
  write(dir / "settings.json", "{\"autoUpdate\": false, \"veltoForgetting\": 12}");
  vz::log::ScopedCapture cap;
  EXPECT_EQ(Settings::load(dir.path).autoUpdate, false);
  EXPECT_TRUE(fs::exists(dir / "settings.json"));
  EXPECT_EQ(count_bad_files(dir.path, "settings.json"), 0u);
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state", "veltoForgetting of the wrong type"));
}

TEST(SettingsFile, DamagedFileIsKeptAsideAndLogged) {
  TestDir dir;
  // A repeated key makes the text invalid as a whole, so even autoUpdate falls back to its
  // default.
  write(dir / "settings.json", "{\"autoUpdate\": true, \"autoUpdate\": false}");
  vz::log::ScopedCapture cap;
  EXPECT_EQ(Settings::load(dir.path), Settings{});
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  EXPECT_EQ(count_bad_files(dir.path, "settings.json"), 1u);
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state", "settings.json"));
  // A missing file is simply empty, nothing is logged or renamed.
  EXPECT_EQ(Settings::load(dir.path), Settings{});
  // Still the one event from the first load; the second load found no file and added none.
  EXPECT_EQ(cap.events().size(), 1u);
}

TEST(SettingsFile, ConcurrentChangesNeverLoseOne) {
  TestDir dir;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Each thread sets only its own field, so a change must read, edit and save as one step.
    // Otherwise a thread could save a copy read before the other's last change and put an older
    // value back.
    for (int i = 0; i < 50; ++i) (void)Settings::change(dir.path, [&](Settings& s) { s.veltoAccount = "v" + std::to_string(i); });
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (void)Settings::change(dir.path, [&](Settings& s) { s.anisetteUrl = "a" + std::to_string(i); });
  });
  for (auto& t : threads) t.join();
  auto s = Settings::load(dir.path);
  // Both loops end at i = 49, so each field must hold its own thread's last value.
  EXPECT_EQ(s.veltoAccount, "v49");
  EXPECT_EQ(s.anisetteUrl, "a49");
}

TEST(InstallsFile, ExactTextAndRoundTrip) {
  InstallRecord r{"com.a", "com.a.T1", "App", "U1", "Phone", at(1, 250), at(2), "https://x/a.ipa",
                  "/d/ipas/a.ipa", std::nullopt};
  auto text = install_records_text({r});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n  {\n    \"bundleId\": \"com.a\",\n    \"signedBundleId\": \"com.a.T1\",\n"
            "    \"appName\": \"App\",\n    \"udid\": \"U1\",\n    \"deviceName\": \"Phone\",\n"
            "    \"installedAt\": \"2026-05-06T01:00:00.250Z\",\n    \"expiresAt\": \"2026-05-06T02:00:00Z\",\n"
            "    \"ipaUrl\": \"https://x/a.ipa\",\n    \"ipaPath\": \"/d/ipas/a.ipa\",\n    \"absentAt\": null\n  }\n]");
  EXPECT_EQ(*install_records_text({}), "[]");
  auto back = parse_install_records(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), r);
  // A path with a bad byte fails the whole text instead of being altered, since a changed path
  // would no longer name the same file.
  r.ipaPath = "/d/\xff.ipa";
  auto bad = install_records_text({r});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

TEST(InstallsFile, DecodingRules) {
  // The closing brace is left off so that each case can append a field before closing the object.
  std::string base =
      R"({"bundleId":"b","signedBundleId":"s","appName":"n","udid":"u","deviceName":"d",)"
      R"("installedAt":"2026-05-06T03:00:00+02:00","expiresAt":"2026-05-07T00:00:00Z","ipaUrl":"i","ipaPath":"p")";
  auto with_extra = parse_install_records("[" + base + R"(,"extra":1})" + "]");
  ASSERT_TRUE(with_extra);
  // 03:00 at offset +02:00 is 01:00 UTC; times are compared after conversion, not as text.
  EXPECT_EQ(vz::format_rfc3339(with_extra->at(0).installedAt), "2026-05-06T01:00:00Z");
  EXPECT_FALSE(with_extra->at(0).absentAt);
  EXPECT_FALSE(parse_install_records("{}"));
  // From here each case breaks one thing: a cut-off text, a repeated key, an unreadable time and,
  // last, a required field taken out. One bad record refuses the whole list.
  EXPECT_FALSE(parse_install_records("[" + base));
  EXPECT_FALSE(parse_install_records("[" + base + R"(,"ipaPath":"q"})" + "]"));
  EXPECT_FALSE(parse_install_records("[" + base + R"(,"absentAt":"yesterday"})" + "]"));
  std::string missing = base;
  missing.erase(missing.find(R"(,"ipaPath":"p")"));
  EXPECT_FALSE(parse_install_records("[" + missing + "}]"));
}

TEST(InstallsFile, UpsertMovesTheRecordToTheEndAndSaves) {
  TestDir dir;
  boost::asio::io_context io;
  AppState state(dir.path, io.get_executor());
  InstallRecord a{"com.a", "s", "A", "U1", "P", at(1), at(2), "u", "p", std::nullopt};
  // The same bundleId on another udid is a separate record, because the pair of both identifies an
  // install.
  InstallRecord b = a;
  b.udid = "U2";
  upsert_install_record(state, a);
  upsert_install_record(state, b);
  a.appName = "A2";
  // The list goes from [U1, U2] to [U2, U1]: the old U1 record is removed and the new one
  // appended, so the size stays 2.
  upsert_install_record(state, a);
  auto saved = parse_install_records(*vz::read_file(dir / "installs.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->at(0).udid, "U2");
  EXPECT_EQ(saved->at(1).appName, "A2");
  EXPECT_EQ(find_install_record(state, "com.a", "U1")->appName, "A2");
  // The udid is matched with case, so "u1" does not find "U1".
  EXPECT_FALSE(find_install_record(state, "com.a", "u1"));
}

TEST(InstallsFile, IpaPathMustStayInsideIpas) {
  TestDir dir;
  fs::create_directories(dir / "ipas");
  write(dir / "ipas" / "a.ipa", "x");
  // The link's own path lies inside ipas but its target does not, so comparing path text alone
  // would accept it.
  fs::create_symlink("/etc/passwd", dir / "ipas" / "link.ipa");
  EXPECT_TRUE(ipa_path_inside_ipas(dir.path, (dir / "ipas" / "a.ipa").string()));
  // Refused are a path that climbs out through "..", one outside altogether, the link, the ipas
  // folder itself and an empty path.
  for (std::string bad : {(dir / "ipas" / ".." / "installs.json").string(), std::string("/etc/passwd"),
                          (dir / "ipas" / "link.ipa").string(), (dir / "ipas").string(), std::string()})
    EXPECT_FALSE(ipa_path_inside_ipas(dir.path, bad)) << bad;
}

TEST(WirelessFile, ExactTextModeAndRoundTrip) {
  TestDir dir;
  Wireless w;
  w.zozevadirId = "id";
  // The values follow the member order: udid, name, wifiEnabledAt, launcherSecret, wifiRefusedAt,
  // lastIp, setUpAt.
  w.devices.push_back({"U1", "Phone", at(3), std::string(64, 'a'), std::nullopt, "10.0.0.2", at(4)});
  save_wireless(dir.path, w);
  EXPECT_EQ(*vz::read_file(dir / "wireless.json"),
            "{\n  \"zozevadirId\": \"id\",\n  \"devices\": [\n    {\n      \"udid\": \"U1\",\n"
            "      \"name\": \"Phone\",\n      \"wifiEnabledAt\": \"2026-05-06T03:00:00Z\",\n"
            "      \"launcherSecret\": \"" + std::string(64, 'a') + "\",\n      \"wifiRefusedAt\": null,\n"
            "      \"lastIp\": \"10.0.0.2\",\n      \"setUpAt\": \"2026-05-06T04:00:00Z\"\n    }\n  ]\n}");
  // The file holds launcherSecret in plain text, so group and others get no access bits.
  EXPECT_EQ((fs::status(dir / "wireless.json").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_wireless(dir.path), w);
  EXPECT_EQ(wireless_text(Wireless{}), "{\n  \"zozevadirId\": \"\",\n  \"devices\": []\n}");
  // A name that is not UTF-8 never empties the file.
  Wireless odd;
  odd.devices.emplace_back();
  odd.devices[0].udid = "U";
  odd.devices[0].name = "A\xff";
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8. Install paths behave differently:
  // there the same byte makes the text fail.
  EXPECT_NE(wireless_text(odd).find("\"name\": \"A\xEF\xBF\xBD\""), std::string::npos);
  auto no_devices = parse_wireless(R"({"zozevadirId":"keep"})");
  ASSERT_TRUE(no_devices);
  EXPECT_EQ(no_devices->zozevadirId, "keep");
  // A file from before phones carried a set-up time: a phone with Wi-Fi
  // connections on was set up then; a present null stays null.
  auto older = parse_wireless(
      R"({"devices":[{"udid":"a","name":"A","wifiEnabledAt":"2026-05-06T03:00:00Z"},{"udid":"b","name":"B"},)"
      R"({"udid":"c","name":"C","wifiEnabledAt":"2026-05-06T03:00:00Z","setUpAt":null}]})");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->devices[0].setUpAt, at(3));
  EXPECT_FALSE(older->devices[1].setUpAt);
  EXPECT_FALSE(older->devices[2].setUpAt);
  // A device needs its name, and a wrong-typed lastIp refuses the whole text; settings would drop
  // only the field.
  EXPECT_FALSE(parse_wireless(R"({"devices":[{"udid":"u"}]})"));
  EXPECT_FALSE(parse_wireless(R"({"devices":[{"udid":"u","name":"n","lastIp":5}]})"));
}

TEST(WirelessFile, DamagedFileKeptAsideAndStateStartsEmpty) {
  TestDir dir;
  // Two kinds of damage: JSON that stops in the middle, and valid JSON whose field has the wrong
  // type.
  write(dir / "wireless.json", "{\"zozevadirId\": ");
  write(dir / "installs.json", "[{\"bundleId\": 1}]");
  boost::asio::io_context io;
  vz::log::ScopedCapture cap;
  auto state = AppState::load(dir.path, io.get_executor());
  EXPECT_TRUE(state->install_records.copy().empty());
  EXPECT_TRUE(state->wireless_list.copy().zozevadirId.empty());
  EXPECT_EQ(count_bad_files(dir.path, "wireless.json"), 1u);
  EXPECT_EQ(count_bad_files(dir.path, "installs.json"), 1u);
  // One event for each damaged file.
  EXPECT_EQ(cap.events().size(), 2u);
}

TEST(WirelessOperations, IdRefusalEnableAndAddress) {
  TestDir dir;
  boost::asio::io_context io;
  AppState state(dir.path, io.get_executor());
  int browse_starts = 0;
  // Counts the calls in place of a real browse, so the test can check when one is started.
  state.start_wifi_browse = [&](AppState&) { ++browse_starts; };

  auto id = zozevadir_id(state);
  // The text form of a version 4 UUID: 36 characters, with the version digit at index 14, the
  // start of the third group (8 + 1 + 4 + 1).
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // A second call returns the stored id rather than making a new one.
  EXPECT_EQ(zozevadir_id(state), id);

  mark_wifi_refused(state, "U1", "Phone");
  auto w = state.wireless_list.copy();
  ASSERT_EQ(w.devices.size(), 1u);
  EXPECT_TRUE(w.devices[0].wifiRefusedAt);
  // Enabling clears the earlier refusal and starts one browse. An empty name means unknown, so
  // "Phone" stays.
  mark_wifi_enabled(state, "U1", "");
  w = state.wireless_list.copy();
  EXPECT_TRUE(w.devices[0].wifiEnabledAt);
  EXPECT_FALSE(w.devices[0].wifiRefusedAt);
  EXPECT_EQ(w.devices[0].name, "Phone");
  EXPECT_EQ(browse_starts, 1);
  // Once Wi-Fi is enabled a later refusal is not recorded, but the newer name is still taken.
  mark_wifi_refused(state, "U1", "New name");
  w = state.wireless_list.copy();
  EXPECT_FALSE(w.devices[0].wifiRefusedAt);
  EXPECT_EQ(w.devices[0].name, "New name");
  EXPECT_EQ(wifi_enabled_phones(state), std::vector<std::string>{"U1"});

  // An address for an unknown phone adds an entry with an empty name. It is stored in the short
  // lower-case form, so one address has one spelling.
  note_device_address(state, "U2", boost::asio::ip::make_address("FE80:0:0:0:0:0:0:1"));
  w = state.wireless_list.copy();
  ASSERT_EQ(w.devices.size(), 2u);
  EXPECT_EQ(w.devices[1].name, "");
  EXPECT_EQ(w.devices[1].lastIp, "fe80::1");
  EXPECT_FALSE(launcher_secret_for(state, "U2"));
  // Memory and file agree after the calls above, so the changes were saved along the way.
  EXPECT_EQ(load_wireless(dir.path), w);
  // The scope "%2" is cut off before storing, leaving the same text as before.
  note_device_address(state, "U2", boost::asio::ip::make_address("fe80::1%2"));
  EXPECT_EQ(state.wireless_list.copy().devices[1].lastIp, "fe80::1");
}

// A file that is there but cannot be read is never taken for an empty one:
// it stays as it is, the cause is logged, and nothing is saved over it.
TEST(StateFiles, UnreadableFilesAreLeftAndNotSavedOver) {
  TestDir dir;
  const std::string settings_text = "{\"rememberedEmail\": \"me@x.org\", \"autoUpdate\": false}";
  const std::string wireless_text = "{\"zozevadirId\": \"kept-id\", \"devices\": []}";
  const std::string installs_text = "[]";
  write(dir / "settings.json", settings_text);
  write(dir / "wireless.json", wireless_text);
  write(dir / "installs.json", installs_text);
  // Mode 0 makes opening fail while the files themselves stay intact.
  for (const char* f : {"settings.json", "wireless.json", "installs.json"}) ::chmod((dir / f).c_str(), 0);
  boost::asio::io_context io;
  vz::log::ScopedCapture cap;
  // A process with root's rights could open mode 0 files anyway, so the body runs through this
  // helper. A failed ASSERT inside leaves only the lambda, not the test.
  auto why = file_access_test::run_without_override([&] {
    // Readers get the defaults; a change is refused with the cause.
    EXPECT_EQ(Settings::load(dir.path), Settings{});
    auto changed = Settings::change(dir.path, [](Settings& s) { s.veltoAccount = "acct"; });
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().chain_text().find("Permission denied"), std::string::npos) << changed.error().chain_text();

    auto state = AppState::load(dir.path, io.get_executor());
    EXPECT_TRUE(state->wireless_unreadable);
    EXPECT_TRUE(state->installs_unreadable);
    // Both calls would normally save; the flags checked above must hold the saves back, which the
    // text comparison after the lambda proves.
    mark_wifi_enabled(*state, "U1", "Phone");
    upsert_install_record(*state, InstallRecord{.bundleId = "b", .udid = "U1"});
    // A key for the service's app could not be kept: none is made.
    Phone phone;
    phone.udid = "U1";
    EXPECT_FALSE(velto_app_key_step(*state, phone, dir / "V.app"));
  });
  ASSERT_EQ(why, "");
  // Access is given back before reading, so a difference in the text can only come from a save.
  for (auto [file, text] : {std::pair{"settings.json", settings_text}, std::pair{"wireless.json", wireless_text},
                            std::pair{"installs.json", installs_text}}) {
    ::chmod((dir / file).c_str(), 0600);
    EXPECT_EQ(vz::read_file(dir / file).value_or(""), text) << file;
    EXPECT_EQ(count_bad_files(dir.path, file), 0u) << file;
    EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state", std::string("could not read ") + file))
        << file;
  }
  // The settings' cause is logged once, not at every read.
  size_t settings_lines = 0;
  // Both Settings::load and Settings::change met the unreadable file, yet only one line is
  // expected.
  for (const auto& e : cap.events())
    if (e.message.find("could not read settings.json") != std::string::npos) ++settings_lines;
  EXPECT_EQ(settings_lines, 1u);
  // Readable again, the file is read again.
  EXPECT_EQ(Settings::load(dir.path).rememberedEmail, "me@x.org");
}

// Whatever stands in a state file's place is answered at once: a link (to a
// device or a file), a FIFO, a folder, a file far too large. It is kept aside
// like a damaged file, and a link's target is never touched.
TEST(StateFiles, SpecialFilesAreKeptAsideAtOnce) {
  struct Case {
    const char* name;
    // Puts the odd entry at file; dir is where a case can place a link's target.
    std::function<void(const fs::path& file, const fs::path& dir)> make;
  };
  // These would trip a plain open and read: /dev/zero never ends, and opening a FIFO for reading
  // waits until a writer comes.
  const Case cases[] = {
      {"link to /dev/zero", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); }},
      {"link to a file",
       [](const fs::path& f, const fs::path& d) {
         write(d / "target", "{}");
         fs::create_symlink(d / "target", f);
       }},
      {"FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      {"50 MB file",
       [](const fs::path& f, const fs::path&) {
         write(f, "{}");
         // Grows the two-byte file to 50 × 1,048,576 = 52,428,800 bytes; the added part reads as
         // zeros.
         fs::resize_file(f, 50u << 20);
       }},
  };
  for (const auto& c : cases) {
    for (const char* name : {"settings.json", "wireless.json", "installs.json"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + name);
      TestDir dir;
      c.make(dir / name, dir.path);
      vz::log::ScopedCapture cap;
      boost::asio::io_context io;
      // Both loads are needed, since this one handles settings.json and AppState::load the other
      // two. Together they must rename the entry exactly once.
      EXPECT_EQ(Settings::load(dir.path), Settings{});
      auto state = AppState::load(dir.path, io.get_executor());
      // A replaced file is not an unreadable one: with the flags unset, later saves are allowed.
      EXPECT_FALSE(state->wireless_unreadable);
      EXPECT_FALSE(state->installs_unreadable);
      EXPECT_EQ(count_bad_files(dir.path, name), 1u);
      EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state", name));
      // The target exists only in the "link to a file" case; its text shows that the link was
      // moved and not what it points to.
      if (fs::exists(dir / "target")) { EXPECT_EQ(vz::read_file(dir / "target").value_or(""), "{}"); }
      // The next save writes a plain file in its place.
      ASSERT_TRUE(Settings::change(dir.path, [](Settings& s) { s.autoUpdate = false; }));
      EXPECT_EQ(Settings::load(dir.path).autoUpdate, false);
    }
  }
}

// What was read is kept only while the file stays the same: a file written
// anew from outside, even of the same size, is read again.
TEST(SettingsFile, KeptSettingsFollowTheFile) {
  TestDir dir;
  write(dir / "settings.json", "{\"veltoAccount\": \"aaaa\"}");
  EXPECT_EQ(Settings::load(dir.path).veltoAccount, "aaaa");
  // Nothing changed in between, so this load may use the kept settings and must give the same
  // answer.
  EXPECT_EQ(Settings::load(dir.path).veltoAccount, "aaaa");
  // "bbbb" is as long as "aaaa", so the file size alone cannot reveal the change.
  write(dir / "settings.json", "{\"veltoAccount\": \"bbbb\"}");
  EXPECT_EQ(Settings::load(dir.path).veltoAccount, "bbbb");
  auto other = dir / "other.json";
  write(other, "{\"veltoAccount\": \"cccc\"}");
  // The rename puts a different file under the same name, again of equal size, without writing to
  // the old one.
  fs::rename(other, dir / "settings.json");
  EXPECT_EQ(Settings::load(dir.path).veltoAccount, "cccc");
  // Removal must also discard what was kept; otherwise "cccc" would outlive its file.
  fs::remove(dir / "settings.json");
  EXPECT_EQ(Settings::load(dir.path), Settings{});
}
