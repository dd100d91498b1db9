#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "keychain_secret.hpp"
#include "memory_storage.hpp"
#include "tandril/util/storage.hpp"

using tandril::util::keyring_storage::KeyringStorage;
using tandril::util::storage::Storage;

namespace {

// The behaviour every storage must show, run on the memory storage and on
// the Secret Service.
void check_storage(Storage& a, Storage& b) {
  auto absent = a.get("never-set");
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(a.remove("never-set"));

  ASSERT_TRUE(a.set("k", "first"));
  ASSERT_TRUE(a.set("k", "second"));
  EXPECT_EQ(a.get("k")->value_or(""), "second");

  std::string bytes("\x00\x01\xfe\xff secret", 11);
  ASSERT_TRUE(a.set_data("blob", bytes));
  EXPECT_EQ(a.get("blob")->value_or(""), "AAH+/yBzZWNyZXQ=");
  EXPECT_EQ(a.get_data("blob")->value_or(""), bytes);

  ASSERT_TRUE(a.set("bad", "AAH+/yBzZWNyZXQ"));
  EXPECT_FALSE(a.get_data("bad"));
  ASSERT_TRUE(a.set("stray", "AB=="));
  EXPECT_FALSE(a.get_data("stray"));

  // Separate services keep separate entries under one key.
  ASSERT_TRUE(b.set("k", "other"));
  EXPECT_EQ(a.get("k")->value_or(""), "second");
  EXPECT_EQ(b.get("k")->value_or(""), "other");

  EXPECT_TRUE(a.remove("k"));
  EXPECT_FALSE(a.get("k")->has_value());
  EXPECT_EQ(b.get("k")->value_or(""), "other");
  for (const char* key : {"blob", "bad", "stray"}) EXPECT_TRUE(a.remove(key));
  EXPECT_TRUE(b.remove("k"));
}

constexpr int kNoDaemon = 77;

}  // namespace

TEST(SecretStorage, MemoryStorageBehaviour) {
  tandril_test::MemoryStorage a, b;
  check_storage(a, b);
}

TEST(SecretStorage, DefaultServiceName) { EXPECT_EQ(KeyringStorage::make_default().service(), "tandril"); }

// Runs itself again inside a private D-Bus session with its own
// gnome-keyring-daemon; skips when the daemon cannot start.
TEST(KeychainIntegration, PasswordsRoundTripThroughSecretService) {
  if (std::getenv("VZ_KEYCHAIN_INNER")) {
    auto probe = vz::platform::keychain::get_password("one.velto.zozevadir.apple-id", "probe@example.com");
    if (!probe && probe.error().is(vz::platform::keychain::KeychainError::Unavailable)) std::_Exit(kNoDaemon);
    KeyringStorage a("one.velto.zozevadir.test-a"), b("one.velto.zozevadir.test-b");
    check_storage(a, b);
    // The remembered Apple ID password.
    KeyringStorage apple("one.velto.zozevadir.apple-id");
    ASSERT_TRUE(apple.set("alice@example.com", "p\xc3\xa4ssw\xc3\xb6rd"));
    EXPECT_EQ(apple.get("alice@example.com")->value_or(""), "p\xc3\xa4ssw\xc3\xb6rd");
    EXPECT_TRUE(apple.remove("alice@example.com"));
    EXPECT_FALSE(apple.get("alice@example.com")->has_value());
    return;
  }
  if (access("/usr/bin/dbus-run-session", X_OK) != 0 || access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  char tmpl[] = "/tmp/vz-keychain-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = "timeout 120 env HOME=" + home + " XDG_DATA_HOME=" + home + "/data XDG_RUNTIME_DIR=" + home +
                    " XDG_CONFIG_HOME=" + home + "/config VZ_KEYCHAIN_INNER=1 dbus-run-session -- sh -c '"
                    "printf keychain-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit " +
                    std::to_string(kNoDaemon) + "; exec \"$0\" --gtest_filter=KeychainIntegration.*' " + self +
                    " 2>&1";
  int rc = std::system(cmd.c_str());
  std::filesystem::remove_all(home);
  int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (code == kNoDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start a Secret Service here";
  EXPECT_EQ(code, 0) << "the Secret Service run failed";
}
