// The companion's Apple sign-in through its anisette servers: the candidate
// list and the fail-over, the Apple session slot and its six-hour reuse, the
// saved password, the sign-in commands and the background retry.
#include "app/apple/apple.hpp"

#include <clocale>
#include <cwctype>

#include <boost/url/parse.hpp>

#include "app/apple/keychain_items.hpp"
#include "app/fresh.hpp"
#include "app/errors.hpp"
#include "app/text.hpp"
#include "keychain_secret.hpp"
#include "tandril/anisette/remote_v3.hpp"
#include "tandril/error.hpp"
#include "vz/http_client.hpp"
#include "vz/log.hpp"

#ifndef VZ_ANISETTE_SERVERS
// Used when the build defines no list of its own. Entries are separated by commas, and their order
// is the order in which they are tried.
#define VZ_ANISETTE_SERVERS "https://ani.velto.one,https://ani2.velto.one,https://ani3.velto.one"
#endif

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib::apple";
constexpr const char* kAppleIdService = "one.velto.zozevadir.apple-id";
constexpr auto kSessionLifetime = std::chrono::seconds(21'600);
// Also serves as a mark: sign_in_retry_task goes on only while the status still carries exactly
// this text.
constexpr std::string_view kRetryMessage = "Couldn't reach Apple, trying again";
constexpr std::string_view kNoInternet =
    "Zozevadir could not reach Apple, so check this computer's internet connection and try again.";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A normalised candidate that may be used: no user name or password in it,
// and plain http only to this computer (the anisette client's own rule). An
// address that does not parse is left to the client, which reports it.
bool usable_server(const std::string& url) {
  if (!boost::urls::parse_uri(url)) return true;
  auto unsafe = tandril::anisette::remote_v3::check_anisette_url(url);
  if (!unsafe) vz::log::warn(kTarget, "an anisette server address is not used: {}", unsafe.error().message());
  return unsafe.ok();
}

// Looks through the whole cause chain, since the HTTP failure may lie beneath other errors. A
// timeout, a failed connection or a 5xx answer counts; a 4xx answer does not.
bool http_failure_lies_with_server(const vz::Error& failure) {
  using H = vz::http::HttpError;
  for (const vz::Error* e = &failure; e; e = e->cause()) {
    if (e->is(H::Timeout) || e->is(H::Connect)) return true;
  }
  return has_server_error_status(failure);
}

SignInStatus status_of(std::string state, std::optional<std::string> email,
                       std::optional<std::string> message = std::nullopt) {
  SignInStatus s;
  s.state = std::move(state);
  s.email = std::move(email);
  s.message = std::move(message);
  return s;
}

// Without a loader the answer is a success holding nothing, so callers can tell "no password
// saved" from a keychain that failed.
vz::Result<std::optional<std::string>> saved_password(AppState& state, const std::string& email) {
  if (!state.load_saved_password) return std::optional<std::string>();
  return state.load_saved_password(email);
}

// Strictly less: a session exactly 21,600 seconds old is no longer young.
bool session_is_young(const AppleSession& s) {
  auto age = std::chrono::duration_cast<std::chrono::seconds>(phone_clock::now() - s.made_at);
  return age < kSessionLifetime;
}

}  // namespace

bool has_server_error_status(const vz::Error& failure) {
  for (const vz::Error* e = &failure; e; e = e->cause()) {
    if (!e->is(vz::http::HttpError::Status)) continue;
    // The pointer form of any_cast gives null for a detail of another type instead of throwing, so
    // only a status stored as a long is recognised.
    if (const long* status = std::any_cast<long>(&e->detail()); status && *status >= 500 && *status <= 599)
      return true;
  }
  return false;
}

std::vector<std::string> AppleConfig::builtin_anisette_servers() {
  std::vector<std::string> out;
  std::string_view all = VZ_ANISETTE_SERVERS;
  // Cuts one entry off the front each round and skips empty ones: "a,,b" gives a and b. The last
  // entry has no comma after it and ends the loop.
  while (!all.empty()) {
    auto cut = all.find(',');
    std::string_view one = all.substr(0, cut);
    if (!one.empty()) out.emplace_back(one);
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 1);
  }
  return out;
}

