// The companion's Apple sign-in: the server list and fail-over rules, the
// code prompt and its answers, the session slot's reuse and the retry waits.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/apple/apple.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "dev_world.hpp"
#include "fake_developer_assets.hpp"
#include "fake_shell.hpp"
#include "keychain_secret.hpp"
#include "tandril/dev/certificates.hpp"
#include "tandril/error.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "test_dir.hpp"
#include "vz/http_client.hpp"

namespace vzl = velto_zozevadir_lib;
using tandril::auth::apple_account::TrustedNumber;
using vzl::CodePromptAnswer;

namespace {

struct AppleFixture : ::testing::Test {
  TestDir dir;
  boost::asio::io_context io;
  vz::platform::testing::FakeShell shell;
  vzl::AppHandle app{shell, vzl::AppState::load(dir.path, io.get_executor()), io.get_executor()};
  vzl::AppState& state = *app.state;

  ~AppleFixture() override { vzl::phone_clock::set_scale(1.0); }

  // Spawns a prompt and runs until it shows; its answer lands in `out`.
  void ask(vzl::CodePrompt prompt, std::optional<CodePromptAnswer>& out,
           std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false)) {
    boost::asio::co_spawn(
        io,
        [&, prompt, stop]() -> vz::Task<void> {
          out = co_await vzl::ask_for_code(app, "mia@example.com", stop, prompt);
        },
        boost::asio::detached);
    io.poll();
  }
  // Runs ensure_signed_in to its end.
  vz::Result<vzl::AppleSlotGuard> signed_in(bool force) {
    std::optional<vz::Result<vzl::AppleSlotGuard>> out;
    boost::asio::co_spawn(
        io, [&]() -> vz::Task<void> { out = co_await vzl::ensure_signed_in(app, force); }, boost::asio::detached);
    settle([&] { return out.has_value(); });
    return std::move(*out);
  }
  // Runs until `done` holds, or a minute has passed (the checks after it
  // then fail).
  void settle(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(20));
      io.restart();
    }
  }
};

vzl::CodePrompt two_numbers() {
  vzl::CodePrompt p;
  p.phone_numbers = {TrustedNumber{"+49 •••• ••12", "12", "sms", 1}, TrustedNumber{"+1 (•••) •••-••34", "34", "sms", 2}};
  return p;
}

}  // namespace

TEST(AppleServers, CandidatesAreNormalisedAndKeptOnce) {
  const std::vector<std::string> builtin = {"https://one.example", "https://two.example/", "https://three.example"};
  struct Case {
    std::optional<std::string> own, last_good;
    std::vector<std::string> want;
  } cases[] = {
      {"  ani.example.org//  ", std::nullopt,
       {"https://ani.example.org", "https://one.example", "https://two.example", "https://three.example"}},
      {"https://one.example", "one.example/", {"https://one.example", "https://two.example", "https://three.example"}},
      {"https://", "   ", {"https://one.example", "https://two.example", "https://three.example"}},
      {"ws://x.example", std::nullopt,
       {"https://ws://x.example", "https://one.example", "https://two.example", "https://three.example"}},
      // A user name or password in an address, and plain http away from this computer, are never used.
      {"https://user:secret@ani.example.org", "http://ani.example.org",
       {"https://one.example", "https://two.example", "https://three.example"}},
      {"http://127.attacker.example", "http://[::1]:9", {"http://[::1]:9", "https://one.example", "https://two.example", "https://three.example"}},
      {"http://127.0.0.1:8080", std::nullopt,
       {"http://127.0.0.1:8080", "https://one.example", "https://two.example", "https://three.example"}},
  };
  for (const auto& c : cases) {
    vzl::Settings s;
    s.anisetteUrl = c.own;
    s.anisetteLastGood = c.last_good;
    EXPECT_EQ(vzl::anisette_candidates(s, builtin), c.want) << c.own.value_or("-");
  }
  EXPECT_TRUE(vzl::anisette_candidates(vzl::Settings{}, {}).empty());
}

TEST(AppleServers, KeychainServiceNamesTheHostWithItsPort) {
  std::pair<const char*, const char*> cases[] = {
      {"https://ani.example.org", "one.velto.zozevadir.anisette.ani.example.org"},
      {"https://ani.example.org/v3/path", "one.velto.zozevadir.anisette.ani.example.org"},
      {"https://ani.example.org:8443/x", "one.velto.zozevadir.anisette.ani.example.org:8443"},
      {"ani.example.org/x", "one.velto.zozevadir.anisette.ani.example.org"},
      {"https://a.example://b/c", "one.velto.zozevadir.anisette.a.example"},
  };
  for (auto [url, want] : cases) EXPECT_EQ(vzl::anisette_keychain_service(url), want) << url;
}

