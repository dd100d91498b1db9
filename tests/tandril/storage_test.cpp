#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <libsecret/secret.h>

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

namespace {

// Locks the default collection, as a screen lock or a fresh login would.
void lock_default_collection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_TRUE(service) << (err ? err->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_TRUE(collection) << (err ? err->message : "");
  GList* objects = g_list_append(nullptr, collection);
  GList* locked = nullptr;
  secret_service_lock_sync(service, objects, nullptr, &locked, &err);
  EXPECT_EQ(err, nullptr) << err->message;
  EXPECT_EQ(g_list_length(locked), 1u);
  g_list_free_full(locked, g_object_unref);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

}  // namespace

// The keyring daemon restarts under a running program: the next call meets
// the new daemon. A locked keyring's item is unreadable, never absent.
TEST(KeychainIntegration, NewDaemonIsReachedAndLockedIsNotAbsent) {
  namespace keychain = vz::platform::keychain;
  if (tandril_test::inside_secret_service()) {
    auto probe = keychain::get_password("one.velto.zozevadir.apple-id", "probe@example.com");
    if (!probe && probe.error().is(keychain::KeychainError::Unavailable)) std::_Exit(tandril_test::kNoSecretService);
    KeyringStorage store("one.velto.zozevadir.test-restart");
    ASSERT_TRUE(store.set("before", "kept"));
    ASSERT_EQ(std::system("printf keychain-test | gnome-keyring-daemon --replace --unlock --components=secrets "
                          ">/dev/null 2>&1"),
              0);
    auto after = store.get("before");
    ASSERT_TRUE(after) << after.error().chain_text();
    EXPECT_EQ(after->value_or(""), "kept");
    ASSERT_TRUE(store.set("new", "written")) << "a write on the new daemon";
    EXPECT_EQ(store.get("new")->value_or(""), "written");

    lock_default_collection();
    auto locked = store.get("before");
    ASSERT_FALSE(locked) << "a locked item read as " << (locked->has_value() ? "a value" : "absent");
    EXPECT_TRUE(locked.error().is(keychain::KeychainError::Locked)) << locked.error().chain_text();
    auto absent = store.get("never-set");
    ASSERT_TRUE(absent) << absent.error().chain_text();
    EXPECT_FALSE(absent->has_value());
    return;
  }
  tandril_test::run_inside_secret_service("KeychainIntegration.NewDaemonIsReachedAndLockedIsNotAbsent");
}

// A keyring daemon that starts with the login keyring locked (loaded from
// disk, as after a login that did not unlock it): every item of the program
// is found locked whatever its schema name, never absent; nothing is written
// or deleted; after unlocking, every item is as it was.
TEST(KeychainIntegration, KeyringLoadedLockedFromDiskIsNeverAbsent) {
  namespace keychain = vz::platform::keychain;
  if (!tandril_test::inside_secret_service()) {
    tandril_test::run_inside_secret_service("KeychainIntegration.KeyringLoadedLockedFromDiskIsNeverAbsent");
    return;
  }
  auto probe = keychain::get_password("one.velto.zozevadir.apple-id", "probe@example.com");
  if (!probe && probe.error().is(keychain::KeychainError::Unavailable)) std::_Exit(tandril_test::kNoSecretService);
  KeyringStorage store("one.velto.zozevadir.test-locked-start");
  ASSERT_TRUE(store.set("kept", "the old value"));
  ASSERT_TRUE(store.set_data("bytes", std::string("\x00\x01\x02", 3)));

  tandril_test::stop_keyring_daemon();
  tandril_test::start_keyring_daemon(false);
  ASSERT_TRUE(tandril_test::default_keyring_locked());

  auto expect_locked = [](const vz::Error& e, const char* what) {
    EXPECT_TRUE(e.is(keychain::KeychainError::Locked)) << what << ": " << e.chain_text();
  };
  for (const char* key : {"kept", "bytes"}) {
    auto read = store.get(key);
    ASSERT_FALSE(read) << key << " read as " << (read->has_value() ? "a value" : "absent");
    expect_locked(read.error(), key);
  }
  auto data = store.get_data("bytes");
  ASSERT_FALSE(data);
  expect_locked(data.error(), "get_data");
  // An item that is not there is absent, locked keyring or not.
  auto absent = store.get("never-set");
  ASSERT_TRUE(absent) << absent.error().chain_text();
  EXPECT_FALSE(absent->has_value());

  auto replaced = store.set("kept", "a new value");
  ASSERT_FALSE(replaced);
  expect_locked(replaced.error(), "set over");
  auto added = store.set("new", "a new value");
  ASSERT_FALSE(added);
  expect_locked(added.error(), "set");
  auto removed = store.remove("kept");
  ASSERT_FALSE(removed);
  expect_locked(removed.error(), "remove");
  EXPECT_TRUE(store.remove("never-set"));

  tandril_test::start_keyring_daemon(true);
  ASSERT_FALSE(tandril_test::default_keyring_locked());
  EXPECT_EQ(store.get("kept")->value_or(""), "the old value");
  EXPECT_EQ(store.get_data("bytes")->value_or(""), std::string("\x00\x01\x02", 3));
  auto none = store.get("new");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// With no keyring daemon on the session's bus (which starts none by itself),
// or with no bus at all, every call of the storage fails as Unavailable:
// "not running", never "absent", "locked" or a plain failure.
TEST(KeychainIntegration, NoKeyringDaemonOrNoBusIsUnavailable) {
  namespace keychain = vz::platform::keychain;
  auto expect_unavailable = [] {
    KeyringStorage store("one.velto.zozevadir.test-unavailable");
    auto is_unavailable = [](const vz::Error& e, const char* what) {
      EXPECT_TRUE(e.is(keychain::KeychainError::Unavailable)) << what << ": " << e.chain_text();
    };
    auto got = store.get("k");
    ASSERT_FALSE(got) << "a read answered " << (got->has_value() ? "a value" : "absent");
    is_unavailable(got.error(), "get");
    auto data = store.get_data("k");
    ASSERT_FALSE(data);
    is_unavailable(data.error(), "get_data");
    auto set = store.set("k", "v");
    ASSERT_FALSE(set);
    is_unavailable(set.error(), "set");
    auto set_data = store.set_data("k", "v");
    ASSERT_FALSE(set_data);
    is_unavailable(set_data.error(), "set_data");
    auto removed = store.remove("k");
    ASSERT_FALSE(removed);
    is_unavailable(removed.error(), "remove");
  };
  const char* const name = "KeychainIntegration.NoKeyringDaemonOrNoBusIsUnavailable";
  if (std::getenv("VZ_KEYCHAIN_NO_BUS")) {
    expect_unavailable();
    return;
  }
  if (!tandril_test::inside_secret_service()) {
    tandril_test::run_inside_secret_service(name, false);
    return;
  }
  auto probe = keychain::get_password("one.velto.zozevadir.apple-id", "probe@example.com");
  if (!probe && probe.error().is(keychain::KeychainError::Unavailable)) std::_Exit(tandril_test::kNoSecretService);
  tandril_test::stop_keyring_daemon();
  expect_unavailable();

  // The same program started where the session's bus address leads nowhere,
  // and where there is no address (nor a display to start a bus for).
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string no_bus = std::string(std::getenv("HOME")) + "/no-bus";
  for (const std::string& bus : {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + no_bus,
                                 "-u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=" + no_bus}) {
    const std::string cmd = "env " + bus + " VZ_KEYCHAIN_NO_BUS=1 " + self + " --gtest_filter=" + name + " >" +
                            no_bus + ".log 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream log(no_bus + ".log");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0)
        << bus << ": " << std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  }
}
