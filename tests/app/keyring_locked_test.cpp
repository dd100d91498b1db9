// The companion on a keyring daemon that starts with the login keyring locked
// (loaded from disk, as after a login that did not unlock it), or that is not
// running at all: start-up, a relink, an install request, the sign-in and an
// unlink clear nothing and make nothing new, and each says what to do about
// the keyring; once the keyring is back and unlocked, the device token, the
// account label and its link id, the Apple ID password, the anisette
// identity and the signing key are all as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/apple/apple.hpp"
#include "app/app_handle.hpp"
#include "app/errors.hpp"
#include "app/jobs.hpp"
#include "app/lib.hpp"
#include "app/phones/mux.hpp"
#include "app/servers/local_api.hpp"
#include "app/service/job_commands.hpp"
#include "app/service/velto.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "fake_anisette.hpp"
#include "fake_grandslam.hpp"
#include "fake_shell.hpp"
#include "keychain_secret.hpp"
#include "read_only.hpp"
#include "secret_service.hpp"
#include "support/run_task.hpp"
#include "tandril/sideload/signing_key.hpp"
#include "tandril/util/storage.hpp"
#include "test_ca.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"
#include "vz/http_client.hpp"
#include "vz/log.hpp"

namespace fs = std::filesystem;
namespace vzl = velto_zozevadir_lib;
namespace keychain = vz::platform::keychain;

namespace {

const std::string kLockedSentence = "This computer's keychain is locked, so unlock it and try again.";
const std::string kNotRunningSentence = "Your desktop's keyring is not running, so start it and try again.";
const std::string kToken = "7f3a9c0e5b1d2468ace013579bdf2468ace013579bdf2468ace013579bdf0123";

// What the user has in the keychain and in the settings.
struct Kept {
  std::optional<std::string> token, password, anisette, key;
  std::string settings;
  bool operator==(const Kept&) const = default;
};

struct LockedKeyringWorld {
  TestDir dir;
  fs::path data = dir / "data";
  fs::path exe = dir / "velto-zozevadir";
  boost::asio::io_context io;
  vz::platform::testing::FakeShell shell;
  fakes::apple::FakeGrandSlam apple;
  fakes::apple::FakeAnisetteServer anisette;

  LockedKeyringWorld() {
    std::ofstream(exe) << "the program";
    apple.account().second_factor = "";
  }
  ~LockedKeyringWorld() { vzl::reset_mux_choice_for_tests(); }

  const std::string& email() { return apple.account().email; }

  // One start of the program on the data folder, its Apple peers the fakes.
  vzl::AppHandle start(bool& reset) {
    vzl::SetupOptions options;
    options.args = {"velto-zozevadir", "--minimized"};
    options.data_dir = data;
    options.exe = exe;
    auto out = vzl::setup(options, io.get_executor());
    EXPECT_TRUE(out) << out.error().chain_text();
    reset = out->reset;
    auto& apple_config = out->state->apple;
    apple_config.grandslam_base = apple.base_url();
    apple_config.two_factor_base = apple.base_url();
    apple_config.extra_trust_anchors = {fakes::apple::test_ca().ca_pem};
    apple_config.anisette_servers = {anisette.base_url()};
    return vzl::AppHandle{shell, out->state, io.get_executor()};
  }

