// The account link: connect, the claim poll, storing and forgetting a link.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <algorithm>
#include <map>

#include <boost/asio/post.hpp>

#include "app/commands.hpp"
#include "app/service/updater.hpp"
#include "app/settings.hpp"
#include "app/wireless.hpp"
#include "file_access.hpp"
#include "velto_world.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

using namespace velto_test;
using fakes::velto::json_answer;

namespace {

const std::string kClaim = "/api/zozevadir/connect/claim";
const std::string kConnect = "/api/zozevadir/connect";

// A poll clock that moves only when the poll sleeps.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  vzl::PollClock clock() {
    auto at = now;
    return vzl::PollClock{[at] { return *at; },
                          [at](std::chrono::steady_clock::duration d) -> vz::Task<void> {
                            *at += d;
                            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                                       boost::asio::use_awaitable);
                          }};
  }
};

struct LinkWorld : VeltoWorld {
  FakeClock fake;
  std::vector<std::string> opened;
  bool browser_works = true;

  vzl::BrowserOpener opener() {
    return [this](const std::string& url) {
      opened.push_back(url);
      return browser_works;
    };
  }
  vz::Status connect() { return run(vzl::connect_velto(state, opener(), fake.clock())); }
  vzl::PendingLink pending() { return state->pending_link.copy(); }
  // Runs the claim poll until the pending link leaves "waiting".
  void until_settled() {
    drive([&] { return pending().state != "waiting"; });
  }
  std::optional<std::string> account() { return vzl::Settings::load(state->data_dir).veltoAccount; }
};

}  // namespace

TEST(AccountLink, Checks) {
  EXPECT_EQ(vzl::claim_interval(std::nullopt), std::chrono::milliseconds(2000));
  for (auto [in, out] : std::vector<std::pair<uint64_t, int>>{
           {0, 1000}, {999, 1000}, {2500, 2500}, {10000, 10000}, {10001, 10000}, {60000, 10000}})
    EXPECT_EQ(vzl::claim_interval(in), std::chrono::milliseconds(out)) << in;

  for (const char* good : {"ABCD-2345", "ZZZZ-9999", "A2B3-C4D5"}) EXPECT_TRUE(vzl::is_connect_code(good)) << good;
  for (const char* bad : {"abcd-2345", "ABCI-2345", "ABCO-2345", "ABC0-2345", "ABC1-2345", "ABCD2345", "ABC-D2345",
                          "ABCD-23456", "ABCD--345", ""})
    EXPECT_FALSE(vzl::is_connect_code(bad)) << bad;

  EXPECT_TRUE(vzl::is_account_label("mia@example.com"));
  EXPECT_TRUE(vzl::is_account_label("  mia@example.com \t"));
  EXPECT_TRUE(vzl::is_account_label(std::string(253, 'm') + "@"));
  for (std::string bad : {std::string(""), std::string("   "), std::string(254, 'm') + "@", std::string("mia"),
                          std::string("mia@exa\tmple"), std::string("mia@\nexample"), std::string("mia@\xc2\x85x")})
    EXPECT_FALSE(vzl::is_account_label(bad)) << bad;
}

TEST(AccountLink, ConnectThenClaimLinks) {
  LinkWorld w;
  w.velto.queue("POST", kClaim, json_answer(202, "{}"));
  w.velto.queue("POST", kClaim, json_answer(401, "{}"));
  w.velto.queue("POST", kClaim, json_answer(429, "{}"));
  w.velto.queue("POST", kClaim, json_answer(503, "{}"));
  // A 200 whose token or label breaks a rule is ignored.
  w.velto.queue("POST", kClaim, json_answer(200, R"({"token":")" + std::string(64, 'A') + R"(","account":"m@x"})"));
  w.velto.queue("POST", kClaim, json_answer(200, R"({"token":")" + std::string(64, 'b') + R"(","account":"mx"})"));
  w.velto.queue("POST", kClaim, json_answer(200, "not json"));
  w.velto.account = "  mia@example.com ";
  w.velto.confirm();

  auto st = w.connect();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(w.opened.size(), 1u);
  EXPECT_EQ(w.opened[0], "https://velto.app/zozevadir?connect=ABCD-2345");
  auto connects = w.velto.requests("POST", kConnect);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].body, R"({"zozevadirId":")" + vzl::zozevadir_id(*w.state) + R"("})");
  EXPECT_EQ(connects[0].header("authorization"), "");
  EXPECT_EQ(w.pending().state, "waiting");
  EXPECT_EQ(w.pending().code, std::optional<std::string>("ABCD-2345"));

  w.until_settled();
  EXPECT_EQ(w.pending().state, "idle");
  EXPECT_FALSE(w.pending().code);
  EXPECT_EQ(w.tokens.get(), std::optional<std::string>(w.velto.token));
  EXPECT_EQ(w.account(), std::optional<std::string>("mia@example.com"));
  auto claims = w.velto.requests("POST", kClaim);
  ASSERT_EQ(claims.size(), 8u);
  EXPECT_EQ(claims[0].body, R"({"secret":")" + w.velto.claim_secret + R"("})");
  EXPECT_EQ(claims[0].header("authorization"), "");
  // pollMs 1000: one second between claims, the first one after one interval.
  EXPECT_EQ(*w.fake.now - std::chrono::steady_clock::time_point(), std::chrono::seconds(8));
}