// Whoever reads or replaces the Apple session takes this guard first and keeps it through the
// whole sign-in, so two sign-ins cannot overlap.
vz::Task<AppleSlotGuard> lock_apple_slot(AppState& state) {
  co_await state.apple_session_lock.lock();
  co_return std::make_unique<AppleSlot>(state);
}

// Gives one spelling per Apple ID, so that " ÄB " and "äb" lead to the same keychain entry.
std::string apple_id_account(std::string_view email) {
  // Made once and passed explicitly, so the program's own locale does not matter. If it cannot be
  // made, letters outside ASCII keep their case and ASCII is still lowered.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::u32string text = trim_white_space(utf8_decode(email));
  for (char32_t& c : text) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    } else if (utf8) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
  }
  return utf8_encode(text);
}

// The order is the order of trial: the address from the settings, then the last server that
// worked, then the built-in ones.
std::vector<std::string> anisette_candidates(const Settings& settings, const std::vector<std::string>& builtin) {
  std::vector<std::string> raw;
  if (settings.anisetteUrl) raw.push_back(*settings.anisetteUrl);
  if (settings.anisetteLastGood) raw.push_back(*settings.anisetteLastGood);
  raw.insert(raw.end(), builtin.begin(), builtin.end());
  std::vector<std::string> out;
  for (const std::string& r : raw) {
    std::string url = trim(r);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // A scheme alone lost its slashes above: it names no server either.
    if (url == "https:" || url == "http:") continue;
    if (!starts_with(url, "http://") && !starts_with(url, "https://")) url = "https://" + url;
    if (url.size() < 9) continue;
    if (std::find(out.begin(), out.end(), url) != out.end()) continue;
    if (!usable_server(url)) continue;
    out.push_back(std::move(url));
  }
  return out;
}

// Keeps the port and drops the scheme and path: host:8443/v3 behind a scheme ends in
// ".anisette.host:8443". Servers on different ports therefore get separate entries.
std::string anisette_keychain_service(std::string_view server_url) {
  std::string_view host = server_url;
  if (auto at = host.find("://"); at != std::string_view::npos) {
    host.remove_prefix(at + 3);
    if (auto again = host.find("://"); again != std::string_view::npos) host = host.substr(0, again);
  }
  host = host.substr(0, host.find('/'));
  return std::string(kKeychainService) + ".anisette." + std::string(host);
}

// True when another server might succeed where this one failed. The order of the tests matters, as
// the first that applies decides.
bool should_fail_over(const vz::Error& failure) {
  // A keyring that is locked or not running keeps every server's identity
  // alike.
  if (keychain_trouble(failure)) return false;
  // A coded answer settles the matter: these three codes move on to the next server, any other
  // code stops, and the text is not looked at.
  if (auto coded = tandril::find_coded(failure, tandril::SideloadError::AuthWithMessage)) {
    int64_t code = coded->first;
    return code == -80045 || code == -45061 || code == -36607;
  }
  std::string text = ascii_lower(error_report_text(failure));
  // Comes before the word search, because a text may hold both "anisette" and "429", and asking
  // another server would not help with a second factor or a rate limit.
  if (text.find("2fa") != std::string::npos || text.find("429") != std::string::npos) return false;
  for (std::string_view word : {"anisette", "provision", "websocket"})
    if (text.find(word) != std::string::npos) return true;
  return http_failure_lies_with_server(failure);
}

// Tries the candidates one after another until one signs in. The callers hold the Apple slot
// meanwhile, and storing the session is left to them.
vz::Task<vz::Result<AppleSession>> sign_in_with_failover(AppHandle app, std::string email, std::string password) {
  AppState& state = *app.state;
  auto candidates = anisette_candidates(Settings::load(state.data_dir), state.apple.anisette_servers);
  // One flag for the whole run, handed to each attempt. Once it is set, the loop ends even on a
  // failure that would otherwise go to the next server.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<vz::Error> last;
  for (const std::string& server : candidates) {
    auto session = co_await sign_in_developer_session(app, email, password, server, stop);
    if (session) {
      vz::log::info(kTarget, "signed in to Apple with anisette server {}", server);
      (void)Settings::change(state.data_dir, [&](Settings& s) {
        // Puts this server ahead of the built-in ones next time. The result of the change is
        // ignored, since the sign-in itself has succeeded.
        if (s.anisetteLastGood != server) s.anisetteLastGood = server;
      });
      co_return session;
    }
    vz::Error failure = std::move(session).error();
    if (stop->load() || !should_fail_over(failure)) co_return failure;
    log_operation_failed(failure);
    vz::log::warn(kTarget, "anisette server {} did not get Zozevadir signed in; trying the next one", server);
    last = std::move(failure);
  }
  // When every server failed, the last failure is the one reported; the earlier ones are only in
  // the log.
  if (last) co_return std::move(*last);
  co_return tandril::message("no anisette server configured");
}