  template <class T>
  T run(vz::Task<T> task) {
    return vz_test::run_on(io, std::move(task), std::chrono::seconds(150));
  }
  void run(vz::Task<void> task) {
    run([](vz::Task<void> t) -> vz::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }

  tandril::util::keyring_storage::KeyringStorage keys{"one.velto.zozevadir"};

  Kept read_kept() {
    Kept k;
    auto read = [](std::string_view service, std::string_view account) {
      auto got = keychain::get_password(service, account);
      EXPECT_TRUE(got) << service << ": " << got.error().chain_text();
      return got.value_or(std::nullopt);
    };
    k.token = read("one.velto.zozevadir.velto-account", "device-token");
    k.password = read("one.velto.zozevadir.apple-id", email());
    k.anisette = read(vzl::anisette_keychain_service(anisette.base_url()), "anisette_state");
    k.key = read("one.velto.zozevadir", tandril::sideload::key_entry_name(email()));
    k.settings = vz::read_file(data / "settings.json").value_or("");
    return k;
  }

  // The local API of `state` on a port of the system's choice, and a client
  // that calls it as the service's page would.
  uint16_t serve_api(const std::shared_ptr<vzl::AppState>& state) {
    uint16_t port = 0;
    vzl::LocalApiConfig config;
    config.port = 0;
    boost::asio::co_spawn(io, vzl::serve_local_api(state, config, [&](uint16_t p) { port = p; }),
                          boost::asio::detached);
    vz_test::drive(io, [&] { return port != 0 || state->local_api_status.copy().has_value(); },
                   std::chrono::seconds(150));
    return port;
  }
  std::pair<long, std::string> call_api(uint16_t port, const std::string& path, const vz::Json& body) {
    auto client = vz::http::Client::create(vz::http::ClientOptions{});
    EXPECT_TRUE(client);
    vz::http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.headers.add("Host", "127.0.0.1:" + std::to_string(port));
    r.headers.add("Origin", "https://velto.app");
    r.headers.add("Content-Type", "application/json");
    r.body = body.dump();
    auto sent = run((*client)->send(std::move(r)));
    EXPECT_TRUE(sent) << sent.error().chain_text();
    return sent ? std::pair{sent->status, sent->body} : std::pair{0L, std::string()};
  }
};

bool logged(const vz::log::ScopedCapture& cap, std::string_view text) {
  for (const auto& e : cap.events())
    if (e.message.find(text) != std::string::npos) return true;
  return false;
}

// Inside the private session (whose bus starts a keyring daemon by itself
// only with `start_on_demand`); false (and the test done) outside it.
bool inside(const std::string& name, bool start_on_demand) {
  if (!tandril_test::inside_secret_service()) {
    tandril_test::run_inside_secret_service(name, start_on_demand);
    return false;
  }
  auto probe = keychain::get_password("one.velto.zozevadir.apple-id", "probe@example.com");
  if (!probe && probe.error().is(keychain::KeychainError::Unavailable)) std::_Exit(tandril_test::kNoSecretService);
  return true;
}

// The first start, a sign-in that remembers the password (and provisions an
// anisette identity), a link, and the signing key the Sign step makes: what
// the keychain then holds.
Kept sign_in_link_and_make_the_key(LockedKeyringWorld& w) {
  bool reset = false;
  {
    vzl::AppHandle app = w.start(reset);
    EXPECT_TRUE(reset);
    auto signed_in = w.run(vzl::sign_in_command(app, w.email(), w.apple.account().password, true));
    EXPECT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_TRUE(vzl::link_velto_account(*app.state, kToken, "mia@example.com"));
    EXPECT_TRUE(tandril::sideload::load_or_create_key(w.keys, w.email()));
  }
  const Kept before = w.read_kept();
  EXPECT_EQ(before.token, kToken);
  EXPECT_EQ(before.password, w.apple.account().password);
  EXPECT_TRUE(before.anisette && before.key);
  const vzl::Settings settings = vzl::Settings::load(w.data);
  EXPECT_EQ(settings.veltoAccount, "mia@example.com");
  EXPECT_EQ(settings.veltoLinks, (std::map<std::string, std::string>{{vzl::link_id(kToken), "mia@example.com"}}));
  EXPECT_EQ(settings.rememberedEmail, w.email());
  EXPECT_EQ(w.anisette.conversations().size(), 1u);
  return before;
}

// A start on a keyring that cannot give what it keeps (`trouble`): the
// start's sign-in, a relink and an install request from the service's page,
// an install from the window, the install's sign-in and signing key, the
// sign-in from the window (whose anisette identity is in the keychain) and an
// unlink each stop with `said`, and nothing is cleared or made new.
void every_action_says(LockedKeyringWorld& w, keychain::KeychainError trouble, const std::string& said) {
  const std::string settings = vz::read_file(w.data / "settings.json").value_or("");
  const size_t provisioned = w.anisette.conversations().size();
  const int logins = w.apple.stats().inits;
  vz::log::ScopedCapture cap;
  bool reset = true;
  vzl::AppHandle app = w.start(reset);
  auto& state = app.state;
  EXPECT_FALSE(reset);
  EXPECT_EQ(vz::read_file(w.data / "settings.json").value_or(""), settings);
  // The sign-in of the start waits for a password it cannot read.
  w.run(vzl::sign_in_retry_task(app));
  EXPECT_EQ(vzl::sign_in_status(*state).state, "signedOut");
  EXPECT_EQ(vzl::apple_id_kept_away(*state), said);

  // A relink and an install request from the service's page.
  uint16_t port = w.serve_api(state);
  ASSERT_NE(port, 0);
  auto relink = w.call_api(port, "/link", {{"token", std::string(64, 'b')}, {"account", "leo@example.com"}});
  EXPECT_EQ(relink.first, 500);
  EXPECT_EQ(relink.second, vz::Json({{"error", said}}).dump());
  auto install = w.call_api(port, "/install", {{"ipaUrl", "https://api.velto.app/ipa/a.ipa"}});
  EXPECT_EQ(install.first, 409);
  EXPECT_EQ(install.second, vz::Json({{"error", said}}).dump());
  EXPECT_TRUE(vzl::all_jobs(*state).empty());

  // An install from the window, the install's sign-in and its signing key.
  auto from_window = w.run(vzl::install_velto_app(app, std::nullopt));
  ASSERT_FALSE(from_window);
  EXPECT_EQ(from_window.error().message(), said);
  auto install_sign_in = w.run(vzl::ensure_signed_in(app, false));
  ASSERT_FALSE(install_sign_in);
  EXPECT_EQ(install_sign_in.error().message(), said);
  auto key = tandril::sideload::load_or_create_key(w.keys, w.email());
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is(trouble)) << key.error().chain_text();
  EXPECT_EQ(vzl::explain_error(key.error()), said);

