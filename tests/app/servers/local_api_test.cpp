// The local API: its guard, the server's own answers, the link, install and
// status routes, the job status answer and the server's limits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/doctor/doctor.hpp"
#include "app/jobs.hpp"
#include "app/servers/job_status.hpp"
#include "app/text.hpp"
#include "app/wireless.hpp"
#include "file_access.hpp"
#include "local_api_world.hpp"

using namespace velto_test;
namespace hs = velto_zozevadir_lib::http_server;

namespace {

// The guard's refusal is compared as whole text, so both the wording and the JSON spacing are part
// of what these tests hold fixed.
const std::string kRefused = R"({"error":"Only velto.app may talk to Velto Zozevadir."})";

// The allowed origin must be named back exactly rather than as a wildcard, and Vary: Origin keeps
// a cache from giving one origin's answer to another. Error answers are put through this check
// too, because without these headers a browser hides the answer from the page that asked.
void expect_cors(const ApiAnswer& a, const std::string& origin = "https://velto.app") {
  EXPECT_EQ(a.header("access-control-allow-origin"), origin);
  EXPECT_EQ(a.header("vary"), "Origin");
  EXPECT_EQ(a.header("cache-control"), "no-store");
}

// Sends raw bytes and reads until the server closes (or `limit` passes);
// `after_write` runs once the bytes are sent.
vz::Task<std::string> raw_exchange(uint16_t port, std::string bytes, std::chrono::milliseconds limit,
                                   std::function<void()> after_write = {}) {
  // The socket runs on the executor of the coroutine that awaits this one, so the client and
  // whatever else runs there take turns and need no lock.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  // With redirect_error a failure lands in ec instead of being thrown, so a failed connect comes
  // back as text that the caller's checks can print.
  co_await s.async_connect({boost::asio::ip::address_v4::loopback(), port},
                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return "connect failed";
  // A write error does not end the exchange: a server that refuses early may close before it has
  // taken every byte, and what it answered still counts. The read below sets ec anew.
  co_await boost::asio::async_write(s, boost::asio::buffer(bytes),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Running the hook here, after the write and before the first read, lets a test change the
  // server's situation while the request is already waiting.
  if (after_write) after_write();
  std::string out;
  // The lambda captures by reference, which holds because this coroutine's frame keeps the socket,
  // ec and out alive while it awaits the read below.
  auto read_all = [&]() -> vz::Task<void> {
    char buf[4096];
    for (;;) {
      size_t n = co_await s.async_read_some(boost::asio::buffer(buf),
                                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // When the read ends in an error or at end of file, n is 0 and the append adds nothing, so
      // every byte that came before the close is kept.
      out.append(buf, n);
      if (ec) co_return;
    }
  };
  // False means the limit passed before the server closed. What had been read by then is still in
  // out.
  bool closed = co_await vz::with_timeout(read_all(), limit);
  // The marker lets a test tell a closed connection from one left open by looking at the text
  // alone: an empty result means closed without a single byte of answer.
  if (!closed) out += "<still open>";
  co_return out;
}

}  // namespace

// Origin and Host are matched as exact text, and both must pass. A trailing slash, another scheme,
// an added port or a capital letter in the origin is enough for 403, and so is a Host with no
// port, another port or another spelling of the loopback address.
TEST(LocalApiGuard, OriginAndHost) {
  LocalApiWorld w;
  // The Host values below are built from the port the server really got, so without one the cases
  // would mean nothing and the test stops.
  ASSERT_NE(w.port, 0);
  std::string p = std::to_string(w.port);
  struct Case {
    std::string origin;
    // Empty means that the call sends the world's own host, which the failure text prints as
    // "(own)".
    std::optional<std::string> host;
    long status;
  } cases[] = {
      {"https://velto.app", {}, 200},
      {"https://www.velto.app", "localhost:" + p, 200},
      {"", {}, 403},
      {"https://velto.app/", {}, 403},
      {"http://velto.app", {}, 403},
      {"https://velto.app:8443", {}, 403},
      {"https://Velto.app", {}, 403},
      {"https://evil.example", {}, 403},
      {"null", {}, 403},
      {"https://velto.app", "localhost", 403},
      {"https://velto.app", "LOCALHOST:" + p, 403},
      {"https://velto.app", "[::1]:" + p, 403},
      {"https://velto.app", "127.0.0.1:47822", 403},
      {"https://velto.app", "127.0.0.1", 403},
  };
  for (const auto& c : cases) {
    auto a = w.call("GET", "/status", std::nullopt, c.origin, c.host);
    EXPECT_EQ(a.status, c.status) << c.origin << " " << c.host.value_or("(own)");
    if (c.status == 403) {
      EXPECT_EQ(a.body, kRefused);
      EXPECT_EQ(a.header("content-type"), "application/json");
      // A refused origin gets no allow header, so a browser will not let that page read even the
      // refusal.
      EXPECT_EQ(a.header("access-control-allow-origin"), "");
    } else {
      // The case's own origin is passed on because the www address must come back as itself, not
      // as the default one.
      expect_cors(a, c.origin);
    }
  }
  // A request without Host at all.
  auto raw = w.run(raw_exchange(w.port, "GET /status HTTP/1.1\r\nOrigin: https://velto.app\r\n\r\n",
                                std::chrono::seconds(10)));
  // HTTP/1.1 requires a Host header, and here its absence is answered by the guard with 403. Just
  // the start is compared, since the connection may stay open until the ten seconds pass and the
  // marker is then added at the end.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 403")) << raw;
}

// A preflight is answered before any route is looked up, which is why /nowhere gets the same 204
// as the real paths. The guard still comes first.
TEST(LocalApiGuard, Preflight) {
  LocalApiWorld w;
  for (std::string path : {"/install", "/link", "/status", "/nowhere"}) {
    auto a = w.call("OPTIONS", path);
    EXPECT_EQ(a.status, 204) << path;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(a.header("access-control-allow-headers"), "content-type");
    EXPECT_EQ(a.header("access-control-max-age"), "600");
    // Browsers that enforce private network access ask for this header before a page from a public
    // site may reach a loopback address.
    EXPECT_EQ(a.header("access-control-allow-private-network"), "true");
    expect_cors(a);
  }
  // The origin is a good one here, so the 403 comes from the Host without its port, and the answer
  // must not list the allowed methods either.
  auto wrong_host = w.call("OPTIONS", "/install", std::nullopt, "https://velto.app", "localhost");
  EXPECT_EQ(wrong_host.status, 403);
  EXPECT_EQ(wrong_host.header("access-control-allow-methods"), "");
}

// These answers come from the server's handling of path, method, content type and body, before a
// route's own rules apply. The order shows in the statuses: a wrong content type gives 415 though
// the body is valid JSON, broken JSON gives 400, and JSON of the wrong shape gives 422.
TEST(LocalApiServer, OwnAnswers) {
  LocalApiWorld w;
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string content_type;
    long status;
    // An empty start matches any body, so for 404 and 405 the status and headers alone are judged.
    std::string body_start;
  } cases[] = {
      {"GET", "/nowhere", {}, "", 404, ""},
      {"GET", "/status/", {}, "", 404, ""},
      {"GET", "/install/", {}, "", 404, ""},
      {"GET", "/install", {}, "", 405, ""},
      {"POST", "/status", std::string("{}"), "application/json", 405, ""},
      {"POST", "/link", std::string("{}"), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/link", std::string("{}"), "", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/link", std::string("{"), "application/json", 400, "Failed to parse the request body as JSON: "},
      {"POST", "/link", std::string("{}"), "application/json; charset=utf-8", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/link", std::string("[]"), "application/vnd.velto+json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/link", std::string(R"({"token":5,"account":"a@b"})"), "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/link",
       std::string(R"({"token":"a","token":"b","account":"a@b"})"), "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `token`"},
      {"GET", "/status?crashes=1&crashes=0", {}, "", 400, "Failed to deserialize query string: "},
  };
  for (const auto& c : cases) {
    auto a = w.call(c.method, c.path, c.body, "https://velto.app", std::nullopt, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.content_type;
    EXPECT_TRUE(a.body.starts_with(c.body_start)) << a.body;
    // The server's own messages are plain text, unlike the JSON errors of the guard and the
    // routes, so a client cannot parse every error body as JSON.
    if (!c.body_start.empty()) { EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8"); }
    expect_cors(a);
  }
  // A body over the limit is not buffered (the answer comes as soon as the
  // length is known, and the connection closes).
  auto too_large = w.run(raw_exchange(w.port,
                                      "POST /install HTTP/1.1\r\nHost: " + w.host() +
                                          "\r\nOrigin: https://velto.app\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 2097153\r\n\r\n{",
                                      std::chrono::seconds(20)));
  // The announced length is 2097153, one byte over 2 MiB, while a single body byte is sent. An
  // answer can therefore only come from the length, as the rest of the body never arrives.
  EXPECT_TRUE(too_large.starts_with("HTTP/1.1 413")) << "[" << too_large << "]";
  EXPECT_NE(too_large.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
  // The early refusal must carry the CORS header as well, or the page would see a network error
  // instead of the 413.
  EXPECT_NE(too_large.find("access-control-allow-origin: https://velto.app"), std::string::npos);
  // A body of exactly the limit is read (and then judged as JSON).
  std::string padded = R"({"token":"x","account":"y"})";
  // Spaces after a JSON value are legal, so padding to 2097152 bytes changes the size and not the
  // meaning. The 400 then comes from the token "x", which is no link token; a 413 would mean that
  // the limit is one byte too low.
  padded.resize(2'097'152, ' ');
  EXPECT_EQ(w.call("POST", "/link", padded).status, 400);
  // A further query key is ignored.
  EXPECT_EQ(w.call("GET", "/status?crashes=0&other=1").status, 200);
}

// A link needs a token of exactly 64 characters, with capital letters refused, and an account that
// holds an @ once it is trimmed. The token goes to the token store and the account to the
// settings, so the test looks at both after each kind of outcome.
TEST(LocalApiLink, Route) {
  LocalApiWorld w;
  auto body = [](const std::string& token, const std::string& account) {
    return vz::Json{{"account", account}, {"token", token}}.dump();
  };
  const std::string good(64, 'b');
  const std::string refused = R"({"error":"That isn't a link to a Velto account."})";
  // Each pair breaks one rule and keeps the other half good: capitals, 63 characters, 65
  // characters, an account without @, and an account of spaces.
  for (auto [token, account] : std::vector<std::pair<std::string, std::string>>{
           {std::string(64, 'B'), "mia@example.com"},
           {std::string(63, 'b'), "mia@example.com"},
           {std::string(65, 'b'), "mia@example.com"},
           {good, "mia.example.com"},
           {good, "   "}}) {
    auto a = w.call("POST", "/link", body(token, account));
    EXPECT_EQ(a.status, 400) << token << " " << account;
    EXPECT_EQ(a.body, refused);
    expect_cors(a);
  }
  // None of the refused links may have reached the token store.
  EXPECT_FALSE(w.tokens.get());

  auto linked = w.call("POST", "/link", body(good, "  mia@example.com "));
  EXPECT_EQ(linked.status, 204);
  EXPECT_EQ(linked.body, "");
  expect_cors(linked);
  EXPECT_EQ(w.tokens.get(), std::optional<std::string>(good));
  EXPECT_EQ(vzl::Settings::load(w.state->data_dir).veltoAccount, std::optional<std::string>("mia@example.com"));

  // With the write failing for a reason other than a lock, the answer is the general sentence that
  // the keychain would not keep the token.
  w.tokens.fail_write = true;
  w.tokens.failure = MemoryTokenStore::KeychainError::Failed;
  auto failed = w.call("POST", "/link", body(std::string(64, 'c'), "leo@example.com"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, vz::Json({{"error", std::string(vzl::kKeychainWouldNotKeep)}}).dump());
  expect_cors(failed);

  // A locked keyring asks to be unlocked, and the link stays as it was.
  w.tokens.fail_write = false;
  // Writes work again and just reads fail. The route reads the token in place before it writes, so
  // the lock is met before anything has changed.
  w.tokens.fail_read = true;
  w.tokens.failure = MemoryTokenStore::KeychainError::Locked;
  auto locked = w.call("POST", "/link", body(std::string(64, 'c'), "leo@example.com"));
  EXPECT_EQ(locked.status, 500);
  EXPECT_EQ(locked.body, vz::Json({{"error", "This computer's keychain is locked, so unlock it and try again."}}).dump());
  w.tokens.fail_read = false;
  // Token and account must both still be the earlier ones, since a new account beside an old token
  // would show a link that does not exist.
  EXPECT_EQ(w.tokens.get(), std::optional<std::string>(good));
  EXPECT_EQ(vzl::Settings::load(w.state->data_dir).veltoAccount, std::optional<std::string>("mia@example.com"));
}

// /link answers done only for a link whose token the senders get, after a
// new installation whose keyring was locked at its first start: with its
// keychain-forget.json another user's (a run with sudo left it), a new
// token links once the keychain answers and /status shows its account; with
// a keychain that still will not delete the last installation's token, that
// same token given again is refused with what to do, and /status shows no
// account.
TEST(LocalApiLink, DoneOnlyForALinkWhoseTokenIsSent) {
  const std::string mia(64, 'a'), leo(64, 'b');
  struct Case {
    const char* name;
    bool another_users_record;
    // Whether the keychain goes on refusing to delete after the start, when reads and writes work
    // again.
    bool deletes_refused;
    std::string token;
    long status;
    // The account /status must show afterwards; empty means that it must show none.
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"another user's record, the keychain answering", true, false, leo, 204, "leo@example.com"},
      {"the last installation's token again, deletes refused", false, true, mia, 500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalApiWorld w;
    const auto data = w.state->data_dir;
    const auto exe = w.dir / "velto-zozevadir";
    w.leave_last_installation(exe, mia);
    // All three keychain operations fail while the companion starts, so the start cannot clear out
    // the token that the last installation left.
    w.tokens.fail_read = w.tokens.fail_write = w.tokens.fail_remove = true;
    ASSERT_TRUE(w.start(exe));
    const auto record = data / "keychain-forget.json";
    if (c.another_users_record) {
      // Mode 0600 leaves the record readable by its owner alone, and the chown then hands it to
      // user 4321. Changing a file's owner takes root's rights, so without them the assertion ends
      // the test here.
      ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
      ASSERT_EQ(::chown(record.c_str(), 4321, 4321), 0);
    }
    // The keychain answers again before the link is tried; deletes are the one thing that may
    // still fail, as the case says.
    w.tokens.fail_read = w.tokens.fail_write = false;
    w.tokens.fail_remove = c.deletes_refused;
    const std::string ran = file_access_test::run_without_override([&] {
      // The case that expects no account still has to send a valid one, or the route would refuse
      // the request with 400 before it reached the keychain.
      const std::string label = c.shown.value_or("mia@example.com");
      auto a = w.call("POST", "/link", vz::Json{{"account", label}, {"token", c.token}}.dump());
      EXPECT_EQ(a.status, c.status);
      if (c.status != 204) {
        EXPECT_EQ(a.body, vz::Json({{"error", std::string(vzl::kKeychainWouldNotKeep)}}).dump());
      }
      auto j = vz::Json::parse(w.call("GET", "/status").body);
      EXPECT_EQ(j["veltoAccount"], c.shown ? vz::Json(*c.shown) : vz::Json(nullptr));
      // A failed read and an absent token both become an empty value here, so the refused case
      // passes with either. What matters is that the senders get no token.
      EXPECT_EQ(vzl::read_link_token(data).value_or(std::nullopt),
                c.status == 204 ? std::optional(c.token) : std::nullopt);
    });
    ASSERT_EQ(ran, "");
  }
}

// /link while a link works, when the keychain takes the new token and then
// will not give it back (locked): after one error the earlier link stays,
// and /status shows its account with no problem; a keyring that stops after
// the write cannot take the earlier token back, and /status shows no account
// and the problem that the companion is no longer linked.
TEST(LocalApiLink, ANewTokenTheKeychainWillNotGiveBackKeepsTheEarlierLinkOrSaysItIsGone) {
  const std::string mia(64, 'a'), leo(64, 'b');
  struct Case {
    const char* name;
    bool stops;  // the keyring stops at the read-back, else errs there once
    // Both are expected as JSON values, so null can stand for no account or no problem.
    vz::Json account, problem;
  };
  const Case cases[] = {
      {"the keyring errs once", false, "mia@example.com", nullptr},
      {"the keyring stops", true, nullptr,
       "Zozevadir isn't linked to your Velto account anymore, so open your app on velto.app to link it again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalApiWorld w;
    auto link = [&](const std::string& token, const std::string& label) {
      return w.call("POST", "/link", vz::Json{{"account", label}, {"token", token}}.dump());
    };
    // The first link is made before any refusal is set up, so there is a working link to lose.
    ASSERT_EQ(link(mia, "mia@example.com").status, 204);
    // The link's calls: the token in place, the write, the read-back.
    int calls = 0;
    // Calls are counted from 0, so the read-back is call 2. With `call == 2` just that one fails
    // and later calls can put the earlier token back; with `call >= 2` those calls fail too, and
    // the earlier token is lost.
    w.tokens.refuses = [&] {
      const int call = calls++;
      return c.stops ? call >= 2 : call == 2;
    };
    auto a = link(leo, "leo@example.com");
    // The keyring works again before /status is asked, so an empty account in the second case
    // means that the link is gone and not that the keyring is still refusing.
    w.tokens.refuses = nullptr;
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, vz::Json({{"error", "This computer's keychain is locked, so unlock it and try again."}}).dump());
    auto j = vz::Json::parse(w.call("GET", "/status").body);
    EXPECT_EQ(j["veltoAccount"], c.account);
    // The problem is null or an object, and indexing is done only for the object; its sentence
    // alone is compared.
    EXPECT_EQ(j["problem"].is_null() ? vz::Json(nullptr) : j["problem"]["sentence"], c.problem);
  }
}

// An install is accepted with 202 once the address, the hint, the udid and the Apple ID have
// passed in that order. The rest of the test checks how the fields are tidied and that the job can
// be followed by its id.
TEST(LocalApiInstall, Route) {
  LocalApiWorld w;
  const std::string url = "https://api.velto.app/ipa/a.ipa";
  auto install = [&](vz::Json body) { return w.call("POST", "/install", body.dump()); };

  // Refusals run in order: address, hint, udid, then the Apple ID.
  auto a = install({{"ipaUrl", "https://evil.example/a.ipa"}, {"bundleIdHint", "not a hint"}});
  // This body has both a foreign address and a bad hint, so the sentence about the address proves
  // which check runs first.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"Zozevadir only installs apps downloaded from Velto."})");
  a = install({{"ipaUrl", url}, {"bundleIdHint", "com.example app"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"bundleIdHint must be a reverse-DNS id such as one.velto.myapp."})");
  // The udids hold a shell separator, 65 characters, a path and a line break; each must be refused
  // before a job exists.
  for (std::string udid : {std::string("00008030;rm -rf"), std::string(65, 'A'), std::string("../../x"), std::string("0000\n8030")}) {
    a = install({{"ipaUrl", url}, {"udid", udid}});
    EXPECT_EQ(a.status, 400) << udid;
    EXPECT_TRUE(a.body.find("udid") != std::string::npos) << a.body;
  }
  // Nothing is wrong with this request itself, so the 409 speaks of the companion's state.
  // needsSignIn lets the page tell this case from the other errors without reading the sentence.
  a = install({{"ipaUrl", url}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"Sign in with your Apple ID in Velto Zozevadir first.","needsSignIn":true})");
  expect_cors(a);
  // A refused install must leave no job behind, or /status would show one that never runs.
  EXPECT_TRUE(vzl::all_jobs(*w.state).empty());

  // A remembered Apple ID whose password a locked or stopped keyring keeps
  // asks for the keyring to be unlocked or started, not for a new sign-in;
  // any other keychain failure still asks for a sign-in.
  ASSERT_TRUE(vzl::Settings::change(w.state->data_dir, [](vzl::Settings& s) { s.rememberedEmail = "mia@icloud.com"; }));
  using KeychainError = vz::platform::keychain::KeychainError;
  const std::pair<KeychainError, std::string> keychain_cases[] = {
      {KeychainError::Locked, R"({"error":"This computer's keychain is locked, so unlock it and try again."})"},
      {KeychainError::Unavailable, R"({"error":"Your desktop's keyring is not running, so start it and try again."})"},
      {KeychainError::Failed, R"({"error":"Sign in with your Apple ID in Velto Zozevadir first.","needsSignIn":true})"},
  };
  for (const auto& [failure, body] : keychain_cases) {
    // The failure is captured by value because the function is kept in the state and called later,
    // from the server's handling of the request.
    w.state->load_saved_password = [failure](const std::string&) -> vz::Result<std::optional<std::string>> {
      return vz::Error(failure, "the keychain failed");
    };
    // The same valid request is sent each time, so the keychain's error alone decides between the
    // three answers, while the status stays 409.
    a = install({{"ipaUrl", url}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, body);
    expect_cors(a);
  }
  EXPECT_TRUE(vzl::all_jobs(*w.state).empty());

  // A remembered Apple ID with its saved password is enough; the link is not asked for.
  w.remember_apple_id();
  // Optional fields that are null or blank end up empty in the job, and unknown keys are ignored.
  // Text that is too long is cut rather than refused: 100 letters of appName become 80, and 70 of
  // appId become 64. Control characters are dropped, so "Habit\x07 Garden\n" becomes "Habit
  // Garden".
  struct Case {
    vz::Json body;
    std::string appName;
    std::optional<std::string> bundleId, udid, appId;
  } cases[] = {
      {{{"ipaUrl", " " + url + " "}}, "", std::nullopt, std::nullopt, std::nullopt},
      {{{"ipaUrl", url}, {"appName", std::string(100, 'n')}, {"bundleIdHint", "  "}, {"appId", "   "}},
       std::string(80, 'n'), std::nullopt, std::nullopt, std::nullopt},
      {{{"ipaUrl", url}, {"appName", "Habit\x07 Garden\n"}, {"bundleIdHint", " com.example.app "},
        {"appId", std::string(70, 'i')}, {"udid", "00008030-001A2B3C"}},
       "Habit Garden", "com.example.app", "00008030-001A2B3C", std::string(64, 'i')},
      {{{"ipaUrl", url}, {"appName", nullptr}, {"bundleIdHint", nullptr}, {"udid", " "}, {"appId", nullptr},
        {"extra", 1}},
       "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    a = install(c.body);
    ASSERT_EQ(a.status, 202) << c.body.dump() << a.body;
    expect_cors(a);
    auto answer = vz::Json::parse(a.body);
    std::string id = answer["id"];
    // The raw text is compared so that the key order counts too, and the same id must appear under
    // both id and installId.
    EXPECT_EQ(a.body, R"({"id":")" + id + R"(","installId":")" + id + R"(","state":"downloading"})");
    auto job = vzl::job_by_id(*w.state, id);
    // The job is dereferenced below, so an empty result has to stop the test.
    ASSERT_TRUE(job);
    EXPECT_EQ(job->appName, c.appName);
    EXPECT_EQ(job->bundleId, c.bundleId);
    EXPECT_EQ(job->deviceUdid, c.udid);
    EXPECT_EQ(job->appId, c.appId);

    auto followed = w.call("GET", "/install/" + id);
    EXPECT_EQ(followed.status, 200);
    expect_cors(followed);
    auto status = vz::Json::parse(followed.body);
    EXPECT_EQ(status["state"], "downloading");
    EXPECT_EQ(status["message"], "Starting");
  }
  std::string some = vzl::all_jobs(*w.state).front().id;
  // A real id in capitals must be as unknown as an invented one, so ids are matched letter for
  // letter.
  for (std::string id : {std::string("no-such-job"), vzl::ascii_upper(some)}) {
    a = w.call("GET", "/install/" + id);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, R"({"error":"No install with that id."})");
    expect_cors(a);
  }
}

// The answer is compared as text, which fixes the key order and the way numbers are written. Unset
// fields such as bundleId appear as null, but appId is left out altogether until it is set, and
// then comes last.
TEST(LocalApiInstall, JobStatusAnswer) {
  vzl::InstallJob job;
  job.id = "j1";
  job.message = "Starting";
  job.startedAt = *vz::parse_rfc3339("2025-03-01T10:20:30Z");
  EXPECT_EQ(vzl::job_status_json(job),
            R"({"id":"j1","state":"downloading","message":"Starting","progress":0.0,"appName":"",)"
            R"("bundleId":null,"deviceUdid":null,"expiresAt":null,"startedAt":"2025-03-01T10:20:30Z",)"
            R"("finishedAt":null})");
  job.appId = "app-1";
  job.bundleId = "one.velto.app.x";
  job.deviceUdid = "U1";
  job.state = vzl::JobState::Done;
  job.progress = 1;
  // The fraction has to survive as ".250", while times on a whole second are written without one.
  job.finishedAt = *vz::parse_rfc3339("2025-03-01T10:25:00.250Z");
  job.expiresAt = *vz::parse_rfc3339("2025-03-08T10:25:00Z");
  EXPECT_EQ(vzl::job_status_json(job),
            R"({"id":"j1","state":"done","message":"Starting","progress":1.0,"appName":"",)"
            R"("bundleId":"one.velto.app.x","deviceUdid":"U1","expiresAt":"2025-03-08T10:25:00Z",)"
            R"("startedAt":"2025-03-01T10:20:30Z","finishedAt":"2025-03-01T10:25:00.250Z","appId":"app-1"})");
  job.state = vzl::JobState::Failed;
  // The code stays the same through the loop below while the message changes, and the expected
  // reason changes with it: the reason is worked out from the message, and the code is passed on
  // as it stands.
  job.code = "phoneLocked";
  for (auto [message, reason] : std::vector<std::pair<std::string, std::string>>{
           {"Your iPhone is locked, so unlock it and try again.", "phone"},
           {"Something odd happened.", "other"},
           {"Zozevadir could not reach Apple, so check this computer's internet connection and try again.",
            "noInternet"}}) {
    job.message = message;
    auto j = vz::Json::parse(vzl::job_status_json(job));
    EXPECT_EQ(j["reason"], reason) << message;
    EXPECT_EQ(j["code"], "phoneLocked");
  }
  for (auto [value, text] : std::vector<std::pair<float, std::string>>{
           {0.7f, "0.7"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {0.35f, "0.35"}, {NAN, "null"}})
    EXPECT_EQ(vzl::float_json(value), text);
}

// A fresh companion must answer with every key present and its resting value, then show changed
// settings on the next request without a restart.
TEST(LocalApiStatus, Answer) {
  LocalApiWorld w;
  auto a = w.call("GET", "/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  expect_cors(a);
  auto j = vz::Json::parse(a.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The whole list is compared, so a key that is added, dropped or renamed fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "apple", "appleId", "autoUpdate", "computer", "devices",
                                            "installs", "job", "pairedDevices", "problem", "restartingDevices",
                                            "setUpDevices", "signInState", "usbDriver", "veltoAccount", "version",
                                            "wifiName", "wifiScan", "zozevadirId"}));
  // Keys come out in byte order in the text too.
  EXPECT_LT(a.body.find("\"autoUpdate\""), a.body.find("\"computer\""));
  EXPECT_LT(a.body.find("\"wifiScan\""), a.body.find("\"zozevadirId\""));
  EXPECT_EQ(j["app"], "velto-companion");
  EXPECT_EQ(j["version"], "0.1.11");
  EXPECT_TRUE(j["appleId"].is_null());
  EXPECT_EQ(j["signInState"], "signedOut");
  EXPECT_TRUE(j["veltoAccount"].is_null());
  EXPECT_EQ(j["autoUpdate"], true);
  EXPECT_EQ(j["wifiScan"], "idle");
  EXPECT_TRUE(j["job"].is_null());
  for (const char* k : {"devices", "pairedDevices", "restartingDevices", "setUpDevices", "installs"})
    EXPECT_EQ(j[k], vz::Json::array()) << k;
  std::string id = j["zozevadirId"];
  EXPECT_EQ(id.size(), 36u);
  // The id is asked for again and also read from the data folder: it must be made once and kept,
  // not made anew for each answer.
  EXPECT_EQ(vz::Json::parse(w.call("GET", "/status").body)["zozevadirId"], id);
  EXPECT_EQ(vzl::load_wireless(w.state->data_dir).zozevadirId, id);

  // The settings are changed in the data folder while the server runs, so the values below show
  // that an answer does not rest on what was read at the start.
  ASSERT_TRUE(vzl::Settings::change(w.state->data_dir, [](vzl::Settings& s) {
    s.autoUpdate = false;
    s.veltoAccount = "mia@example.com";
  }));
  w.remember_apple_id();
  j = vz::Json::parse(w.call("GET", "/status").body);
  EXPECT_EQ(j["autoUpdate"], false);
  EXPECT_EQ(j["veltoAccount"], "mia@example.com");
  EXPECT_EQ(j["appleId"], "mia@icloud.com");
}

// Any /status request marks the doctor as watched, but a full check is asked for only when crashes
// is "1" or "true" in any letter case. "true%20" decodes to "true" with a space after it and does
// not count.
TEST(LocalApiStatus, WakesTheDoctorAndShowsItsLine) {
  LocalApiWorld w;
  for (const char* q : {"", "?crashes=0", "?crashes=yes", "?crashes=true%20"}) {
    ASSERT_EQ(w.call("GET", std::string("/status") + q).status, 200) << q;
    EXPECT_TRUE(vzl::doctor_watched(*w.state)) << q;
    // The exchange reads the flag and clears it in one step, so each query is judged by what it
    // set itself and not by an earlier one.
    EXPECT_FALSE(w.state->doctor.full_check_requested.exchange(false)) << q;
  }
  for (const char* q : {"?crashes=1", "?crashes=true", "?crashes=TRUE", "?other=1&crashes=tRuE"}) {
    ASSERT_EQ(w.call("GET", std::string("/status") + q).status, 200) << q;
    EXPECT_TRUE(w.state->doctor.full_check_requested.exchange(false)) << q;
  }
  // The doctor's line, as the window has it.
  w.state->updater_status.with([](vzl::UpdaterStatus& u) { u.problem = "Your iPhone is locked, so unlock it and try again."; });
  auto j = vz::Json::parse(w.call("GET", "/status").body);
  // Only the sentence was put into the updater's status, so the code in the answer is worked out
  // from that sentence.
  EXPECT_EQ(j["problem"].dump(), R"({"code":"phoneLocked","sentence":"Your iPhone is locked, so unlock it and try again."})");
}

TEST(LocalApiServer, PortTaken) {
  VeltoWorld w;
  // Port 0 lets the system pick a free port, and the acceptor holds it for the whole test, so the
  // server is certain to find it taken.
  boost::asio::ip::tcp::acceptor taken(w.io, {boost::asio::ip::address_v4::loopback(), 0});
  vzl::LocalApiConfig config;
  config.port = taken.local_endpoint().port();
  // The call has to return by itself: a taken port ends the server with a message in the state
  // rather than leaving it waiting.
  w.run_void(vzl::serve_local_api(w.state, config));
  EXPECT_EQ(w.state->local_api_status.copy(),
            std::optional<std::string>("Another program is using port " + std::to_string(config.port) +
                                       ", so quit any other copy of Velto Zozevadir and open it again."));
}

// A slow or endless client cannot hold the server.
TEST(LocalApiServer, SlowClients) {
  vzl::LocalApiConfig config;
  // The short limit keeps the test quick; the twenty seconds given to each exchange leave plenty
  // of room for the server to close first.
  config.limits.header_timeout = std::chrono::milliseconds(300);
  LocalApiWorld w(config);
  // A client that never finishes its header is closed.
  auto slow = w.run(raw_exchange(w.port, "GET /status HTTP/1.1\r\nHost: x", std::chrono::seconds(20)));
  // Empty text says two things: the server closed within the limit, as the marker is absent, and
  // it sent no answer to the unfinished header.
  EXPECT_EQ(slow, "");
  // A header without end is refused, not buffered.
  std::string endless = "GET /status HTTP/1.1\r\nX-Long: " + std::string(64 * 1024, 'a');
  auto long_header = w.run(raw_exchange(w.port, endless, std::chrono::seconds(20)));
  // What the server replies is left open here; the test asks just that it closes.
  EXPECT_EQ(long_header.find("<still open>"), std::string::npos);
}

// A full server must make further clients wait instead of turning them away, and must not let a
// client it serves late keep the slot.
TEST(LocalApiServer, ConnectionLimit) {
  vzl::LocalApiConfig config;
  config.limits.max_connections = 3;
  // This is longer than the sixty seconds the exchange below may take, so the silent holders are
  // not timed out and a slot comes free only when the test closes one.
  config.limits.header_timeout = std::chrono::seconds(120);
  LocalApiWorld w(config);

  // With every slot held, a further connection waits in the listen queue
  // rather than being closed; once a holder is gone it is served, and its
  // answer ends the connection while the server is full again.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held;
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_shared<boost::asio::ip::tcp::socket>(w.io);
    // The system completes a connect to a listening port before the server accepts it, so this
    // blocking call does not need the io context to be running.
    s->connect({boost::asio::ip::address_v4::loopback(), w.port});
    held.push_back(s);
  }
  // A finished connect does not mean that the server has accepted it, so the test runs the server
  // until all three slots are counted as taken.
  w.drive([&] { return hs::open_connections() >= 3; });
  std::string request = "GET /status HTTP/1.1\r\nHost: " + w.host() + "\r\nOrigin: https://velto.app\r\n\r\n";
  // The first holder is closed only after the request has been sent, so the fourth connection
  // really has waited while the server was full.
  auto queued = w.run(raw_exchange(w.port, request, std::chrono::seconds(60), [&] { held.front()->close(); }));
  EXPECT_TRUE(queued.starts_with("HTTP/1.1 200")) << queued;
  // The request did not ask for a close, and HTTP/1.1 keeps connections open by default, so this
  // header is the server's own decision.
  EXPECT_NE(queued.find("Connection: close"), std::string::npos) << queued;
  EXPECT_EQ(queued.find("<still open>"), std::string::npos);
  held.clear();
  // The server notices the closed sockets only while it runs, so the test drives it until the
  // count is back to 0. The last request then shows that it still serves as usual.
  w.drive([&] { return hs::open_connections() == 0; });
  EXPECT_EQ(w.call("GET", "/status").status, 200);
}
