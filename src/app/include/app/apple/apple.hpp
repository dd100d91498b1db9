// The companion's Apple sign-in: the two-factor code prompt, the sign-in
// through the anisette servers with fail-over, the Apple session slot, the
// sign-in commands with their background retry, and the certificate commands.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/async_lock.hpp"
#include "app/clock.hpp"
#include "app/settings.hpp"
#include "app/snapshot_sources.hpp"
#include "app/state.hpp"
#include "tandril/auth/apple_account.hpp"
#include "vz/async.hpp"
#include "vz/json.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"

namespace tandril::sideload {
class Sideloader;
}
namespace tandril::dev::certificates {
struct DevelopmentCertificate;
}

namespace velto_zozevadir_lib {

using tandril::auth::apple_account::CodePrompt;
using tandril::auth::apple_account::CodePromptAnswer;

// The name the companion gives to its development certificates.
inline constexpr std::string_view kZozevadirMachineName = "Velto Zozevadir";
// The keychain service of the signing key and of the anisette state.
inline constexpr std::string_view kKeychainService = "one.velto.zozevadir";

// One signed-in Apple ID: the sideloader with its developer session, the
// e-mail it was made for and the moment (monotonic clock) it was made.
struct AppleSession {
  std::shared_ptr<tandril::sideload::Sideloader> sideloader;
  std::string email;
  phone_clock::Clock::time_point made_at{};
};

// The locked Apple session slot: while it lives, its holder alone may sign in
// or use the session.
class AppleSlot {
 public:
  explicit AppleSlot(AppState& state) : state_(&state), guard_(state.apple_session_lock) {}
  std::shared_ptr<AppleSession>& session() { return state_->apple_session; }

 private:
  AppState* state_;
  AsyncLockGuard guard_;
};
using AppleSlotGuard = std::unique_ptr<AppleSlot>;
// Waits for the slot.
vz::Task<AppleSlotGuard> lock_apple_slot(AppState& state);

// ---- the code prompt ----

// The prompt's end of a one-shot answer channel.
struct PromptLine;

// Shows the prompt through the sign-in status and waits up to 600 s for the
// user's answer; `Cancel` when none came.
vz::Task<CodePromptAnswer> ask_for_code(AppHandle app, std::string email, std::shared_ptr<std::atomic<bool>> stop,
                                        CodePrompt prompt);
// Hands an answer to the waiting prompt: nothing, or the sentence saying why not.
std::optional<std::string> answer_code_prompt(AppState& state, CodePromptAnswer answer);
// The message the prompt shows (and logs Apple's note when it uses it).
std::optional<std::string> prompt_message(const CodePrompt& prompt);

// ---- sign-in through the anisette servers ----

// The servers to try for one sign-in: the user's own, the last good one and
// the built-in ones, normalised, without repeats.
std::vector<std::string> anisette_candidates(const Settings& settings, const std::vector<std::string>& builtin);
// "one.velto.zozevadir.anisette." and the server's host (with its port).
std::string anisette_keychain_service(std::string_view server_url);
// Whether an HTTP answer with a status from 500 to 599 is in the failure's chain.
bool has_server_error_status(const vz::Error& failure);
// Whether a failure lies with the anisette server, so the next may be tried.
bool should_fail_over(const vz::Error& failure);
// The Apple ID as the keychain names it: trimmed, lower-cased (full Unicode).
std::string apple_id_account(std::string_view email);

// Signs the Apple ID in through one anisette server.
vz::Task<vz::Result<AppleSession>> sign_in_developer_session(AppHandle app, std::string email,
                                                             std::string password, std::string server_url,
                                                             std::shared_ptr<std::atomic<bool>> stop);
// Signs in through the candidate servers in turn; reads and may write the settings.
vz::Task<vz::Result<AppleSession>> sign_in_with_failover(AppHandle app, std::string email, std::string password);
// The locked slot holding a session (reused while younger than six hours
// unless `force`), or the user sentence why there is none.
vz::Task<vz::Result<AppleSlotGuard>> ensure_signed_in(AppHandle app, bool force);

// The certificates to revoke at Apple's certificate limit: the companion's
// own (by machine name), or nothing to leave the choice to the signer.
std::optional<std::vector<std::string>> zozevadir_certificates_to_revoke(
    const std::vector<tandril::dev::certificates::DevelopmentCertificate>& certs);

// ---- commands and the background sign-in ----

vz::Task<vz::Result<vz::Json>> sign_in_command(AppHandle app, std::string email, std::string password,
                                               bool remember);
vz::Task<void> sign_out_command(AppHandle app);
vz::Task<void> sign_in_retry_task(AppHandle app);
SignInStatus retry_status_line(const std::string& email);
// The background sign-in's wait after failure `attempt` (0-based).
std::chrono::seconds retry_wait(int attempt);

vz::Task<vz::Result<vz::Json>> list_certificates_command(AppHandle app);
vz::Task<vz::Result<vz::Json>> revoke_certificate_command(AppHandle app, std::string serial);
// A serial number the page may ask to revoke: 1 to 64 hexadecimal digits.
bool is_valid_serial_number(std::string_view serial);

// What Apple's "listTeams" reply says of one team.
TeamKind apple_team_kind(const vz::PlistDict& reply, std::string_view team_id);

}  // namespace velto_zozevadir_lib