vz::Status save_password(const std::filesystem::path& data_dir, const std::string& email,
                         const std::string& password) {
  // The last installation's password of this e-mail goes first: once this
  // one is saved, nothing forgets it.
  if (auto settled = settle_password_forget(data_dir, email, forget_saved_password); !settled) return settled;
  return vz::platform::keychain::set_password(kAppleIdService, apple_id_account(email), password);
}

// Answers with the slot still held, so the caller uses the session under the same lock. `force`
// asks for a new sign-in even when the session is young.
vz::Task<vz::Result<AppleSlotGuard>> ensure_signed_in(AppHandle app, bool force) {
  AppState& state = *app.state;
  AppleSlotGuard slot = co_await lock_apple_slot(state);
  auto& held = slot->session();
  if (held && !force && session_is_young(*held)) co_return slot;

  // A held session's e-mail goes before the remembered one, so a renewal stays with the same Apple
  // ID.
  std::optional<std::string> email = held ? std::optional(held->email) : Settings::load(state.data_dir).rememberedEmail;
  std::optional<std::string> password;
  std::optional<Sentence> trouble;
  if (email) {
    auto saved = saved_password(state, *email);
    if (!saved) trouble = keychain_trouble(saved.error());
    // A keychain failure becomes "no password" here; its cause is kept in `trouble` for the
    // message below.
    password = std::move(saved).value_or(std::nullopt);
  }
  if (!email || !password) {
    // An older session with no password to renew it is still handed out; only a forced call or an
    // empty slot makes this an error.
    if (!held || force)
      co_return user_error(trouble ? sentence(*trouble)
                                   : std::string("Sign in with your Apple ID in Velto Zozevadir first."));
    co_return slot;
  }
  set_sign_in_status(state, status_of("signingIn", email));
  auto session = co_await sign_in_with_failover(app, *email, *password);
  if (!session) {
    std::string sentence = explain_error(session.error());
    // The slot is not touched on failure, so an older session stays in it although this call
    // answers an error.
    set_sign_in_status(state, status_of("failed", email, sentence));
    co_return user_error(std::move(sentence));
  }
  held = std::make_shared<AppleSession>(std::move(session).value());
  set_sign_in_status(state, status_of("signedIn", email));
  co_return slot;
}

// ---- commands and the background sign-in ----

SignInStatus retry_status_line(const std::string& email) {
  return status_of("signingIn", email, std::string(kRetryMessage));
}

// Doubles from 15 seconds: 15, 30, 60, 120, 240, 480, then 600, since 15 << 6 is 960 and is
// capped. Limiting the step to 6 also keeps the shift in range however long the retries go on.
std::chrono::seconds retry_wait(int attempt) {
  int step = std::min(attempt, 6);
  return std::chrono::seconds(std::min<int64_t>(15LL << step, 600));
}

vz::Task<vz::Result<vz::Json>> sign_in_command(AppHandle app, std::string email_typed, std::string password,
                                               bool remember) {
  AppState& state = *app.state;
  std::string email = apple_id_account(email_typed);
  // Checked before the lock and the status, so an incomplete form disturbs neither a running
  // sign-in nor the status.
  if (email.empty() || password.empty()) co_return user_error("Enter your Apple ID email and password.");
  AppleSlotGuard slot = co_await lock_apple_slot(state);
  set_sign_in_status(state, status_of("signingIn", email));
  auto session = co_await sign_in_with_failover(app, email, password);
  if (!session) {
    std::string sentence = explain_error(session.error());
    set_sign_in_status(state, status_of("failed", email, sentence));
    co_return user_error(std::move(sentence));
  }
  slot->session() = std::make_shared<AppleSession>(std::move(session).value());
  set_sign_in_status(state, status_of("signedIn", email));

  if (remember) {
    // The keychain comes first: the e-mail is remembered only once its password is stored. If
    // storing fails, the error is answered but the session and the "signedIn" status remain.
    if (auto saved = save_password(state.data_dir, email, password); !saved)
      co_return user_error(keychain_failure_text(
          saved.error(),
          "Signed in, but this computer's keychain would not save the password, so Zozevadir will ask again next "
          "time."));
    (void)Settings::change(state.data_dir, [&](Settings& s) { s.rememberedEmail = email; });
    co_return vz::Json(nullptr);
  }
  bool forget = false;
  (void)Settings::change(state.data_dir, [&](Settings& s) {
    // Not ticking "remember" forgets this Apple ID only; another remembered one keeps its e-mail
    // and password.
    if (s.rememberedEmail != email) return;
    s.rememberedEmail.reset();
    forget = true;
  });
  if (forget) (void)forget_saved_password(email);
  co_return vz::Json(nullptr);
}

