#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "app/fresh.hpp"
#include "app/settings.hpp"
#include "file_access.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

using namespace velto_zozevadir_lib;
namespace fs = std::filesystem;

namespace {

struct FreshFixture : ::testing::Test {
  TestDir dir;
  fs::path exe = dir / "exe";
  std::vector<std::string> calls;
  ResetHooks hooks{[this] { calls.push_back("token"); },
                   [this](const std::string& e) { calls.push_back("password " + e); }};

  void SetUp() override { std::ofstream(exe) << "binary"; }
  void populate() {
    Settings s;
    s.rememberedEmail = "me@x.org";
    s.anisetteUrl = "https://ani";
    s.anisetteLastGood = "https://good";
    s.veltoAccount = "acct";
    s.autoUpdate = false;
    s.startWithComputer = false;
    s.amfiTrustSigner = true;
    ASSERT_TRUE(Settings::save(dir.path, s));
    for (const char* f : {"installs.json", "wireless.json", "keep.txt"}) std::ofstream(dir / f) << "x";
    for (const char* d : {"ipas", "work", "lockdown", "logs"}) {
      fs::create_directories(dir / d / "inner");
      std::ofstream(dir / d / "inner" / "f") << "x";
    }
  }
};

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
  EXPECT_TRUE(check_fresh_install(dir.path, exe, hooks));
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
  EXPECT_EQ(*vz::read_file(dir / "install.json"), install_fingerprint(exe));
}

TEST_F(FreshFixture, SameInstallTouchesNothing) {
  populate();
  std::ofstream(dir / "install.json") << "  " << install_fingerprint(exe) << "\n";
  EXPECT_FALSE(check_fresh_install(dir.path, exe, hooks));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(fs::exists(dir / "installs.json"));
  EXPECT_EQ(Settings::load(dir.path).veltoAccount, "acct");
  // A changed executable is a new installation.
  std::ofstream(exe, std::ios::app) << "more";
  EXPECT_TRUE(check_fresh_install(dir.path, exe, hooks));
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
    auto check = [&] { reset = check_fresh_install(data, exe, hooks); };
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