  // The sign-in from the window.
  auto signed_in = w.run(vzl::sign_in_command(app, w.email(), w.apple.account().password, true));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message(), said);
  EXPECT_EQ(vzl::sign_in_status(*state).message, said);

  // An unlink would leave a token behind: it says so instead.
  auto unlinked = w.run(vzl::unlink_velto(state));
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().message(), said);

  EXPECT_EQ(vz::read_file(w.data / "settings.json").value_or(""), settings);
  EXPECT_EQ(w.anisette.conversations().size(), provisioned);
  EXPECT_EQ(w.apple.stats().inits, logins);
  for (const char* made : {"No existing anisette state found", "Resetting anisette state",
                           "a new install of Velto Zozevadir", "the account link was left half saved"})
    EXPECT_FALSE(logged(cap, made)) << made;
}

// With the keyring back and unlocked, the keychain holds what it held, and
// the next start signs in by itself with the same password and identity.
void all_is_there(LockedKeyringWorld& w, const Kept& before) {
  tandril_test::start_keyring_daemon(true);
  ASSERT_FALSE(tandril_test::default_keyring_locked());
  EXPECT_EQ(w.read_kept(), before);
  const size_t provisioned = w.anisette.conversations().size();
  const int logins = w.apple.stats().inits;
  {
    bool reset = true;
    vzl::AppHandle app = w.start(reset);
    EXPECT_FALSE(reset);
    w.run(vzl::sign_in_retry_task(app));
    EXPECT_EQ(vzl::sign_in_status(*app.state).state, "signedIn");
    EXPECT_EQ(w.apple.stats().inits, logins + 1);
    EXPECT_EQ(w.anisette.conversations().size(), provisioned);
    EXPECT_EQ(vzl::apple_id_email(*app.state), w.email());
  }
  EXPECT_EQ(w.read_kept(), before);
}

}  // namespace

TEST(LockedKeyring, NothingIsClearedOrMadeNewAndAllIsThereAfterUnlocking) {
  if (!inside("LockedKeyring.NothingIsClearedOrMadeNewAndAllIsThereAfterUnlocking", true)) return;
  LockedKeyringWorld w;
  const Kept before = sign_in_link_and_make_the_key(w);
  ASSERT_FALSE(testing::Test::HasFailure());

  // The user logs in again without unlocking the login keyring.
  tandril_test::stop_keyring_daemon();
  tandril_test::start_keyring_daemon(false);
  ASSERT_TRUE(tandril_test::default_keyring_locked());
  every_action_says(w, keychain::KeychainError::Locked, kLockedSentence);

  all_is_there(w, before);
}