TEST(AccountLink, ConnectFailures) {
  struct Case {
    std::string name;
    fakes::velto::FakeResponse answer;
    std::string sentence;  // empty: success
    std::vector<std::string> opened;
  };
  std::string secret(64, 'c');
  auto start = [&](const std::string& code, const std::string& s) {
    return json_answer(200, R"({"code":")" + code + R"(","secret":")" + s + R"("})");
  };
  std::vector<Case> cases = {
      {"404 opens the plain page", json_answer(404, "{}"), "", {"https://velto.app/zozevadir"}},
      {"401", json_answer(401, "{}"), std::string(vzl::kCouldNotReachVelto), {}},
      {"403", json_answer(403, "{}"), std::string(vzl::kCouldNotReachVelto), {}},
      {"503", json_answer(503, "{}"), std::string(vzl::kCouldNotReachVelto), {}},
      {"lower-case code", start("abcd-2345", secret), std::string(vzl::kCouldNotReachVelto), {}},
      {"code with O", start("ABCO-2345", secret), std::string(vzl::kCouldNotReachVelto), {}},
      {"short secret", start("ABCD-2345", std::string(63, 'c')), std::string(vzl::kCouldNotReachVelto), {}},
      {"upper-case secret", start("ABCD-2345", "C" + std::string(63, 'c')), std::string(vzl::kCouldNotReachVelto),
       {}},
      {"pollMs negative", json_answer(200, R"({"code":"ABCD-2345","secret":")" + secret + R"(","pollMs":-1})"),
       std::string(vzl::kCouldNotReachVelto), {}},
  };
  for (auto& c : cases) {
    LinkWorld w;
    w.velto.queue("POST", kConnect, c.answer);
    auto st = w.connect();
    EXPECT_EQ(st ? std::string() : st.error().message(), c.sentence) << c.name;
    EXPECT_EQ(w.opened, c.opened) << c.name;
    EXPECT_EQ(w.pending().state, "idle") << c.name;
    EXPECT_TRUE(w.velto.requests("POST", kClaim).empty()) << c.name;
  }
}

TEST(AccountLink, BrowserThatWillNotOpen) {
  LinkWorld w;
  w.browser_works = false;
  auto st = w.connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Zozevadir could not open your browser.");
  EXPECT_EQ(w.pending().state, "idle");
  EXPECT_FALSE(w.pending().code);

  w.velto.queue("POST", kConnect, json_answer(404, "{}"));
  st = w.connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Zozevadir could not open your browser.");
}

TEST(AccountLink, ClaimPollEndsOnOtherStatuses) {
  for (int status : {204, 400, 403, 404, 410}) {
    LinkWorld w;
    w.velto.queue("POST", kClaim, json_answer(202, "{}"));
    w.velto.queue("POST", kClaim, json_answer(status, "{}"));
    ASSERT_TRUE(w.connect());
    w.until_settled();
    EXPECT_EQ(w.pending().state, "failed") << status;
    EXPECT_EQ(w.pending().message, std::optional<std::string>("That took too long, so press Connect again."));
    EXPECT_FALSE(w.pending().code);
    EXPECT_EQ(w.velto.requests("POST", kClaim).size(), 2u) << status;
    EXPECT_FALSE(w.tokens.get());
  }
}

TEST(AccountLink, ClaimPollRunsOutOfTime) {
  LinkWorld w;
  w.velto.poll_ms = 10000;  // never confirmed: 202 every 10 s
  ASSERT_TRUE(w.connect());
  w.until_settled();
  EXPECT_EQ(w.pending().state, "failed");
  EXPECT_EQ(w.pending().message, std::optional<std::string>("That took too long, so press Connect again."));
  // Cycles start at 0, 10, ..., 590 s; the one at 600 s ends the poll.
  EXPECT_EQ(w.velto.requests("POST", kClaim).size(), 60u);
}

TEST(AccountLink, CancelAndReplaceEndThePoll) {
  LinkWorld w;
  ASSERT_TRUE(w.connect());
  w.drive([&] { return w.velto.requests("POST", kClaim).size() >= 2; });
  EXPECT_TRUE(vzl::cancel_connect(*w.state));
  size_t sent = w.velto.requests("POST", kClaim).size();
  // The poll sees the cancel at its next cycle and ends without a word.
  for (int i = 0; i < 50; ++i) w.io.poll();
  w.io.restart();
  w.io.run_for(std::chrono::milliseconds(200));
  EXPECT_LE(w.velto.requests("POST", kClaim).size(), sent + 1);
  EXPECT_EQ(w.pending().state, "idle");
  EXPECT_FALSE(w.pending().message);
}

// A cancel while the claim is on its way does not lose a link the service
// already handed over.
TEST(AccountLink, CancelDuringAClaimStillLinks) {
  LinkWorld w;
  auto got = json_answer(200, R"({"account":"mia@example.com","token":")" + w.velto.token + R"("})");
  got.delay = std::chrono::milliseconds(300);
  w.velto.queue("POST", kClaim, got);
  ASSERT_TRUE(w.connect());
  w.drive([&] { return !w.velto.requests("POST", kClaim).empty(); });
  EXPECT_TRUE(vzl::cancel_connect(*w.state));
  w.drive([&] { return w.tokens.get().has_value(); });
  EXPECT_EQ(w.tokens.get(), std::optional<std::string>(w.velto.token));
  w.drive([&] { return w.account().has_value(); });
  EXPECT_EQ(w.pending().state, "idle");
}

