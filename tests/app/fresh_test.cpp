#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/fresh.hpp"
#include "app/settings.hpp"
#include "file_access.hpp"
#include "keychain_secret.hpp"
#include "read_only.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

using namespace velto_zozevadir_lib;
namespace fs = std::filesystem;

namespace velto_zozevadir_lib {
// A forget as a failure shows it.
void PrintTo(const KeychainForget& f, std::ostream* out) {
  *out << "{deviceToken " << f.deviceToken << ", oldLinks " << ::testing::PrintToString(f.oldLinks) << ", passwords "
       << ::testing::PrintToString(f.passwords) << "}";
}
}  // namespace velto_zozevadir_lib

namespace {

struct FreshFixture : ::testing::Test {
  TestDir dir;
  fs::path exe = dir / "exe";
  std::vector<std::string> calls;
  // What the keychain refuses to delete, as a locked keyring or one that is
  // not running does.
  bool refuse_token = false, refuse_password = false;
  ForgetHooks hooks{[this](const std::vector<std::string>&) -> vz::Status {
                      calls.push_back("token");
                      if (refuse_token) return vz::Error(vz::platform::keychain::KeychainError::Locked, "locked");
                      return vz::ok();
                    },
                    [this](const std::string& e) -> vz::Status {
                      calls.push_back("password " + e);
                      if (refuse_password)
                        return vz::Error(vz::platform::keychain::KeychainError::Unavailable, "no Secret Service");
                      return vz::ok();
                    }};

  // A start as start-up makes it: the reset check, then what the keychain
  // still has to forget.
  bool start(const fs::path& data, const fs::path& program) {
    bool reset = check_fresh_install(data, program);
    (void)finish_keychain_forget(data, hooks);
    return reset;
  }

  void SetUp() override { std::ofstream(exe) << "binary"; }
  void populate() { populate_in(dir.path); }
  void populate_in(const fs::path& data) {
    Settings s;
    s.rememberedEmail = "me@x.org";
    s.anisetteUrl = "https://ani";
    s.anisetteLastGood = "https://good";
    s.veltoAccount = "acct";
    s.autoUpdate = false;
    s.startWithComputer = false;
    s.amfiTrustSigner = true;
    ASSERT_TRUE(Settings::save(data, s));
    for (const char* f : {"installs.json", "wireless.json", "keep.txt"}) std::ofstream(data / f) << "x";
    for (const char* d : {"ipas", "work", "lockdown", "logs"}) {
      fs::create_directories(data / d / "inner");
      std::ofstream(data / d / "inner" / "f") << "x";
    }
  }
  // Nothing the user has was reset: the keychain was not asked to forget,
  // and what populate_in put in `data` is there.
  void expect_all_kept(const fs::path& data) {
    EXPECT_TRUE(calls.empty());
    Settings s = Settings::load(data);
    EXPECT_EQ(s.veltoAccount, "acct");
    EXPECT_EQ(s.rememberedEmail, "me@x.org");
    EXPECT_EQ(s.anisetteLastGood, "https://good");
    for (const char* kept : {"installs.json", "wireless.json", "ipas/inner/f", "work/inner/f", "lockdown/inner/f"})
      EXPECT_TRUE(fs::exists(data / kept)) << kept;
  }
  // A reset forgot the account and removed the phones' and packages' files.
  void expect_reset(const fs::path& data) {
    EXPECT_EQ(calls, (std::vector<std::string>{"token", "password me@x.org"}));
    EXPECT_FALSE(Settings::load(data).veltoAccount);
    for (const char* gone : {"installs.json", "wireless.json", "ipas", "work", "lockdown"})
      EXPECT_FALSE(fs::exists(data / gone)) << gone;
  }
};

// The files kept aside as a damaged `name` (install.json unless told) in
// `data`.
std::vector<fs::path> kept_aside(const fs::path& data, const std::string& name = "install.json") {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with(name + ".bad-")) out.push_back(e.path());
  return out;
}