vz::Task<void> sign_out_command(AppHandle app) {
  AppState& state = *app.state;
  (void)answer_code_prompt(state, CodePromptAnswer::cancel());
  // The code prompt is cancelled before this wait, because a sign-in holds the slot for its whole
  // run and sign-out would otherwise wait behind it.
  AppleSlotGuard slot = co_await lock_apple_slot(state);
  std::shared_ptr<AppleSession> taken = std::move(slot->session());
  std::optional<std::string> email;
  if (taken) email = taken->email;
  // The e-mail whose password is forgotten comes from the session, else from the status, which
  // also names it after a failed sign-in, else from the settings.
  if (!email) email = sign_in_status(state).email;
  (void)Settings::change(state.data_dir, [&](Settings& s) {
    if (!email) email = s.rememberedEmail;
    s.rememberedEmail.reset();
  });
  if (email) (void)forget_saved_password(*email);
  if (state.clear_apple_reading) state.clear_apple_reading();
  set_sign_in_status(state, SignInStatus{});
}

// Signs in with the remembered Apple ID and repeats while the trouble looks temporary. It ends on
// success, on a lasting failure, or when something else has changed the session or status.
vz::Task<void> sign_in_retry_task(AppHandle app) {
  AppState& state = *app.state;
  auto email = Settings::load(state.data_dir).rememberedEmail;
  if (!email) co_return;
  auto saved = saved_password(state, *email);
  // A keychain failure and a missing password both end the task quietly, with the status left as
  // it was.
  if (!saved || !*saved) co_return;
  const std::string password = **saved;
  for (int attempt = 0;; ++attempt) {
    {
      AppleSlotGuard slot = co_await lock_apple_slot(state);
      if (slot->session()) co_return;
      if (attempt == 0) {
        set_sign_in_status(state, status_of("signingIn", email));
      } else {
        SignInStatus now = sign_in_status(state);
        // During the sleep a command may have run. Sign-out leaves a blank status and a failed
        // sign-in leaves "failed"; either one means this task must not overwrite it.
        if (now.state != "signingIn" || now.message != std::string(kRetryMessage)) co_return;
        set_sign_in_status(state, retry_status_line(*email));
      }
      auto session = co_await sign_in_with_failover(app, *email, password);
      if (session) {
        slot->session() = std::make_shared<AppleSession>(std::move(session).value());
        set_sign_in_status(state, status_of("signedIn", email));
        co_return;
      }
      const vz::Error& failure = session.error();
      std::string sentence = explain_error(failure);
      // The sentences are compared in full, so they must match explain_error's wording exactly; a
      // changed word would turn a retry into a final failure.
      bool transient = is_network_error(failure) ||
                       sentence == "Zozevadir could not reach its sign-in helper, so try again in a few minutes." ||
                       sentence == kNoInternet ||
                       sentence ==
                           "Apple's sign-in service is not letting Zozevadir in right now, so try again in a few "
                           "minutes.";
      if (!transient) {
        set_sign_in_status(state, status_of("failed", email, sentence));
        co_return;
      }
      // Written while the slot is still held, so the next round finds its own mark unless a
      // command has replaced it.
      set_sign_in_status(state, retry_status_line(*email));
    }
    // Outside the inner block, so the guard is gone during the wait and sign-in or sign-out
    // commands can take the slot.
    co_await vz::sleep_for(phone_clock::scaled(retry_wait(attempt)));
  }
}

}  // namespace velto_zozevadir_lib