TEST(AccountLink, LinkStoresTokenAndLabelTogether) {
  VeltoWorld w;
  const std::string token(64, 'd');
  ASSERT_TRUE(vzl::link_velto_account(*w.state, token, " mia@example.com "));
  EXPECT_EQ(w.tokens.get(), std::optional<std::string>(token));
  EXPECT_EQ(vzl::Settings::load(w.state->data_dir).veltoAccount, std::optional<std::string>("mia@example.com"));

  // A keychain that refuses changes nothing.
  w.tokens.fail_write = true;
  w.tokens.failure = MemoryTokenStore::KeychainError::Failed;
  auto refused = vzl::link_velto_account(*w.state, std::string(64, 'e'), "leo@example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), vzl::kKeychainWouldNotKeep);
  EXPECT_EQ(vzl::Settings::load(w.state->data_dir).veltoAccount, std::optional<std::string>("mia@example.com"));
  w.tokens.fail_write = false;
}

// A token the keychain has but will not give (a locked keyring) is never
// linked over, and the label stays with it. A locked keyring asks to be
// unlocked, one that is not running to be started; any other refusal asks to
// try again.
TEST(AccountLink, KeychainRefusalsLeaveTheLinkAsItWas) {
  using KeychainError = MemoryTokenStore::KeychainError;
  const std::string locked_sentence = "This computer's keychain is locked, so unlock it and try again.";
  const std::string not_running = "Your desktop's keyring is not running, so start it and try again.";
  struct Case {
    const char* name;
    bool read;  // the read fails, else the write
    KeychainError failure;
    std::string sentence;
  };
  const Case cases[] = {
      {"read, locked", true, KeychainError::Locked, locked_sentence},
      {"read, no Secret Service", true, KeychainError::Unavailable, not_running},
      {"read, refused", true, KeychainError::Failed, std::string(vzl::kKeychainWouldNotKeep)},
      {"write, locked", false, KeychainError::Locked, locked_sentence},
      {"write, no Secret Service", false, KeychainError::Unavailable, not_running},
      {"write, refused", false, KeychainError::Failed, std::string(vzl::kKeychainWouldNotKeep)},
  };
  const std::string token(64, 'd');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VeltoWorld w;
    ASSERT_TRUE(vzl::link_velto_account(*w.state, token, "mia@example.com"));
    auto before = vz::read_file(w.state->data_dir / "settings.json").value_or("");
    w.tokens.failure = c.failure;
    (c.read ? w.tokens.fail_read : w.tokens.fail_write) = true;
    vz::log::ScopedCapture cap;
    auto refused = vzl::link_velto_account(*w.state, std::string(64, 'e'), "leo@example.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.sentence);
    EXPECT_EQ(w.tokens.writes, 1);
    EXPECT_EQ(w.tokens.get(), std::optional<std::string>(token));
    EXPECT_EQ(vz::read_file(w.state->data_dir / "settings.json").value_or(""), before);
    EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state",
                             c.read ? "could not read the device token" : "could not keep the device token"));
    w.tokens.fail_read = w.tokens.fail_write = false;
  }
}

