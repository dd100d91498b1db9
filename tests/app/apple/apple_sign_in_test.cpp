// The window's sign-in against the Apple fakes: a fresh machine identity is
// provisioned, the code prompt is answered from another command, broken
// anisette servers are passed over, and the good one is remembered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/apple/apple.hpp"
#include "app/apple/keychain_items.hpp"
#include "app/commands.hpp"
#include "fake_anisette.hpp"
#include "fake_grandslam.hpp"
#include "fake_shell.hpp"
#include "keychain_secret.hpp"
#include "secret_service.hpp"
#include "shared_storage.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "test_ca.hpp"
#include "test_dir.hpp"

namespace vzl = velto_zozevadir_lib;

namespace {

vz::Task<void> run_and_mark(vz::Task<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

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
      auto& items = keychain[service];
      if (!items) items = std::make_shared<std::map<std::string, std::string>>();
      return std::make_unique<app_test::SharedMemoryStorage>(items);
    };
  }

  // Runs the sign-in command while `during` answers from "other commands".
  vz::Result<vz::Json> sign_in(std::string email, std::string password,
                               std::function<void()> during = [] {}, bool remember = false) {
    std::optional<vz::Result<vz::Json>> out;
    boost::asio::co_spawn(
        io, [&]() -> vz::Task<void> { out = co_await vzl::sign_in_command(app, email, password, remember); },
        boost::asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool answered = false;
    while (!out && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(20));
      if (!answered && vzl::sign_in_status(state).state == "needsCode") {
        answered = true;
        during();
      }
    }
    io.restart();
    EXPECT_TRUE(out) << "the sign-in did not end";
    return out ? std::move(*out) : vz::Result<vz::Json>(vz::Error(vzl::CommandError::Rejected, "hung"));
  }

  // Runs a task that needs no answer from the window to its end.
  void run(vz::Task<void> task) {
    bool done = false;
    boost::asio::co_spawn(io, run_and_mark(std::move(task), &done), boost::asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
    io.restart();
    EXPECT_TRUE(done) << "the task did not end";
  }
};

}  // namespace

TEST_F(SignInWorld, FirstSignInProvisionsAndTakesTheCodeFromTheWindow) {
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
  EXPECT_EQ(vzl::Settings::load(dir.path).anisetteLastGood, anisette.base_url());
}

TEST_F(SignInWorld, BrokenAnisetteServersArePassedOverAndAWrongPasswordIsNot) {
  fakes::apple::FakeAnisetteServer second;
  // Nothing listens on the first address; the second is good.
  state.apple.anisette_servers = {"https://127.0.0.1:1", second.base_url()};
  apple.account().second_factor = "";
  auto wrong = sign_in(apple.account().email, "not the password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(vzl::sign_in_status(state).state, "failed");
  EXPECT_FALSE(vzl::Settings::load(dir.path).anisetteLastGood);

  auto got = sign_in(apple.account().email, apple.account().password);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(vzl::Settings::load(dir.path).anisetteLastGood, second.base_url());
  EXPECT_EQ(vzl::sign_in_status(state).state, "signedIn");
}

// The remembered password through the real Secret Service (a private D-Bus
// session with its own keyring daemon): kept under the Apple ID as the
// keychain names it, used alone by the next start's sign-in, and gone after
// signing out.
TEST_F(SignInWorld, RememberedPasswordLivesInTheSecretService) {
  if (!tandril_test::inside_secret_service()) {
    tandril_test::run_inside_secret_service("SignInWorld.RememberedPasswordLivesInTheSecretService");
    return;
  }
  namespace keychain = vz::platform::keychain;
  auto probe = keychain::get_password("one.velto.zozevadir.apple-id", "probe@example.com");
  if (!probe && probe.error().is(keychain::KeychainError::Unavailable)) std::_Exit(tandril_test::kNoSecretService);
  const std::string email = apple.account().email, password = apple.account().password;
  apple.account().second_factor = "";
  state.load_saved_password = [this](const std::string& e) { return vzl::load_saved_password(dir.path, e); };

  ASSERT_TRUE(sign_in("  ALICE@Example.COM ", password, [] {}, true).ok());
  auto stored = keychain::get_password("one.velto.zozevadir.apple-id", email);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->value_or(""), password);
  EXPECT_EQ(vzl::Settings::load(dir.path).rememberedEmail, email);

  // The next start: no session, only the remembered e-mail and the keychain.
  state.apple_session.reset();
  vzl::set_sign_in_status(state, vzl::SignInStatus{});
  int logins = apple.stats().inits;
  run(vzl::sign_in_retry_task(app));
  EXPECT_EQ(vzl::sign_in_status(state).state, "signedIn");
  EXPECT_EQ(apple.stats().inits, logins + 1);
  ASSERT_TRUE(state.apple_session);
  EXPECT_EQ(state.apple_session->email, email);

  run(vzl::sign_out_command(app));
  EXPECT_EQ(vzl::load_saved_password(dir.path, email).value_or("unreadable"), std::nullopt);
  EXPECT_FALSE(vzl::Settings::load(dir.path).rememberedEmail);

  // Signing in without "remember" leaves nothing behind either.
  ASSERT_TRUE(sign_in(email, password, [] {}, true).ok());
  ASSERT_TRUE(sign_in(email, password).ok());
  EXPECT_EQ(vzl::load_saved_password(dir.path, email).value_or("unreadable"), std::nullopt);
  EXPECT_FALSE(vzl::Settings::load(dir.path).rememberedEmail);
}
