#include <gtest/gtest.h>

#include "keychain_secret.hpp"
#include "memory_storage.hpp"
#include "secret_service.hpp"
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

}  // namespace

TEST(SecretStorage, MemoryStorageBehaviour) {
  tandril_test::MemoryStorage a, b;
  check_storage(a, b);
}

TEST(SecretStorage, DefaultServiceName) { EXPECT_EQ(KeyringStorage::make_default().service(), "tandril"); }

// Runs itself again inside a private D-Bus session with its own
// gnome-keyring-daemon; skips when the daemon cannot start.
TEST(KeychainIntegration, PasswordsRoundTripThroughSecretService) {
  if (tandril_test::inside_secret_service()) {
    auto probe = vz::platform::keychain::get_password("one.velto.zozevadir.apple-id", "probe@example.com");
    if (!probe && probe.error().is(vz::platform::keychain::KeychainError::Unavailable)) std::_Exit(tandril_test::kNoSecretService);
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
  tandril_test::run_inside_secret_service("KeychainIntegration.PasswordsRoundTripThroughSecretService");
}