// A kill between the saves of a link or a forget leaves the keychain and the
// settings apart; the next start takes the label of the token's own link.
TEST(AccountLink, KillBetweenTheSavesKeepsTokenAndLabelOfOneLink) {
  using Kill = MemoryTokenStore::Kill;
  const std::string mia(64, 'a'), leo(64, 'b');
  struct Case {
    const char* name;
    bool linked_before;  // mia's link was stored whole first
    Kill kill;
    std::function<void(vzl::AppState&)> act;
    std::optional<std::string> token, label;
  };
  auto link_leo = [&](vzl::AppState& s) { (void)vzl::link_velto_account(s, leo, "leo@example.com"); };
  auto forget = [](vzl::AppState& s) { vzl::forget_velto_link(s); };
  const Case cases[] = {
      {"relink, killed before the token", true, Kill::BeforeWrite, link_leo, mia, "mia@example.com"},
      {"relink, killed after the token", true, Kill::AfterWrite, link_leo, leo, "leo@example.com"},
      {"first link, killed before the token", false, Kill::BeforeWrite, link_leo, std::nullopt, std::nullopt},
      {"first link, killed after the token", false, Kill::AfterWrite, link_leo, leo, "leo@example.com"},
      // A forget begun is finished, never undone: the service may already
      // have dropped the token.
      {"forget, killed before the token", true, Kill::BeforeRemove, forget, std::nullopt, std::nullopt},
      {"forget, killed after the token", true, Kill::AfterRemove, forget, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VeltoWorld w;
    if (c.linked_before) {
      ASSERT_TRUE(vzl::link_velto_account(*w.state, mia, "mia@example.com"));
    }
    w.tokens.kill = c.kill;
    EXPECT_THROW(c.act(*w.state), Killed);
    w.tokens.kill = Kill::None;
    vzl::settle_velto_link(w.state->data_dir);
    EXPECT_EQ(w.tokens.get(), c.token);
    auto settings = vzl::Settings::load(w.state->data_dir);
    EXPECT_EQ(settings.veltoAccount, c.label);
    if (c.token) EXPECT_EQ(settings.veltoLinks, (std::map<std::string, std::string>{{vzl::link_id(*c.token), *c.label}}));
    else EXPECT_TRUE(settings.veltoLinks.empty());
    // Settled, a second start changes nothing, and the next link is whole.
    auto text = vz::read_file(w.state->data_dir / "settings.json");
    vzl::settle_velto_link(w.state->data_dir);
    EXPECT_EQ(vz::read_file(w.state->data_dir / "settings.json").value_or(""), text.value_or(""));
    ASSERT_TRUE(vzl::link_velto_account(*w.state, mia, "mia@example.com"));
    EXPECT_EQ(vzl::Settings::load(w.state->data_dir).veltoLinks,
              (std::map<std::string, std::string>{{vzl::link_id(mia), "mia@example.com"}}));
  }
}

// A world linked to mia's account: her token, and the settings file as the
// link left it.
struct LinkedWorld : VeltoWorld {
  const std::string mia = std::string(64, 'a');
  const std::filesystem::path file = state->data_dir / "settings.json";
  std::string linked;
  LinkedWorld() {
    EXPECT_TRUE(vzl::link_velto_account(*state, mia, "mia@example.com"));
    linked = vz::read_file(file).value_or("");
  }
};

// Settling leaves alone what it cannot tell apart: a keychain that will not
// say (locked, or any other failure), a token of no link noted here, a label
// whose token is not there although no forget was begun, and a link stored
// without link ids.
TEST(AccountLink, SettlingLeavesWhatItCannotTell) {
  LinkedWorld w;
  EXPECT_NE(w.linked.find("\"veltoLinks\""), std::string::npos);

  w.tokens.fail_read = true;
  for (auto failure : {MemoryTokenStore::KeychainError::Locked, MemoryTokenStore::KeychainError::Unavailable,
                       MemoryTokenStore::KeychainError::Failed}) {
    w.tokens.failure = failure;
    vzl::settle_velto_link(w.state->data_dir);
    EXPECT_EQ(*vz::read_file(w.file), w.linked);
  }
  w.tokens.fail_read = false;

  w.tokens.value = std::string(64, 'c');
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_EQ(*vz::read_file(w.file), w.linked);

  // Only a forget clears a label: a token gone without one (a keyring this
  // session does not show) leaves the label and its link id.
  w.tokens.value.reset();
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_EQ(*vz::read_file(w.file), w.linked);
  w.tokens.value = w.mia;
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_EQ(*vz::read_file(w.file), w.linked);

  vzl::Settings older;
  older.veltoAccount = "leo@example.com";
  ASSERT_TRUE(vzl::Settings::save(w.state->data_dir, older));
  EXPECT_EQ(vz::read_file(w.file)->find("veltoLinks"), std::string::npos);
  w.tokens.value.reset();
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_EQ(vzl::Settings::load(w.state->data_dir).veltoAccount, std::optional<std::string>("leo@example.com"));

  // Forgetting takes the link ids out with the label.
  ASSERT_TRUE(vzl::link_velto_account(*w.state, w.mia, "mia@example.com"));
  vzl::forget_velto_link(*w.state);
  EXPECT_EQ(vz::read_file(w.file)->find("veltoLinks"), std::string::npos);
}

// A settings file that cannot be written takes the new token back out.
TEST(AccountLink, FailedSaveRestoresTheEarlierToken) {
  VeltoWorld w;
  TestDir root;
  { std::ofstream(root / "file") << "x"; }
  auto broken = std::make_shared<vzl::AppState>(root / "file" / "data", w.io.get_executor());
  auto st = vzl::link_velto_account(*broken, std::string(64, 'e'), "leo@example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), vzl::kCouldNotSaveLink);
  EXPECT_FALSE(w.tokens.get());

  w.tokens.value = std::string(64, 'd');
  st = vzl::link_velto_account(*broken, std::string(64, 'e'), "leo@example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(w.tokens.get(), std::optional<std::string>(std::string(64, 'd')));
}

// A new link whose token the keychain takes but then will not give back:
// the keyring stops, or errs once, at any call of the link, locked or
// failing. Whatever link there was (none, another account's, or the same
// account's under an older token) is then shown and sent as it was and,
// after the next start, kept as it was, token and settings; only where the
// keyring stopped before it could take the earlier token back is that link
// gone, and then the window shows no link and says the companion is no
// longer linked. A link answered as done is whole. A link is never shown
// with a token not its own.
TEST(AccountLink, ANewLinkThatCannotBeReadBackLeavesTheEarlierOneOrSaysItIsGone) {
  using KeychainError = MemoryTokenStore::KeychainError;
  const std::string mia(64, 'a'), leo(64, 'b');
  const std::string locked = "This computer's keychain is locked, so unlock it and try again.";
  struct Before {
    const char* name;
    std::optional<std::string> token;
    std::string new_label;
  };
  const Before befores[] = {
      {"nothing linked", std::nullopt, "leo@example.com"},
      {"another account linked", mia, "leo@example.com"},
      {"the same account linked under an older token", mia, "mia@example.com"},
  };
  enum class Keyring { Stops, ErrsOnce };
  // More calls than a link, its put-back and a forget of it make together.
  constexpr int kCalls = 8;
  for (const auto& b : befores) {
    for (Keyring keyring : {Keyring::Stops, Keyring::ErrsOnce}) {
      for (KeychainError failure : {KeychainError::Locked, KeychainError::Failed}) {
        for (int at = 0; at <= kCalls; ++at) {
          SCOPED_TRACE(std::string(b.name) + (keyring == Keyring::Stops ? ", the keyring stops" : ", the keyring errs") +
                       (failure == KeychainError::Locked ? " as locked" : " failing") + " at call " +
                       std::to_string(at));
          VeltoWorld w;
          const auto data = w.state->data_dir;
          if (b.token) {
            ASSERT_TRUE(vzl::link_velto_account(*w.state, *b.token, "mia@example.com"));
          }
          const vzl::Settings before = vzl::Settings::load(data);
          const auto shown_before = vzl::shown_link_label(before);
          int calls = 0;
          w.tokens.failure = failure;
          w.tokens.refuses = [&] {
            const int call = calls++;
            return keyring == Keyring::Stops ? call >= at : call == at;
          };
          auto done = vzl::link_velto_account(*w.state, leo, b.new_label);
          w.tokens.refuses = nullptr;
          const auto problem = w.state->updater_status.copy().problem;
          const auto shown = vzl::shown_link_label(vzl::Settings::load(data));
          const auto sent = vzl::read_link_token(data).value_or(std::nullopt);
          if (done) {
            EXPECT_EQ(shown, b.new_label);
            EXPECT_EQ(sent, leo);
            EXPECT_EQ(w.tokens.get(), leo);
            EXPECT_FALSE(problem);
          } else {
            EXPECT_EQ(done.error().message(), failure == KeychainError::Locked ? locked : vzl::kKeychainWouldNotKeep);
          }
          const bool gone = !done && problem;
          if (gone) {
            EXPECT_TRUE(keyring == Keyring::Stops && shown_before) << "a link lost to one error of the keyring";
            EXPECT_EQ(*problem, vzl::unlinked_problem());
            EXPECT_FALSE(shown);
            EXPECT_FALSE(sent);
          } else if (!done) {
            EXPECT_EQ(shown, shown_before);
            EXPECT_EQ(sent, shown_before ? b.token : std::nullopt);
          }

          // The next start, with the keyring back.
          vzl::settle_velto_link(data);
          const vzl::Settings after = vzl::Settings::load(data);
          const auto token = w.tokens.get();
          if (auto label = vzl::shown_link_label(after)) {
            ASSERT_TRUE(token);
            EXPECT_EQ(after.veltoLinks.count(vzl::link_id(*token)) ? after.veltoLinks.at(vzl::link_id(*token)) : "",
                      *label);
          }
          if (!done && !gone) {
            EXPECT_EQ(after, before);
            EXPECT_EQ(token, b.token);
          }
          EXPECT_EQ(vzl::read_link_token(data).value_or(std::nullopt),
                    done ? std::optional(leo) : (gone ? std::nullopt : sent));
        }
      }
    }
  }
}

TEST(AccountLink, UnlinkAndForget) {
  VeltoWorld w;
  ASSERT_TRUE(vzl::link_velto_account(*w.state, w.velto.token, "mia@example.com"));
  ASSERT_TRUE(w.run(vzl::unlink_velto(w.state)));
  auto deletes = w.velto.requests("DELETE", "/api/zozevadir/token");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("authorization"), "Zozevadir " + w.velto.token);
  EXPECT_FALSE(w.tokens.get());
  EXPECT_FALSE(vzl::Settings::load(w.state->data_dir).veltoAccount);

  // Without a token nothing is sent; an unreachable service changes nothing.
  ASSERT_TRUE(w.run(vzl::unlink_velto(w.state)));
  EXPECT_EQ(w.velto.requests("DELETE", "/api/zozevadir/token").size(), 1u);
  ASSERT_TRUE(vzl::link_velto_account(*w.state, w.velto.token, "mia@example.com"));
  w.env.set("VELTO_ZOZEVADIR_API", "https://127.0.0.1:1");
  ASSERT_TRUE(w.run(vzl::unlink_velto(w.state)));
  EXPECT_FALSE(w.tokens.get());
  EXPECT_FALSE(vzl::Settings::load(w.state->data_dir).veltoAccount);

  // Forgetting without a label does not write the settings file.
  std::filesystem::remove(w.state->data_dir / "settings.json");
  vzl::forget_velto_link(*w.state);
  EXPECT_FALSE(std::filesystem::exists(w.state->data_dir / "settings.json"));
}

// A keychain that will not give or delete the token stops an unlink before
// the service is told: one sentence that says what to do, and the link stays
// as it was.
TEST(AccountLink, KeychainErrorsStopAnUnlinkAndChangeNothing) {
  using KeychainError = MemoryTokenStore::KeychainError;
  struct Case {
    const char* name;
    bool read, remove;  // which call fails
    KeychainError failure;
    std::string_view sentence;
  };
  constexpr std::string_view kNotRunning = "Your desktop's keyring is not running, so start it and try again.";
  const Case cases[] = {
      {"locked", true, true, KeychainError::Locked, "This computer's keychain is locked, so unlock it and try again."},
      {"no keyring running", true, true, KeychainError::Unavailable, kNotRunning},
      {"a read that fails", true, false, KeychainError::Failed, vzl::kKeychainWouldNotForget},
      {"a delete refused as locked", false, true, KeychainError::Locked,
       "This computer's keychain is locked, so unlock it and try again."},
      {"a delete with no keyring running", false, true, KeychainError::Unavailable, kNotRunning},
      {"a delete that fails", false, true, KeychainError::Failed, vzl::kKeychainWouldNotForget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedWorld w;
    w.tokens.fail_read = c.read;
    w.tokens.fail_remove = c.remove;
    w.tokens.failure = c.failure;
    auto refused = w.run(vzl::unlink_velto(w.state));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.sentence);
    EXPECT_TRUE(w.velto.requests("DELETE", "/api/zozevadir/token").empty());
    EXPECT_EQ(w.tokens.get(), std::optional<std::string>(w.mia));
    EXPECT_EQ(*vz::read_file(w.file), w.linked);
    // Once the keychain answers, the same unlink goes through.
    w.tokens.fail_read = w.tokens.fail_remove = false;
    ASSERT_TRUE(w.run(vzl::unlink_velto(w.state)));
    EXPECT_EQ(w.velto.requests("DELETE", "/api/zozevadir/token").size(), 1u);
    EXPECT_FALSE(w.tokens.get());
    EXPECT_EQ(vzl::Settings::load(w.state->data_dir), vzl::Settings{});
  }
}

// An unlink killed at any step: the next start finishes the forget once it
// was recorded, and the link is either whole or gone, never shown without
// its token.
TEST(AccountLink, UnlinkKilledAtAnyStepIsFinishedAtTheNextStart) {
  using Kill = MemoryTokenStore::Kill;
  for (Kill kill : {Kill::BeforeRemove, Kill::AfterRemove}) {
    SCOPED_TRACE(kill == Kill::BeforeRemove ? "before the token went" : "after the token went");
    LinkedWorld w;
    w.tokens.kill = kill;
    EXPECT_THROW(w.run(vzl::unlink_velto(w.state)), Killed);
    w.tokens.kill = Kill::None;
    EXPECT_FALSE(vzl::Settings::load(w.state->data_dir).veltoAccount);
    vzl::settle_velto_link(w.state->data_dir);
    EXPECT_FALSE(w.tokens.get());
    EXPECT_EQ(vzl::Settings::load(w.state->data_dir), vzl::Settings{});
  }
}

// A token the keychain keeps after the service dropped the link (the
// updater's forget on a locked keyring) is shown by no label and sent by
// nothing; the first start that can delete it finishes the forget.
TEST(AccountLink, ForgetTheKeychainRefusesIsFinishedLater) {
  LinkedWorld w;
  w.tokens.fail_remove = true;
  vz::log::ScopedCapture cap;
  vzl::forget_velto_link(*w.state);
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state", "could not delete the device token"));
  EXPECT_EQ(w.tokens.get(), std::optional<std::string>(w.mia));
  auto settings = vzl::Settings::load(w.state->data_dir);
  EXPECT_FALSE(settings.veltoAccount);
  EXPECT_EQ(settings.veltoForgetting, vzl::link_id(w.mia));
  auto sent = vzl::read_link_token(w.state->data_dir);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  const std::string forgetting = *vz::read_file(w.file);
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_EQ(*vz::read_file(w.file), forgetting);
  EXPECT_EQ(w.tokens.get(), std::optional<std::string>(w.mia));

  w.tokens.fail_remove = false;
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_FALSE(w.tokens.get());
  EXPECT_EQ(vzl::Settings::load(w.state->data_dir), vzl::Settings{});

  // A link made while a forget waits replaces the forgotten token and ends
  // the forget; a kill before its label was saved keeps the new link.
  LinkedWorld again;
  again.tokens.fail_remove = true;
  vzl::forget_velto_link(*again.state);
  again.tokens.fail_remove = false;
  const std::string leo(64, 'b');
  again.tokens.kill = MemoryTokenStore::Kill::AfterWrite;
  EXPECT_THROW((void)vzl::link_velto_account(*again.state, leo, "leo@example.com"), Killed);
  again.tokens.kill = MemoryTokenStore::Kill::None;
  vzl::settle_velto_link(again.state->data_dir);
  EXPECT_EQ(again.tokens.get(), std::optional<std::string>(leo));
  settings = vzl::Settings::load(again.state->data_dir);
  EXPECT_EQ(settings.veltoAccount, std::optional<std::string>("leo@example.com"));
  EXPECT_EQ(settings.veltoLinks, (std::map<std::string, std::string>{{vzl::link_id(leo), "leo@example.com"}}));
  EXPECT_FALSE(settings.veltoForgetting);
}

// A new installation whose keychain cannot forget the last one's link at
// first (locked, or not running). In every order of the keychain starting
// to answer, a link, a later start, a sender's read and an unlink: the last
// installation's token is never shown, given to a sender or sent, this
// installation's link is never deleted by the reset, no start after the
// first is a new installation, and once the keychain answers the old token
// is gone.
TEST(AccountLink, NewInstallationForgetsTheLastLinkInEveryOrderOfEvents) {
  using KeychainError = vz::platform::keychain::KeychainError;
  const std::string mia(64, 'a'), leo(64, 'b');
  enum Event { Answers, Links, Starts, Reads, Unlinks };
  const char* const names[] = {"answers", "links", "starts", "reads", "unlinks"};
  for (KeychainError failure : {KeychainError::Locked, KeychainError::Unavailable}) {
    std::vector<Event> order = {Answers, Links, Starts, Reads, Unlinks};
    do {
      std::string trace = failure == KeychainError::Locked ? "locked:" : "not running:";
      for (Event e : order) trace += std::string(" ") + names[e];
      SCOPED_TRACE(trace);
      VeltoWorld w;
      const auto data = w.state->data_dir;
      const auto exe = w.dir / "velto-zozevadir";
      w.leave_last_installation(exe, mia);
      w.tokens.failure = failure;
      w.tokens.fail_read = w.tokens.fail_write = w.tokens.fail_remove = true;
      auto start = [&] { return w.start(exe); };
      EXPECT_TRUE(start());
      bool leo_linked = false;
      for (Event e : order) {
        switch (e) {
          case Answers:
            w.tokens.fail_read = w.tokens.fail_write = w.tokens.fail_remove = false;
            break;
          case Links:
            leo_linked = static_cast<bool>(vzl::link_velto_account(*w.state, leo, "leo@example.com"));
            break;
          case Starts:
            EXPECT_FALSE(start());
            break;
          case Reads: {
            auto token = vzl::read_link_token(data);
            EXPECT_NE(token.value_or(std::nullopt), mia);
            if (leo_linked) {
              EXPECT_EQ(token.value_or(std::nullopt), leo);
            }
            break;
          }
          case Unlinks:
            if (w.run(vzl::unlink_velto(w.state))) leo_linked = false;
            break;
        }
        EXPECT_NE(vzl::shown_link_label(vzl::Settings::load(data)), "mia@example.com");
        if (leo_linked) {
          EXPECT_EQ(w.tokens.get(), leo);
        }
      }
      // The keychain answers by now: the next sender's read finishes it.
      auto token = vzl::read_link_token(data);
      EXPECT_EQ(token.value_or(std::nullopt), leo_linked ? std::optional(leo) : std::nullopt);
      EXPECT_EQ(w.tokens.get(), leo_linked ? std::optional(leo) : std::nullopt);
      EXPECT_FALSE(std::filesystem::exists(data / "keychain-forget.json"));
      for (const auto& r : w.velto.requests())
        EXPECT_NE(r.header("authorization"), "Zozevadir " + mia) << r.method << " " << r.path();
      EXPECT_FALSE(start());
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A new installation whose keyring is locked at its first start, then its
// keychain-forget.json as the user may find it: as written, another user's
// of mode 0600 (a run with sudo left it), or neither readable nor removable;
// a keychain that refuses everything at first, or only deletes; a link of a
// new token, or of the last installation's own again. In every order of the
// keychain starting to answer, the link, a later start and an unlink: a link
// answered as done is the one the senders get and the window shows, one
// refused is not shown and says why, the last installation's token is sent
// only once linked again, and once the keychain answers a link and an
// unlink go through and the forget is done with.
TEST(AccountLink, ALinkAnsweredDoneIsUsedWhateverTheForgetRecordAndTheKeychain) {
  const std::string mia(64, 'a'), leo(64, 'b');
  enum class Record { AsWritten, AnotherUsers, Stuck };
  struct Case {
    const char* name;
    Record record;
    bool deletes_only;  // the keychain refuses only to delete, else everything
    std::string token;
  };
  const Case cases[] = {
      {"another user's record, all refused, a new token", Record::AnotherUsers, false, leo},
      {"record neither readable nor removable, all refused, a new token", Record::Stuck, false, leo},
      {"record as written, all refused, the last token again", Record::AsWritten, false, mia},
      {"record as written, deletes refused, the last token again", Record::AsWritten, true, mia},
      {"another user's record, deletes refused, the last token again", Record::AnotherUsers, true, mia},
      {"record neither readable nor removable, deletes refused, a new token", Record::Stuck, true, leo},
      {"record neither readable nor removable, deletes refused, the last token again", Record::Stuck, true, mia},
  };
  enum Event { Answers, Links, Starts, Unlinks };
  const char* const names[] = {"answers", "links", "starts", "unlinks"};
  const std::string locked = "This computer's keychain is locked, so unlock it and try again.";
  for (const auto& c : cases) {
    const std::string label = c.token == mia ? "mia@example.com" : "leo@example.com";
    VeltoWorld w;
    std::vector<Event> order = {Answers, Links, Starts, Unlinks};
    do {
      std::string trace = std::string(c.name) + ":";
      for (Event e : order) trace += std::string(" ") + names[e];
      SCOPED_TRACE(trace);
      TestDir top;
      const auto data = top / "data";
      const auto exe = top / "velto-zozevadir";
      std::filesystem::create_directories(data);
      w.state = std::make_shared<vzl::AppState>(data, w.io.get_executor());
      w.tokens.value.reset();
      w.tokens.fail_read = w.tokens.fail_write = w.tokens.fail_remove = false;
      w.velto.clear_requests();
      w.leave_last_installation(exe, mia);
      w.tokens.fail_read = w.tokens.fail_write = !c.deletes_only;
      w.tokens.fail_remove = true;
      auto start = [&] { return w.start(exe); };
      ASSERT_TRUE(start());
      const auto file = data / "keychain-forget.json";
      ASSERT_TRUE(std::filesystem::exists(file));
      if (c.record != Record::AsWritten) {
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
      }
      if (c.record == Record::Stuck) {
        ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
        ASSERT_EQ(::chown(data.c_str(), 4321, 4321), 0);
      }
      // As the program's user, whom the permissions bind.
      const std::string ran = file_access_test::run_without_override(
          [&] {
            bool answers = false, linked = false, mia_linked = false;
            for (Event e : order) {
              switch (e) {
                case Answers:
                  w.tokens.fail_read = w.tokens.fail_write = w.tokens.fail_remove = false;
                  answers = true;
                  break;
                case Links: {
                  auto done = vzl::link_velto_account(*w.state, c.token, label);
                  linked = static_cast<bool>(done);
                  if (linked) {
                    EXPECT_EQ(vzl::read_link_token(data).value_or(std::nullopt), c.token);
                  } else {
                    EXPECT_FALSE(answers) << done.error().message();
                    EXPECT_EQ(done.error().message(), c.deletes_only ? vzl::kKeychainWouldNotKeep : locked);
                  }
                  mia_linked = mia_linked || (linked && c.token == mia);
                  break;
                }
                case Starts:
                  EXPECT_FALSE(start());
                  break;
                case Unlinks: {
                  auto done = w.run(vzl::unlink_velto(w.state));
                  if (done) {
                    linked = false;
                  } else {
                    EXPECT_FALSE(answers) << done.error().message();
                  }
                  break;
                }
              }
              // The window shows a link only while it is whole.
              EXPECT_EQ(vzl::shown_link_label(vzl::Settings::load(data)),
                        linked ? std::optional(label) : std::nullopt);
              if (linked) {
                EXPECT_EQ(w.tokens.get(), c.token);
              }
            }
            EXPECT_EQ(vzl::read_link_token(data).value_or(std::nullopt),
                      linked ? std::optional(c.token) : std::nullopt);
            EXPECT_EQ(w.tokens.get(), linked ? std::optional(c.token) : std::nullopt);
            for (const auto& r : w.velto.requests()) {
              if (!mia_linked) {
                EXPECT_NE(r.header("authorization"), "Zozevadir " + mia) << r.method << " " << r.path();
              }
            }
            EXPECT_FALSE(start());
          },
          true);
      ASSERT_EQ(ran, "");
      EXPECT_EQ(std::filesystem::exists(file), c.record == Record::Stuck);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A forget is about one link: its mark beside its label hides the label and
// sends nothing, and finishing it takes the label too; a label the ids give
// to another link stays shown while a mark waits.
TEST(AccountLink, AForgetsMarkWinsOverItsOwnLabelOnly) {
  LinkedWorld w;
  const std::string leo(64, 'b');
  ASSERT_TRUE(vzl::Settings::change(w.state->data_dir,
                                    [&](vzl::Settings& s) { s.veltoForgetting = vzl::link_id(w.mia); }));
  EXPECT_FALSE(vzl::shown_link_label(vzl::Settings::load(w.state->data_dir)));
  EXPECT_FALSE(vzl::read_link_token(w.state->data_dir).value_or(std::nullopt));
  w.tokens.fail_read = true;
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_FALSE(vzl::read_link_token(w.state->data_dir).value_or(std::nullopt));
  w.tokens.fail_read = false;
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_FALSE(w.tokens.get());
  EXPECT_EQ(vzl::Settings::load(w.state->data_dir), vzl::Settings{});

  // A mark of another link beside leo's label and id.
  ASSERT_TRUE(vzl::link_velto_account(*w.state, leo, "leo@example.com"));
  ASSERT_TRUE(vzl::Settings::change(w.state->data_dir,
                                    [&](vzl::Settings& s) { s.veltoForgetting = vzl::link_id(w.mia); }));
  EXPECT_EQ(vzl::shown_link_label(vzl::Settings::load(w.state->data_dir)), "leo@example.com");
  EXPECT_EQ(vzl::read_link_token(w.state->data_dir).value_or(std::nullopt), leo);
  vzl::settle_velto_link(w.state->data_dir);
  EXPECT_EQ(w.tokens.get(), leo);
  EXPECT_EQ(vzl::Settings::load(w.state->data_dir).veltoAccount, "leo@example.com");
  EXPECT_FALSE(vzl::Settings::load(w.state->data_dir).veltoForgetting);

  // A forget of mia's token while the settings already hold leo's link (one
  // made as the forget began) leaves leo's label and id.
  w.tokens.value = w.mia;
  vzl::forget_velto_link(*w.state);
  EXPECT_FALSE(w.tokens.get());
  auto after = vzl::Settings::load(w.state->data_dir);
  EXPECT_EQ(after.veltoAccount, "leo@example.com");
  EXPECT_EQ(after.veltoLinks, (std::map<std::string, std::string>{{vzl::link_id(leo), "leo@example.com"}}));
  EXPECT_FALSE(after.veltoForgetting);
}
