// The window's sign-in against the Apple fakes: a fresh machine identity is
// provisioned, the code prompt is answered from another command, broken
// anisette servers are passed over, and the good one is remembered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/apple.hpp"
#include "app/commands.hpp"
#include "fake_anisette.hpp"
#include "fake_grandslam.hpp"
#include "fake_shell.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "test_ca.hpp"
#include "test_dir.hpp"

namespace vzl = velto_zozevadir_lib;

namespace {

// A keychain service kept in memory and shared by the storages made for it.
class SharedMemoryStorage : public tandril::util::storage::Storage {
 public:
  // The map is shared, not copied: storages made from one pointer see each other's writes, so what
  // one sign-in stores is there for the next.
  explicit SharedMemoryStorage(std::shared_ptr<std::map<std::string, std::string>> items) : items_(std::move(items)) {}
  vz::Status set(std::string_view key, std::string_view value) override {
    (*items_)[std::string(key)] = std::string(value);
    return vz::ok();
  }
  // A key that was never set gives a successful result holding an empty optional, which keeps
  // "nothing stored" apart from an error.
  vz::Result<std::optional<std::string>> get(std::string_view key) override {
    auto it = items_->find(std::string(key));
    if (it == items_->end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Removing an absent key is ok too, because erasing by key does nothing then.
  vz::Status remove(std::string_view key) override {
    items_->erase(std::string(key));
    return vz::ok();
  }

 private:
  std::shared_ptr<std::map<std::string, std::string>> items_;
};

// The member order matters: app takes io's executor and state refers into app, so io has to be
// built first and destroyed last of the three. gtest makes a new fixture for each test, so no
// keychain entry carries over between tests.
struct SignInWorld : ::testing::Test {
  TestDir dir;
  boost::asio::io_context io;
  vz::platform::testing::FakeShell shell;
  vzl::AppHandle app{shell, vzl::AppState::load(dir.path, io.get_executor()), io.get_executor()};
  vzl::AppState& state = *app.state;
  fakes::apple::FakeGrandSlam apple;
  fakes::apple::FakeAnisetteServer anisette;
  std::map<std::string, std::shared_ptr<std::map<std::string, std::string>>> keychain;

  SignInWorld() {
    state.apple.grandslam_base = apple.base_url();
    state.apple.two_factor_base = apple.base_url();
    state.apple.extra_trust_anchors = {fakes::apple::test_ca().ca_pem};
    state.apple.anisette_servers = {anisette.base_url()};
    // Each keychain service is a map of its own, kept across sign-ins.
    state.apple.storage = [this](const std::string& service) -> std::unique_ptr<tandril::util::storage::Storage> {
      // The first request for a service leaves a null pointer in the map, which the next line
      // fills. Later requests for the same name find that map again.
      auto& items = keychain[service];
      if (!items) items = std::make_shared<std::map<std::string, std::string>>();
      return std::make_unique<SharedMemoryStorage>(items);
    };
  }

  // Runs the sign-in command while `during` answers from "other commands".
  vz::Result<vz::Json> sign_in(std::string email, std::string password,
                               std::function<void()> during = [] {}) {
    // Stays empty until the command finishes. The coroutine is detached and writes here by
    // reference, so this is both its result and the sign that ends the loop below.
    std::optional<vz::Result<vz::Json>> out;
    boost::asio::co_spawn(
        io, [&]() -> vz::Task<void> { out = co_await vzl::sign_in_command(app, email, password, false); },
        boost::asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool answered = false;
    while (!out && std::chrono::steady_clock::now() < deadline) {
      // Running in 20 ms slices gives control back to the test between them, so it can look at the
      // status and answer the prompt from outside the waiting coroutine.
      io.run_for(std::chrono::milliseconds(20));
      // The flag keeps `during` to one call, even if the status still reads needsCode after a
      // later slice.
      if (!answered && vzl::sign_in_status(state).state == "needsCode") {
        answered = true;
        during();
      }
    }
    // An io_context that ran out of work stays stopped, and running it again would return at once.
    // The restart lets one test sign in twice.
    io.restart();
    EXPECT_TRUE(out) << "the sign-in did not end";
    // On a timeout the caller gets an error, so its own ok() check fails instead of an empty
    // optional being read.
    return out ? std::move(*out) : vz::Result<vz::Json>(vz::Error(vzl::CommandError::Rejected, "hung"));
  }
};

}  // namespace

TEST_F(SignInWorld, FirstSignInProvisionsAndTakesTheCodeFromTheWindow) {
  // The spaces around the address are deliberate: the status and the session must both show it
  // without them.
  auto got = sign_in("  " + apple.account().email + " ", apple.account().password, [&] {
    auto shown = vzl::sign_in_status(state);
    EXPECT_EQ(shown.phoneNumbers.size(), 2u);
    EXPECT_TRUE(vzl::submit_code(state, apple.account().device_code).ok());
  });
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto status = vzl::sign_in_status(state);
  EXPECT_EQ(status.state, "signedIn");
  EXPECT_EQ(status.email, apple.account().email);
  ASSERT_TRUE(state.apple_session && state.apple_session->sideloader);
  EXPECT_EQ(state.apple_session->email, apple.account().email);
  EXPECT_EQ(state.apple_session->sideloader->identity_settings().machine_name, "Velto Zozevadir");
  // The identity was provisioned into the server's own keychain service.
  EXPECT_TRUE(keychain.count(vzl::anisette_keychain_service(anisette.base_url())));
  // Loaded afresh from the folder, so this proves that the address was saved and not just held in
  // memory.
  EXPECT_EQ(vzl::Settings::load(dir.path).anisetteLastGood, anisette.base_url());
}

TEST_F(SignInWorld, BrokenAnisetteServersArePassedOverAndAWrongPasswordIsNot) {
  fakes::apple::FakeAnisetteServer second;
  // Nothing listens on the first address; the second is good.
  state.apple.anisette_servers = {"https://127.0.0.1:1", second.base_url()};
  apple.account().second_factor = "";
  // No callback is passed, so nothing would answer a code prompt in this test.
  auto wrong = sign_in(apple.account().email, "not the password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(vzl::sign_in_status(state).state, "failed");
  // A refused password must leave no server remembered. After the good sign-in below, the second
  // address is saved, not the first in the list.
  EXPECT_FALSE(vzl::Settings::load(dir.path).anisetteLastGood);

  auto got = sign_in(apple.account().email, apple.account().password);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(vzl::Settings::load(dir.path).anisetteLastGood, second.base_url());
  EXPECT_EQ(vzl::sign_in_status(state).state, "signedIn");
}