TEST(AppleServers, FailOverOnlyWhenTheAnisetteServerIsAtFault) {
  using H = vz::http::HttpError;
  struct Case {
    const char* name;
    vz::Error error;
    bool fail_over;
  } cases[] = {
      {"identity unknown", tandril::auth_error(-45061, "unknown"), true},
      {"-80045", tandril::wrap(tandril::auth_error(-80045, "x"), "login failed"), true},
      {"-36607", tandril::auth_error(-36607, "x"), true},
      {"wrong password", tandril::auth_error(-22406, "Your Apple ID or password was entered incorrectly."), false},
      {"account code decides before words", tandril::wrap(tandril::auth_error(-20209, "x"), "anisette"), false},
      {"anisette words", tandril::message("Failed to provision anisette"), true},
      {"websocket", tandril::message("WebSocket closed"), true},
      {"anisette and 429", tandril::message("anisette server answered 429"), false},
      {"2fa", tandril::message("2FA needed while provisioning"), false},
      {"time-out", vz::Error(H::Timeout, "timed out"), true},
      {"connect", tandril::wrap(vz::Error(H::Connect, "refused"), "Failed to fetch URL Bag"), true},
      {"503", vz::http::status_error(503, "https://gsa.example/x"), true},
      {"404", vz::http::status_error(404, "https://gsa.example/x"), false},
      {"other", tandril::message("something else"), false},
      // Every server's identity is behind the same locked keyring.
      {"locked keyring",
       tandril::wrap(vz::Error(vz::platform::keychain::KeychainError::Locked, "The keychain item is locked"),
                     "Failed to read the stored anisette state"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(vzl::should_fail_over(c.error), c.fail_over) << c.name;
}

TEST(AppleServers, AppleIdIsTrimmedAndLowerCased) {
  EXPECT_EQ(vzl::apple_id_account("  Mia@Example.COM \t"), "mia@example.com");
  EXPECT_EQ(vzl::apple_id_account("ÄNNE@Éxample.de"), "änne@éxample.de");
  EXPECT_EQ(vzl::apple_id_account(" \u00a0 "), "");
}

TEST(AppleRetry, WaitsDoubleUpToTenMinutes) {
  std::vector<int64_t> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(vzl::retry_wait(i).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{15, 30, 60, 120, 240, 480, 600, 600}));
}

TEST(ApplePrompt, MessageFollowsWhatAppleSaid) {
  struct Case {
    bool way_failed, sms;
    std::optional<std::string> note;
    std::optional<std::string> want;
  } cases[] = {
      {false, false, std::nullopt, std::nullopt},
      {true, true, "-21669", "That way of getting a code did not work, so choose another one below."},
      {false, true, "code -21669", "That code is not right, so check the newest code Apple sent and type it again."},
      {false, false, "The code is INCORRECT",
       "That code is not right, so check the newest code Apple sent and type it again."},
      {false, true, "not sent", "Apple did not send a new text, so type the last code it sent."},
      {false, false, "try later", "Apple did not take that, so press Send again and type the new code."},
  };
  for (const auto& c : cases) {
    vzl::CodePrompt p;
    p.way_failed = c.way_failed;
    p.sent_by_sms = c.sms;
    p.apple_note = c.note;
    EXPECT_EQ(vzl::prompt_message(p), c.want) << c.note.value_or("-");
  }
}

TEST_F(AppleFixture, CodeReachesTheWaitingPromptOnce) {
  EXPECT_EQ(vzl::submit_code(state, "123456").error().message(), "Zozevadir is not waiting for a code right now.");
  EXPECT_EQ(vzl::submit_code(state, "12345").error().message(), "Enter the 6-digit code.");

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<CodePromptAnswer> got;
  vzl::CodePrompt p = two_numbers();
  p.sent_by_sms = true;
  ask(p, got, stop);
  EXPECT_TRUE(stop->load());
  auto shown = vzl::sign_in_status(state);
  EXPECT_EQ(shown.state, "needsCode");
  EXPECT_EQ(shown.email, "mia@example.com");
  EXPECT_TRUE(shown.codeSentBySms);
  ASSERT_EQ(shown.phoneNumbers.size(), 2u);
  EXPECT_EQ(shown.phoneNumbers[1].id, 2u);
  EXPECT_EQ(shown.phoneNumbers[1].number, "+1 (•••) •••-••34");

  EXPECT_TRUE(vzl::submit_code(state, " 12-34 56 ").ok());
  settle([&] { return got.has_value(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, CodePromptAnswer::Kind::Code);
  EXPECT_EQ(got->code, "123456");
  EXPECT_EQ(vzl::sign_in_status(state).state, "signingIn");
  EXPECT_FALSE(vzl::sign_in_status(state).message);
  EXPECT_EQ(vzl::answer_prompt(state, CodePromptAnswer::send_sms(1)).error().message(),
            "Zozevadir is not waiting for a code right now.");
}

TEST_F(AppleFixture, UnansweredPromptCancelsAndTellsTheLateAnswer) {
  vzl::phone_clock::set_scale(0.0001);  // 600 s become 60 ms
  std::optional<CodePromptAnswer> got;
  ask(two_numbers(), got);
  settle([&] { return got.has_value(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, CodePromptAnswer::Kind::Cancel);
  EXPECT_EQ(vzl::answer_prompt(state, CodePromptAnswer::send_to_devices()).error().message(),
            "That sign-in has already ended, so start again.");
  EXPECT_EQ(vzl::answer_prompt(state, CodePromptAnswer::send_to_devices()).error().message(),
            "Zozevadir is not waiting for a code right now.");
}

TEST_F(AppleFixture, ASecondPromptCancelsTheFirst) {
  std::optional<CodePromptAnswer> first, second;
  ask(two_numbers(), first);
  ask(two_numbers(), second);
  settle([&] { return first.has_value(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, CodePromptAnswer::Kind::Cancel);
  EXPECT_FALSE(second);
  EXPECT_TRUE(vzl::answer_prompt(state, CodePromptAnswer::send_sms(2)).ok());
  settle([&] { return second.has_value(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, CodePromptAnswer::Kind::SendSms);
  EXPECT_EQ(second->phone_id, 2u);
}

TEST_F(AppleFixture, SignOutCancelsAPendingPromptAndWaitsForTheSignIn) {
  // A sign-in holding the slot while its prompt waits.
  bool sign_in_ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> vz::Task<void> {
        auto slot = co_await vzl::lock_apple_slot(state);
        auto answer = co_await vzl::ask_for_code(app, "mia@example.com",
                                                 std::make_shared<std::atomic<bool>>(false), two_numbers());
        EXPECT_EQ(answer.kind, CodePromptAnswer::Kind::Cancel);
        sign_in_ended = true;
      },
      boost::asio::detached);
  io.poll();
  bool signed_out = false;
  boost::asio::co_spawn(
      io,
      [&]() -> vz::Task<void> {
        co_await vzl::sign_out_command(app);
        EXPECT_TRUE(sign_in_ended);
        signed_out = true;
      },
      boost::asio::detached);
  settle([&] { return signed_out; });
  EXPECT_TRUE(signed_out);
  EXPECT_EQ(vzl::sign_in_status(state), vzl::SignInStatus{});
}

TEST_F(AppleFixture, SessionIsReusedForSixHours) {
  state.load_saved_password = [](const std::string&) { return std::nullopt; };
  auto young = std::make_shared<vzl::AppleSession>();
  young->email = "mia@example.com";
  young->made_at = vzl::phone_clock::now() - std::chrono::seconds(21'599);
  state.apple_session = young;
  {
    auto got = signed_in(false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->session(), young);
  }
  EXPECT_EQ(signed_in(true).error().message(), "Sign in with your Apple ID in Velto Zozevadir first.");
  state.apple_session->made_at -= std::chrono::seconds(1);
  {
    // Stale, and no saved password: the stale session is handed out.
    auto got = signed_in(false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->session(), young);
  }
  {
    auto got = signed_in(true);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Sign in with your Apple ID in Velto Zozevadir first.");
  }
  state.apple_session.reset();
  EXPECT_EQ(signed_in(false).error().message(), "Sign in with your Apple ID in Velto Zozevadir first.");
}

// A remembered Apple ID whose password a locked keyring keeps: a sign-in that
// needs the password asks to unlock the keyring, a young enough session is
// still used, the background sign-in waits, and nothing is forgotten. A
// keyring that is not running asks to be started.
TEST_F(AppleFixture, LockedKeyringAsksToUnlockAndForgetsNothing) {
  ASSERT_TRUE(vzl::Settings::change(dir.path, [](vzl::Settings& s) { s.rememberedEmail = "mia@example.com"; }));
  int reads = 0;
  state.load_saved_password = [&](const std::string&) -> vz::Result<std::optional<std::string>> {
    ++reads;
    return vz::Error(vz::platform::keychain::KeychainError::Locked, "The keychain item is locked");
  };
  const std::string unlock = "This computer's keychain is locked, so unlock it and try again.";
  EXPECT_EQ(signed_in(false).error().message(), unlock);
  EXPECT_FALSE(vzl::apple_id_email(state));
  EXPECT_EQ(vzl::apple_id_kept_away(state), unlock);

  auto stale = std::make_shared<vzl::AppleSession>();
  stale->email = "mia@example.com";
  stale->made_at = vzl::phone_clock::now() - std::chrono::hours(7);
  state.apple_session = stale;
  {
    auto got = signed_in(false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->session(), stale);
  }
  EXPECT_EQ(signed_in(true).error().message(), unlock);
  state.apple_session.reset();

  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> vz::Task<void> {
        co_await vzl::sign_in_retry_task(app);
        done = true;
      },
      boost::asio::detached);
  settle([&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_EQ(vzl::sign_in_status(state).state, "signedOut");
  EXPECT_EQ(vzl::Settings::load(dir.path).rememberedEmail, std::optional<std::string>("mia@example.com"));
  EXPECT_GT(reads, 0);

  // A keyring that is not running asks to be started; any other keychain
  // failure asks for a sign-in as before.
  using KeychainError = vz::platform::keychain::KeychainError;
  const std::string start = "Your desktop's keyring is not running, so start it and try again.";
  const std::string sign_in = "Sign in with your Apple ID in Velto Zozevadir first.";
  const struct {
    KeychainError failure;
    std::optional<std::string> kept_away;
    std::string sentence;
  } others[] = {
      {KeychainError::Unavailable, start, start},
      {KeychainError::Failed, std::nullopt, sign_in},
      {KeychainError::Encoding, std::nullopt, sign_in},
  };
  for (const auto& c : others) {
    state.load_saved_password = [&](const std::string&) -> vz::Result<std::optional<std::string>> {
      return vz::Error(c.failure, "the keychain failed");
    };
    EXPECT_EQ(vzl::apple_id_kept_away(state), c.kept_away) << c.sentence;
    EXPECT_EQ(signed_in(false).error().message(), c.sentence);
  }
}

TEST_F(AppleFixture, SignInNeedsAnEmailAndAPassword) {
  std::optional<vz::Result<vz::Json>> out;
  boost::asio::co_spawn(
      io, [&]() -> vz::Task<void> { out = co_await vzl::sign_in_command(app, " \t ", "  ", false); },
      boost::asio::detached);
  settle([&] { return out.has_value(); });
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(), "Enter your Apple ID email and password.");
  EXPECT_EQ(vzl::sign_in_status(state).state, "signedOut");
}

TEST(AppleTeams, KindFromTheTeamList) {
  auto team = [](const char* id, std::optional<const char*> type, std::optional<vz::PlistArray> memberships) {
    vz::PlistDict t;
    t.set("teamId", id);
    if (type) t.set("type", *type);
    if (memberships) t.set("memberships", *memberships);
    return vz::Plist(t);
  };
  auto membership = [](const char* name) {
    vz::PlistDict m;
    m.set("name", name);
    return vz::Plist(m);
  };
  auto reply = [](vz::PlistArray teams) {
    vz::PlistDict r;
    r.set("teams", teams);
    return r;
  };
  using K = vzl::TeamKind;
  struct Case {
    const char* name;
    vz::PlistDict reply;
    K want;
  } cases[] = {
      {"free individual", reply({team("T1", "INDIVIDUAL", vz::PlistArray{membership("Xcode free provisioning")})}), K::Free},
      {"paid individual", reply({team("T1", "Individual", vz::PlistArray{membership("Apple Developer Program")})}), K::Paid},
      {"Free in capitals is not the word", reply({team("T1", "individual", vz::PlistArray{membership("Free")})}), K::Paid},
      {"company", reply({team("T1", "Company/Organization", vz::PlistArray{membership("free")})}), K::Paid},
      {"no type", reply({team("T1", std::nullopt, vz::PlistArray{membership("x")})}), K::Paid},
      {"empty memberships", reply({team("T1", "individual", vz::PlistArray{})}), K::Unknown},
      {"unnamed memberships", reply({team("T1", "individual", vz::PlistArray{vz::Plist(1), vz::Plist(vz::PlistDict{})})}),
       K::Unknown},
      {"no memberships", reply({team("T1", "individual", std::nullopt)}), K::Unknown},
      {"other team", reply({team("T2", "individual", vz::PlistArray{membership("free")})}), K::Unknown},
      {"no teams", vz::PlistDict{}, K::Unknown},
      {"first match counts", reply({vz::Plist("not a team"), team("T1", "individual", vz::PlistArray{membership("a free one")}),
                                    team("T1", "company", vz::PlistArray{membership("x")})}),
       K::Free},
  };
  for (const auto& c : cases) EXPECT_EQ(vzl::apple_team_kind(c.reply, "T1"), c.want) << c.name;
}

TEST(AppleCertificates, OnlyTheCompanionsOwnAreChosenForRevoking) {
  using tandril::dev::certificates::DevelopmentCertificate;
  auto cert = [](std::optional<std::string> machine, std::optional<std::string> serial) {
    DevelopmentCertificate c;
    c.machine_name = std::move(machine);
    c.serial_number = std::move(serial);
    return c;
  };
  EXPECT_EQ(vzl::zozevadir_certificates_to_revoke({cert("Other Mac", "AA"), cert("velto zozevadir", "BB"),
                                                   cert(std::nullopt, "CC")}),
            std::nullopt);
  EXPECT_EQ(vzl::zozevadir_certificates_to_revoke({cert("Velto Zozevadir", std::nullopt), cert("Velto Zozevadir", "1F"),
                                                   cert("Other", "2F"), cert("Velto Zozevadir", "3F")}),
            (std::vector<std::string>{"1F", "3F"}));
}

TEST_F(AppleFixture, CertificateCommandsNeedASignInAndACheckedSerial) {
  state.load_saved_password = [](const std::string&) { return std::nullopt; };
  auto run = [&](auto task) {
    std::optional<vz::Result<vz::Json>> out;
    boost::asio::co_spawn(
        io, [&]() -> vz::Task<void> { out = co_await std::move(task); }, boost::asio::detached);
    settle([&] { return out.has_value(); });
    return std::move(*out);
  };
  EXPECT_EQ(run(vzl::list_certificates_command(app)).error().message(),
            "Sign in with your Apple ID in Velto Zozevadir first.");
  for (const char* bad : {"", "12 34", "XYZ", "0x1F", "1F\n", "../1F"})
    EXPECT_EQ(run(vzl::revoke_certificate_command(app, bad)).error().message(),
              "That certificate's serial number is not valid.")
        << bad;
  EXPECT_EQ(run(vzl::revoke_certificate_command(app, "1A2B3C")).error().message(),
            "Sign in with your Apple ID in Velto Zozevadir first.");
}

TEST_F(AppleFixture, WindowOffersOnlyCurrentCertificatesAndRevokedIsGone) {
  state.load_saved_password = [](const std::string&) { return std::nullopt; };
  tandril_test::DevWorld world;
  fakes::apple::FakeDeveloperAssets assets{world.dev};
  auto session = std::make_shared<vzl::AppleSession>();
  session->sideloader = std::make_shared<tandril::sideload::Sideloader>(
      tandril::sideload::SideloaderBuilder(world.session(), "someone@example.com").build());
  session->email = "someone@example.com";
  state.apple_session = session;
  vz::UtcTime now = vz::utc_now();
  // Current, revoked, expired.
  assets.with_assets([&](fakes::apple::FakeDeveloperAssets::Assets& a) {
    for (const char* serial : {"0A", "0B", "0C"}) {
      fakes::apple::FakeDeveloperAssets::Certificate c;
      c.certificate_id = std::string("C") + serial;
      c.serial_number = serial;
      c.machine_id = "MID";
      c.machine_name = "Velto Zozevadir";
      c.expiration = serial == std::string("0C") ? now - std::chrono::hours(1) : now + std::chrono::hours(24);
      c.revoked = serial == std::string("0B");
      a.certificates["TEAM123456"].push_back(c);
    }
    return 0;
  });
  auto run = [&](auto task) {
    std::optional<vz::Result<vz::Json>> out;
    boost::asio::co_spawn(
        io, [&]() -> vz::Task<void> { out = co_await std::move(task); }, boost::asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(20));
      io.restart();
    }
    EXPECT_TRUE(out) << "the command did not end";
    return out ? std::move(*out) : vz::Result<vz::Json>(vz::Json());
  };
  auto serials = [](const vz::Json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["serialNumber"].get<std::string>());
    return out;
  };
  auto listed = run(vzl::list_certificates_command(app));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(serials(*listed), (std::vector<std::string>{"0A"}));

  // Revoking it twice (a second press, or another computer first) ends well
  // both times; a serial Apple does not know still fails.
  EXPECT_TRUE(run(vzl::revoke_certificate_command(app, "0A")));
  EXPECT_TRUE(run(vzl::revoke_certificate_command(app, "0A")));
  EXPECT_FALSE(run(vzl::revoke_certificate_command(app, "0D")));
  auto after = run(vzl::list_certificates_command(app));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}