// A new modification time, as a rebuild or a copy gives.
void touch(const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 7;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(FreshFixture, FingerprintFields) {
  auto fp = install_fingerprint(exe);
  EXPECT_TRUE(fp.starts_with(std::string(VZ_VERSION) + "|" + exe.string() + "|6|")) << fp;
  EXPECT_EQ(install_fingerprint(""), std::string(VZ_VERSION) + "||0|0");
  EXPECT_EQ(install_fingerprint(dir / "missing"), std::string(VZ_VERSION) + "|" + (dir / "missing").string() + "|0|0");
  // A path that is not UTF-8 is written as display text.
  EXPECT_EQ(install_fingerprint(dir / "a\xff"),
            std::string(VZ_VERSION) + "|" + (dir / "a").string() + "\xEF\xBF\xBD|0|0");
}

TEST_F(FreshFixture, NewInstallRemovesExactlyWhatItShould) {
  populate();
  EXPECT_TRUE(start(dir.path, exe));
  EXPECT_EQ(calls, (std::vector<std::string>{"token", "password me@x.org"}));
  Settings s = Settings::load(dir.path);
  EXPECT_FALSE(s.rememberedEmail);
  EXPECT_FALSE(s.anisetteLastGood);
  EXPECT_FALSE(s.veltoAccount);
  EXPECT_EQ(s.anisetteUrl, "https://ani");
  EXPECT_EQ(s.autoUpdate, false);
  EXPECT_EQ(s.startWithComputer, false);
  EXPECT_EQ(s.amfiTrustSigner, true);
  for (const char* gone : {"installs.json", "wireless.json", "ipas", "work", "lockdown"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  for (const char* kept : {"keep.txt", "logs/inner/f", "settings.json"}) EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_EQ(*vz::read_file(dir / "install.json"), install_record(install_fingerprint(exe)));
}

// A new installation is recorded at the start that sees it, whatever the
// keychain can do: the data folder's part is done and install.json written
// at once, and the keychain's part waits in keychain-forget.json, each item
// struck off on its own as the keychain forgets it; the reset never runs
// again.
TEST_F(FreshFixture, KeychainThatCannotForgetWaitsAloneForLater) {
  struct Case {
    const char* name;
    bool token, password;  // refused
    bool first_start;      // no install.json at all
  };
  const Case cases[] = {
      {"token refused", true, false, false},
      {"password refused", false, true, false},
      {"both refused", true, true, false},
      {"both refused at the first start", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir top;
    auto data = top / "data";
    fs::create_directories(data);
    populate_in(data);
    const std::string other = std::string("0.0.1") + install_fingerprint(exe).substr(std::string(VZ_VERSION).size());
    if (!c.first_start) {
      ASSERT_TRUE(vz::write_file_atomic(data / "install.json", other));
    }
    refuse_token = c.token;
    refuse_password = c.password;
    calls.clear();
    vz::log::ScopedCapture cap;
    EXPECT_TRUE(start(data, exe));
    expect_reset(data);
    EXPECT_EQ(*vz::read_file(data / "install.json"), install_record(install_fingerprint(exe)));
    KeychainForget left;
    left.deviceToken = c.token;
    if (c.password) left.passwords = {"me@x.org"};
    EXPECT_EQ(read_keychain_forget(data).value_or(KeychainForget{}), left);
    EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::fresh", "stay unused until it can"));

    // What this installation makes is kept by the starts after it.
    std::ofstream(data / "wireless.json") << "this installation's";
    ASSERT_TRUE(Settings::change(data, [](Settings& s) { s.rememberedEmail = "new@x.org"; }));
    calls.clear();
    EXPECT_FALSE(start(data, exe));
    EXPECT_EQ(read_keychain_forget(data).value_or(KeychainForget{}), left);
    refuse_token = refuse_password = false;
    calls.clear();
    EXPECT_FALSE(start(data, exe));
    std::vector<std::string> asked;
    if (c.token) asked.push_back("token");
    if (c.password) asked.push_back("password me@x.org");
    EXPECT_EQ(calls, asked);
    EXPECT_FALSE(fs::exists(data / "keychain-forget.json"));
    EXPECT_EQ(*vz::read_file(data / "wireless.json"), "this installation's");
    EXPECT_EQ(Settings::load(data).rememberedEmail, "new@x.org");
    calls.clear();
    EXPECT_FALSE(start(data, exe));
    EXPECT_TRUE(calls.empty());
  }
}

// Entries the reset cannot remove, as a run with sudo leaves them (a folder
// of another user inside, one the program's user may not write): what can
// go goes, the rest is set aside under a name nothing reads, or logged with
// its path when even that is refused; the installation is recorded either
// way, and the next start is not a new installation.
TEST_F(FreshFixture, EntryThatCannotBeRemovedNeverMakesANewInstallationAgain) {
  struct Case {
    const char* name;
    bool sticky;  // the data folder is another user's and sticky, and so is the entry: not even a rename
  };
  for (const Case c : {Case{"set aside", false}, Case{"left in place", true}}) {
    SCOPED_TRACE(c.name);
    TestDir top;
    auto data = top / "data";
    fs::create_directories(data);
    populate_in(data);
    fs::create_directories(data / "lockdown" / "root-owned");
    std::ofstream(data / "lockdown" / "root-owned" / "record.plist") << "x";
    ASSERT_EQ(::chown((data / "lockdown" / "root-owned").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod((data / "lockdown" / "root-owned").c_str(), 0755), 0);
    if (c.sticky) {
      ASSERT_EQ(::chown((data / "lockdown").c_str(), 4321, 4321), 0);
      ASSERT_EQ(::chmod((data / "lockdown").c_str(), 0755), 0);
      ASSERT_EQ(::chown(data.c_str(), 4321, 4321), 0);
      ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
    }
    calls.clear();
    vz::log::ScopedCapture cap;
    bool reset = false;
    // As an ordinary user: without the capabilities that let root past
    // permissions and ownership.
    ASSERT_EQ(file_access_test::run_without_override([&] { reset = start(data, exe); }, true), "");
    EXPECT_TRUE(reset);
    EXPECT_EQ(*vz::read_file(data / "install.json"), install_record(install_fingerprint(exe)));
    for (const char* gone : {"installs.json", "wireless.json", "ipas", "work"})
      EXPECT_FALSE(fs::exists(data / gone)) << gone;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("lockdown.left-")) aside.push_back(e.path());
    if (c.sticky) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(fs::exists(data / "lockdown" / "root-owned" / "record.plist"));
      EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::fresh",
                               (data / "lockdown").string() + " after a reset, left as it is"));
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_FALSE(fs::exists(data / "lockdown"));
      EXPECT_TRUE(fs::exists(aside[0] / "root-owned" / "record.plist"));
      EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::fresh", "set it aside as"));
    }
    // This installation's files are there at the next starts.
    std::ofstream(data / "installs.json") << "[]";
    for (int again = 0; again < 2; ++again) {
      bool later = true;
      ASSERT_EQ(file_access_test::run_without_override([&] { later = start(data, exe); }, true), "");
      EXPECT_FALSE(later);
      EXPECT_TRUE(fs::exists(data / "installs.json"));
    }
    ::chown(data.c_str(), 0, 0);
    ::chmod(data.c_str(), 0700);
  }
}

// Every order of a reset's steps cut short by a kill: whatever was done, the
// next start finishes the reset once and the keychain's part names the
// e-mail, so the old password is still forgotten; what the settings lost is
// never lost from the record.
TEST_F(FreshFixture, ResetCutShortAfterAnyStepIsFinishedOnceByTheNextStart) {
  // The steps a kill can fall between, done by hand in the order the reset
  // does them, then a whole start.
  const int steps = 4;
  for (int done = 0; done <= steps; ++done) {
    SCOPED_TRACE("killed after step " + std::to_string(done));
    TestDir top;
    auto data = top / "data";
    fs::create_directories(data);
    populate_in(data);
    KeychainForget noted;
    noted.deviceToken = true;
    noted.passwords = {"me@x.org"};
    if (done >= 1) {
      ASSERT_TRUE(note_keychain_forget(data, noted));
    }
    if (done >= 2) {
      ASSERT_TRUE(Settings::change(data, [](Settings& s) {
        s.rememberedEmail.reset();
        s.veltoAccount.reset();
        s.anisetteLastGood.reset();
      }));
    }
    if (done >= 3) fs::remove_all(data / "ipas");
    if (done >= 4) fs::remove(data / "installs.json");
    calls.clear();
    EXPECT_TRUE(start(data, exe));
    expect_reset(data);
    EXPECT_FALSE(fs::exists(data / "keychain-forget.json"));
    calls.clear();
    EXPECT_FALSE(start(data, exe));
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(FreshFixture, SameInstallTouchesNothing) {
  populate();
  std::ofstream(dir / "install.json") << "  " << install_fingerprint(exe) << "\n";
  EXPECT_FALSE(start(dir.path, exe));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(fs::exists(dir / "installs.json"));
  EXPECT_EQ(Settings::load(dir.path).veltoAccount, "acct");
  // A changed executable is a new installation.
  std::ofstream(exe, std::ios::app) << "more";
  EXPECT_TRUE(start(dir.path, exe));
  EXPECT_FALSE(fs::exists(dir / "installs.json"));
}

// Only a missing install.json means a new installation. One that is there
// but cannot be read, or is no plain file, resets nothing: the token, the
// settings and the phones' files stay, and the cause is logged.
TEST_F(FreshFixture, InstallFileThatCannotBeReadResetsNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> make;
    bool as_user;  // needs the permissions of an ordinary user
  };
  const Case cases[] = {
      {"mode 000", [](const fs::path& d) { ::chmod((d / "install.json").c_str(), 0); }, true},
      {"data folder closed", [](const fs::path& d) { ::chmod(d.c_str(), 0); }, true},
      {"FIFO",
       [](const fs::path& d) {
         fs::remove(d / "install.json");
         ::mkfifo((d / "install.json").c_str(), 0600);
       },
       false},
      {"link to /dev/zero",
       [](const fs::path& d) {
         fs::remove(d / "install.json");
         fs::create_symlink("/dev/zero", d / "install.json");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir top;
    auto data = top / "data";
    fs::create_directories(data);
    std::ofstream(data / "install.json") << "an older install";
    std::ofstream(data / "installs.json") << "[]";
    Settings s;
    s.veltoAccount = "acct";
    ASSERT_TRUE(Settings::save(data, s));
    c.make(data);
    calls.clear();
    vz::log::ScopedCapture cap;
    bool reset = true;
    auto check = [&] { reset = start(data, exe); };
    if (c.as_user) ASSERT_EQ(file_access_test::run_without_override(check), "");
    else check();
    ::chmod(data.c_str(), 0700);
    if (!fs::is_symlink(data / "install.json")) ::chmod((data / "install.json").c_str(), 0600);
    EXPECT_FALSE(reset);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(fs::exists(data / "installs.json"));
    EXPECT_EQ(Settings::load(data).veltoAccount, "acct");
    EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::fresh", "could not read install.json"));
  }
}

// An install.json that holds no fingerprint at all is damage, not another
// installation: nothing is reset, the damaged file is kept aside with its
// bytes, and this build's fingerprint takes its place.
TEST_F(FreshFixture, DamagedInstallFileResetsNothing) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& fingerprint)> content;
  };
  const Case cases[] = {
      {"cut after the path", [](const std::string& fp) { return fp.substr(0, fp.rfind('|', fp.rfind('|') - 1)); }},
      {"cut inside the version", [](const std::string&) { return std::string("0."); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"stray byte", [](const std::string& fp) { return fp + "\xc3"; }},
      {"binary", [](const std::string&) { return std::string("\x7f" "ELF\x02\x01\x01\x00\x00\xff\xfe|1|2", 15); }},
      {"NUL inside", [](const std::string& fp) { return fp.substr(0, 3) + std::string(1, '\0') + fp.substr(3); }},
      {"size not decimal", [](const std::string&) { return std::string(VZ_VERSION) + "|/bin/x|12a|5"; }},
      {"time not decimal", [](const std::string&) { return std::string(VZ_VERSION) + "|/bin/x|12|-5"; }},
      {"no version", [](const std::string&) { return std::string("|/bin/x|12|5"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir top;
    auto data = top / "data";
    fs::create_directories(data);
    populate_in(data);
    std::string bytes = c.content(install_fingerprint(exe));
    ASSERT_TRUE(vz::write_file_atomic(data / "install.json", bytes));
    calls.clear();
    vz::log::ScopedCapture cap;
    EXPECT_FALSE(start(data, exe));
    expect_all_kept(data);  // the token and the saved password stay too
    EXPECT_EQ(*vz::read_file(data / "install.json"), install_record(install_fingerprint(exe)));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("install.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*vz::read_file(aside[0]), bytes);
    EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state", "kept the damaged install.json as"));
    // The next start sees the same installation.
    EXPECT_FALSE(start(data, exe));
    EXPECT_TRUE(calls.empty());
  }
}

// A well-formed fingerprint of another build, path, size or time is another
// installation, even where the path holds "|".
TEST_F(FreshFixture, OtherBuildsFingerprintResets) {
  auto fp = install_fingerprint(exe);
  auto size_at = fp.rfind('|', fp.rfind('|') - 1);
  const std::pair<const char*, std::string> cases[] = {
      {"other version", "0.0.1" + fp.substr(fp.find('|'))},
      {"other path", std::string(VZ_VERSION) + "|/opt/a|b/velto" + fp.substr(size_at)},
      {"empty path", std::string(VZ_VERSION) + "|" + fp.substr(size_at)},
      {"other size", fp.substr(0, size_at) + "|999" + fp.substr(fp.rfind('|'))},
      {"other time", fp.substr(0, fp.rfind('|')) + "|0"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(is_install_fingerprint(text));
    populate();
    ASSERT_TRUE(vz::write_file_atomic(dir / "install.json", text + "\n"));
    calls.clear();
    EXPECT_TRUE(start(dir.path, exe));
    EXPECT_EQ(calls, (std::vector<std::string>{"token", "password me@x.org"}));
    EXPECT_FALSE(fs::exists(dir / "installs.json"));
    EXPECT_FALSE(fs::exists(dir / "lockdown"));
    EXPECT_EQ(*vz::read_file(dir / "install.json"), install_record(fp));
    for (const auto& e : fs::directory_iterator(dir.path))
      EXPECT_FALSE(e.path().filename().string().starts_with("install.json.bad-")) << e.path();
  }
}

// install.json as the program wrote it, then damaged as a crash, a full disk
// or a hand in an editor damage a file: cut at every length, one digit more,
// the text twice, a byte-order mark in front, one digit changed. None of it
// is another build: nothing is reset, the damage is kept aside and the
// record written anew.
TEST_F(FreshFixture, DamagedRealInstallFileIsNeverAnotherBuild) {
  TestDir first;
  ASSERT_TRUE(start(first.path, exe));
  const std::string real = *vz::read_file(first / "install.json");
  std::vector<std::pair<std::string, std::string>> damaged;
  for (size_t n = 0; n < real.size(); ++n) damaged.emplace_back("cut to " + std::to_string(n), real.substr(0, n));
  damaged.emplace_back("a digit appended", real + "7");
  damaged.emplace_back("written twice", real + real);
  damaged.emplace_back("written twice on two lines", real + "\n" + real);
  damaged.emplace_back("a byte-order mark in front", "\xEF\xBB\xBF" + real);
  std::string changed = real;
  changed.back() = changed.back() == '1' ? '2' : '1';
  damaged.emplace_back("the last digit changed", changed);
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    TestDir top;
    auto data = top / "data";
    fs::create_directories(data);
    populate_in(data);
    ASSERT_TRUE(vz::write_file_atomic(data / "install.json", bytes));
    calls.clear();
    EXPECT_FALSE(start(data, exe));
    expect_all_kept(data);
    EXPECT_EQ(*vz::read_file(data / "install.json"), real);
    auto aside = kept_aside(data);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*vz::read_file(aside[0]), bytes);
    EXPECT_FALSE(start(data, exe));
    EXPECT_TRUE(calls.empty());
  }
}

// What the program wrote for another build of itself is another
// installation: the executable touched, grown or moved, and install.json of
// an older version (the bare fingerprint), also where the program's folder
// name holds a tab.
TEST_F(FreshFixture, AnotherBuildStartsOver) {
  auto older = [](const fs::path& data, fs::path& e) {
    auto fp = install_fingerprint(e);
    ASSERT_TRUE(vz::write_file_atomic(data / "install.json", "0.1.10" + fp.substr(fp.find('|'))));
  };
  auto moved = [](const fs::path&, fs::path& e) {
    auto to = e.parent_path().parent_path() / "moved";
    fs::create_directories(to);
    fs::rename(e, to / e.filename());
    e = to / e.filename();
  };
  struct Case {
    const char* name;
    const char* folder;
    std::function<void(const fs::path& data, fs::path& exe)> change;
  };
  const Case cases[] = {
      {"touched", "bin", [](const fs::path&, fs::path& e) { touch(e); }},
      {"grown", "bin", [](const fs::path&, fs::path& e) { std::ofstream(e, std::ios::app) << "more"; }},
      {"moved", "bin", moved},
      {"an older version's file", "bin", older},
      {"touched, in a folder whose name holds a tab", "my\tbin", [](const fs::path&, fs::path& e) { touch(e); }},
      {"moved out of a folder whose name holds a tab", "my\tbin", moved},
      {"an older version's file, in a folder whose name holds a tab", "my\tbin", older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir top;
    auto data = top / "data";
    fs::create_directories(data);
    fs::create_directories(top / c.folder);
    fs::path program = top / c.folder / "velto-zozevadir";
    std::ofstream(program) << "binary";
    ASSERT_TRUE(start(data, program));  // the first start
    populate_in(data);
    c.change(data, program);
    calls.clear();
    EXPECT_TRUE(start(data, program));
    expect_reset(data);
    EXPECT_EQ(*vz::read_file(data / "install.json"), install_record(install_fingerprint(program)));
    EXPECT_TRUE(kept_aside(data).empty());
  }
}

// The program's own record, and its bare fingerprint, are the same
// installation whatever its path holds.
TEST_F(FreshFixture, OwnFingerprintWhateverThePathHolds) {
  for (std::string folder : {"a\tb", "a\nb", "a|b", "a|1|2", " spaced ", "a\rb\x7f\x01", "not UTF-8 \xff"}) {
    SCOPED_TRACE(folder);
    TestDir top;
    auto data = top / "data";
    fs::create_directories(data);
    fs::create_directories(top / folder);
    fs::path program = top / folder / "velto-zozevadir";
    std::ofstream(program) << "binary";
    ASSERT_TRUE(start(data, program));
    populate_in(data);
    auto fp = install_fingerprint(program);
    for (const std::string& text : {install_record(fp), install_record(fp) + "\n", fp, " " + fp + "\n"}) {
      ASSERT_TRUE(vz::write_file_atomic(data / "install.json", text));
      calls.clear();
      EXPECT_FALSE(start(data, program));
      expect_all_kept(data);
      EXPECT_EQ(*vz::read_file(data / "install.json"), text);  // nothing written
      EXPECT_TRUE(kept_aside(data).empty());
    }
  }
}

// A password is settled before anything reads or replaces it: the last
// installation's password of that e-mail is forgotten first and struck off,
// so one saved after it is never forgotten by the reset; a keychain that
// cannot forget it stops the read or the save with its error.
TEST_F(FreshFixture, PasswordSavedAfterTheForgetWasNotedIsNeverForgotten) {
  KeychainForget noted;
  noted.passwords = {"me@x.org", "other@x.org"};
  ASSERT_TRUE(note_keychain_forget(dir.path, noted));
  refuse_password = true;
  EXPECT_FALSE(settle_password_forget(dir.path, " ME@x.org", hooks.forget_password));
  EXPECT_EQ(read_keychain_forget(dir.path).value_or(KeychainForget{}), noted);
  refuse_password = false;
  calls.clear();
  EXPECT_TRUE(settle_password_forget(dir.path, " ME@x.org", hooks.forget_password));
  EXPECT_TRUE(settle_password_forget(dir.path, "new@x.org", hooks.forget_password));
  EXPECT_EQ(calls, std::vector<std::string>{"password me@x.org"});
  calls.clear();
  EXPECT_TRUE(finish_keychain_forget(dir.path, hooks).empty());
  EXPECT_EQ(calls, std::vector<std::string>{"password other@x.org"});
  EXPECT_FALSE(fs::exists(dir / "keychain-forget.json"));
}

// A keychain-forget.json the program may not read, left by a new
// installation whose keyring was locked: its own of mode 000, another user's
// of mode 0600 as a run with sudo leaves it, or one that can be neither read
// nor set aside (the data folder another user's and sticky). It says nothing
// sure, as a damaged record does: it is set aside where it can be, the
// forget goes on for whatever token the keychain holds, a password is read
// and saved meanwhile, and once the keychain answers the forget is done and
// never asked for again in the run.
TEST_F(FreshFixture, RecordThatCannotBeReadIsSetAsideAndTheForgetGoesOn) {
  struct Case {
    const char* name;
    bool another_users;  // else the program's user's own, of mode 000
    bool stuck;          // nor can it be set aside or written over
  };
  const Case cases[] = {
      {"mode 000", false, false},
      {"another user's, mode 0600", true, false},
      {"neither readable nor removable", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir top;
    auto data = top / "data";
    auto record = data / "keychain-forget.json";
    fs::create_directories(data);
    populate_in(data);
    refuse_token = refuse_password = true;
    ASSERT_TRUE(start(data, exe));
    const std::string bytes = vz::read_file(record).value_or("");
    ASSERT_NE(bytes, "");
    ASSERT_EQ(::chmod(record.c_str(), c.another_users ? 0600 : 0), 0);
    if (c.another_users) {
      ASSERT_EQ(::chown(record.c_str(), 4321, 4321), 0);
    }
    if (c.stuck) {
      ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
      ASSERT_EQ(::chown(data.c_str(), 4321, 4321), 0);
    }
    vz::log::ScopedCapture cap;
    const std::string ran = file_access_test::run_without_override(
        [&] {
          KeychainForget unknown;
          unknown.deviceToken = true;
          calls.clear();
          EXPECT_EQ(finish_keychain_forget(data, hooks), unknown);
          EXPECT_EQ(finish_keychain_forget(data, hooks), unknown);
          EXPECT_TRUE(settle_password_forget(data, "new@x.org", hooks.forget_password));
          refuse_token = refuse_password = false;
          EXPECT_TRUE(finish_keychain_forget(data, hooks).empty());
          EXPECT_TRUE(finish_keychain_forget(data, hooks).empty());
          EXPECT_TRUE(settle_password_forget(data, "new@x.org", hooks.forget_password));
          // The token only: the last installation's password is not named.
          EXPECT_EQ(calls, (std::vector<std::string>{"token", "token", "token"}));
          EXPECT_FALSE(check_fresh_install(data, exe));
        },
        true);
    ASSERT_EQ(ran, "");
    auto aside = kept_aside(data, "keychain-forget.json");
    if (c.stuck) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(vz::read_file(record).value_or(""), bytes);
      size_t logged = 0;
      for (const auto& e : cap.events())
        logged += e.message.find("could not keep the damaged keychain-forget.json aside") != std::string::npos;
      EXPECT_EQ(logged, 1u);
    } else {
      EXPECT_FALSE(fs::exists(record));
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(vz::read_file(aside[0]).value_or(""), bytes);
      EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state",
                               "kept the damaged keychain-forget.json as"));
    }
    ::chown(data.c_str(), 0, 0);
    ::chmod(data.c_str(), 0700);
  }
}

namespace {

// How a keychain-forget.json the program can read may refuse to be written
// over, to root too: immutable, under a read-only mount of itself or of the
// data folder, or in a data folder the program's user may not write (as an
// ordinary user meets it).
enum class Unwritable { Immutable, FileMountedReadOnly, FolderMountedReadOnly, FolderNotTheUsers };

// Runs `step` while the record in `data` cannot be written over as `how`
// says; empty when it ran, else why not.
std::string with_unwritable_record(Unwritable how, const fs::path& data, const std::function<void()>& step) {
  const fs::path record = data / "keychain-forget.json";
  switch (how) {
    case Unwritable::Immutable: {
      if (auto why = read_only_test::set_immutable(record, true); !why.empty()) return why;
      step();
      return read_only_test::set_immutable(record, false);
    }
    case Unwritable::FileMountedReadOnly:
      return read_only_test::run_on_read_only_mounts({record}, step);
    case Unwritable::FolderMountedReadOnly:
      return read_only_test::run_on_read_only_mounts({data}, step);
    case Unwritable::FolderNotTheUsers: {
      if (::chmod(data.c_str(), 0555) != 0) return "chmod failed";
      auto why = file_access_test::run_without_override(step);
      ::chmod(data.c_str(), 0700);
      return why;
    }
  }
  return "no such way";
}

}  // namespace

// A pending keychain-forget.json the program can read but not write over. In
// every order of the senders' reads (each finishes what the keychain can, as
// the presence and update ticks do), a save of a password it names, and the
// keychain starting to answer: each item is forgotten once and never asked
// for again in the run, so a password saved meanwhile stays; the save goes on
// once the keychain answers; what the file would not take is said once, and
// no warning comes twice; the record is left as it was, with no temporary
// file beside it.
TEST_F(FreshFixture, RecordThatCannotBeWrittenOverIsKeptInMemoryAndSaidOnce) {
  const std::pair<const char*, Unwritable> ways[] = {
      {"immutable", Unwritable::Immutable},
      {"a read-only mount of the record", Unwritable::FileMountedReadOnly},
      {"a read-only mount of the data folder", Unwritable::FolderMountedReadOnly},
      {"a data folder the user may not write", Unwritable::FolderNotTheUsers},
  };
  enum Event { Ticks, Saves, Answers };
  const char* const names[] = {"ticks", "saves", "answers"};
  for (const auto& [way, how] : ways) {
    std::vector<Event> order = {Ticks, Saves, Answers};
    do {
      std::string trace = std::string(way) + ":";
      for (Event e : order) trace += std::string(" ") + names[e];
      SCOPED_TRACE(trace);
      TestDir top;
      const auto data = top / "data";
      const auto record = data / "keychain-forget.json";
      fs::create_directories(data);
      KeychainForget noted;
      noted.deviceToken = true;
      noted.oldLinks = {"0123456789abcdef"};
      noted.passwords = {"me@x.org", "other@x.org"};
      ASSERT_TRUE(note_keychain_forget(data, noted));
      const std::string bytes = vz::read_file(record).value_or("");
      ASSERT_NE(bytes, "");
      refuse_token = refuse_password = true;
      calls.clear();
      size_t answered_at = 0;
      bool saved = false;
      vz::log::ScopedCapture cap;
      const std::string ran = with_unwritable_record(how, data, [&] {
        auto ticks = [&] {
          for (int tick = 0; tick < 5; ++tick) (void)finish_keychain_forget(data, hooks);
        };
        for (Event e : order) {
          switch (e) {
            case Ticks:
              ticks();
              break;
            case Saves: {
              auto settled = settle_password_forget(data, " Me@x.org", hooks.forget_password);
              EXPECT_EQ(static_cast<bool>(settled), !refuse_password) << (settled ? "" : settled.error().chain_text());
              saved = static_cast<bool>(settled);
              break;
            }
            case Answers:
              refuse_token = refuse_password = false;
              answered_at = calls.size();
              break;
          }
        }
        ticks();
        EXPECT_TRUE(finish_keychain_forget(data, hooks).empty());
        EXPECT_EQ(read_keychain_forget(data).value_or(noted), KeychainForget{});
        if (!saved) {
          EXPECT_TRUE(settle_password_forget(data, "me@x.org", hooks.forget_password));
        }
      });
      ASSERT_EQ(ran, "");
      std::vector<std::string> since(calls.begin() + static_cast<std::ptrdiff_t>(answered_at), calls.end());
      std::sort(since.begin(), since.end());
      EXPECT_EQ(since, (std::vector<std::string>{"password me@x.org", "password other@x.org", "token"}));
      size_t said = 0;
      std::map<std::string, int> warnings;
      for (const auto& event : cap.events()) {
        if (event.level != vz::log::Level::Warn) continue;
        said += event.message.find("could not write keychain-forget.json anew") != std::string::npos;
        EXPECT_EQ(++warnings[event.message], 1) << event.message;
      }
      EXPECT_EQ(said, 1u);
      EXPECT_EQ(vz::read_file(record).value_or(""), bytes);
      EXPECT_TRUE(vz::atomic_write_leftovers(record).empty());
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The program writes every key of keychain-forget.json once, and its token
// part as true or false. A record without the token part, with it null or
// not a boolean, or with a key twice (the last one false) is damage: it is
// kept aside with its bytes, forgetting the token is still to do, and that
// is written in its place. A record in the program's form reads as it is.
TEST_F(FreshFixture, RecordNotAsTheProgramWritesItIsDamaged) {
  const std::string rest = R"("oldLinks": ["0123456789abcdef"], "passwords": ["me@x.org"])";
  struct Case {
    const char* name;
    std::string text;
    bool damaged;
  };
  const Case cases[] = {
      {"token part null", R"({"deviceToken": null, )" + rest + "}", true},
      {"token part missing", "{" + rest + "}", true},
      {"token part a text", R"({"deviceToken": "false", )" + rest + "}", true},
      {"token part twice, the last false", R"({"deviceToken": true, "deviceToken": false, )" + rest + "}", true},
      {"passwords twice, the last empty", R"({"deviceToken": false, )" + rest + R"(, "passwords": []})", true},
      {"old links twice", R"({"deviceToken": true, )" + rest + R"(, "oldLinks": []})", true},
      {"as written, token done", R"({"deviceToken": false, )" + rest + "}", false},
      {"as written, token to do", R"({"deviceToken": true, )" + rest + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir top;
    ASSERT_TRUE(vz::write_file_atomic(top / "keychain-forget.json", c.text));
    KeychainForget expected;
    expected.deviceToken = true;
    if (!c.damaged) {
      expected.deviceToken = c.text.find(R"("deviceToken": true)") != std::string::npos;
      expected.oldLinks = {"0123456789abcdef"};
      expected.passwords = {"me@x.org"};
    }
    EXPECT_EQ(read_keychain_forget(top.path).value_or(KeychainForget{}), expected);
    auto aside = kept_aside(top.path, "keychain-forget.json");
    if (c.damaged) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(vz::read_file(aside[0]).value_or(""), c.text);
      // The forget of the token is on the file now, read as it is.
      fs::remove(aside[0]);
      EXPECT_EQ(read_keychain_forget(top.path).value_or(KeychainForget{}), expected);
      EXPECT_TRUE(kept_aside(top.path, "keychain-forget.json").empty());
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(vz::read_file(top / "keychain-forget.json").value_or(""), c.text);
    }
  }
}