// The keyring daemon is stopped (and the session's bus starts none by
// itself): every action says to start it.
TEST(LockedKeyring, NoKeyringRunningAsksToStartItAndAllIsThereAfterwards) {
  if (!inside("LockedKeyring.NoKeyringRunningAsksToStartItAndAllIsThereAfterwards", false)) return;
  LockedKeyringWorld w;
  const Kept before = sign_in_link_and_make_the_key(w);
  ASSERT_FALSE(testing::Test::HasFailure());

  tandril_test::stop_keyring_daemon();
  every_action_says(w, keychain::KeychainError::Unavailable, kNotRunningSentence);

  all_is_there(w, before);
}

// A newer build started while the login keyring was locked leaves the
// keychain's part of its reset in keychain-forget.json, and the record then
// cannot be written over (a read-only mount of it, which stops root too).
// Once the keyring is unlocked, the senders' reads (as the presence and
// update ticks make them) forget the last installation's token and password
// once; the window's sign-in saves the password again, and the reads and a
// start after it keep it and sign in with it; what the record would not take
// is said once, and the record is left as it was.
TEST(LockedKeyring, ARecordThatCannotBeWrittenOverKeepsThePasswordSavedAfterIt) {
  if (!inside("LockedKeyring.ARecordThatCannotBeWrittenOverKeepsThePasswordSavedAfterIt", true)) return;
  LockedKeyringWorld w;
  (void)sign_in_link_and_make_the_key(w);
  ASSERT_FALSE(testing::Test::HasFailure());

  std::ofstream(w.exe, std::ios::app) << ", a newer build";
  tandril_test::stop_keyring_daemon();
  tandril_test::start_keyring_daemon(false);
  ASSERT_TRUE(tandril_test::default_keyring_locked());
  bool reset = false;
  (void)w.start(reset);
  ASSERT_TRUE(reset);
  const fs::path record = w.data / "keychain-forget.json";
  const std::string bytes = vz::read_file(record).value_or("");
  ASSERT_NE(bytes, "");

  vz::log::ScopedCapture cap;
  const std::string ran = read_only_test::run_on_read_only_mounts({record}, [&] {
    tandril_test::start_keyring_daemon(true);
    auto ticks = [&] {
      for (int tick = 0; tick < 10; ++tick) EXPECT_FALSE(vzl::read_link_token(w.data).value_or(std::nullopt));
    };
    ticks();
    Kept now = w.read_kept();
    EXPECT_FALSE(now.token);
    EXPECT_FALSE(now.password);

    bool again = true;
    vzl::AppHandle app = w.start(again);
    EXPECT_FALSE(again);
    auto signed_in = w.run(vzl::sign_in_command(app, w.email(), w.apple.account().password, true));
    EXPECT_TRUE(signed_in) << (signed_in ? "" : signed_in.error().message());
    ticks();
    EXPECT_EQ(w.read_kept().password, w.apple.account().password);
    EXPECT_EQ(app.state->load_saved_password(w.email()).value_or(std::nullopt), w.apple.account().password);

    // A start signs in by itself with the password saved.
    vzl::AppHandle later = w.start(again);
    EXPECT_FALSE(again);
    w.run(vzl::sign_in_retry_task(later));
    EXPECT_EQ(vzl::sign_in_status(*later.state).state, "signedIn");
    EXPECT_EQ(w.read_kept().password, w.apple.account().password);
  });
  ASSERT_EQ(ran, "");
  size_t said = 0;
  std::map<std::string, int> warnings;
  for (const auto& e : cap.events()) {
    if (e.level != vz::log::Level::Warn || e.target != "velto_zozevadir_lib::fresh") continue;
    said += e.message.find("could not write keychain-forget.json anew") != std::string::npos;
    EXPECT_EQ(++warnings[e.message], 1) << e.message;
  }
  EXPECT_EQ(said, 1u);
  EXPECT_EQ(vz::read_file(record).value_or(""), bytes);
}
