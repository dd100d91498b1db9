#include <fmt/format.h>

#include "tandril/auth/apple_account.hpp"
#include "tandril/error.hpp"
#include "tandril/util/plist.hpp"
#include "vz/log.hpp"

namespace tandril::auth::apple_account {
namespace {
constexpr std::string_view kLog = "tandril::auth::apple_account";
using Kind = LoginState::Kind;
using Answer = CodePromptAnswer::Kind;

// Asks the user; the note of the last failed attempt goes with the prompt and
// is cleared whatever the answer.
vz::Task<vz::Result<CodePromptAnswer>> ask(AppleAccount& account, const CodePromptFn& prompt,
                                           std::optional<uint32_t> selected, bool way_failed, bool by_sms) {
  CodePrompt p;
  p.phone_numbers = account.trusted_numbers.value_or(std::vector<TrustedNumber>{});
  p.apple_note = account.two_factor_note;
  p.selected_number = selected;
  p.way_failed = way_failed;
  p.sent_by_sms = by_sms;
  auto answer = co_await prompt(std::move(p));
  if (!answer) co_return answer;
  account.two_factor_note.reset();
  co_return answer;
}

}  // namespace

// The token sits at spd["t"]["com.apple.gs.idms.pet"]["token"], the shape
// of the app-token record's "t".
vz::Result<std::string> get_pet(const AppleAccount& account) {
  if (!account.spd) return message("SPD not available, cannot get pet");
  VZ_TRY(const vz::PlistDict* tokens, util::plist::plist_get_dict(*account.spd, "t"));
  VZ_TRY(const vz::PlistDict* pet, util::plist::plist_get_dict(*tokens, "com.apple.gs.idms.pet"));
  return util::plist::plist_get_string(*pet, "token");
}

vz::Task<vz::Status> login_email_pass(AppleAccount& account, std::string password, CodePromptFn prompt) {
  vz::log::info(kLog, "Logging in to Apple ID: {}", mask_sensitive(account.email));
  auto first = co_await login_srp(account, password);
  if (!first) co_return wrap(first.error(), "Failed to log in to Apple ID");
  account.login_state = *first;
  vz::log::debug(kLog, "Initial login successful");

  for (int attempt = 1;; ++attempt) {
    if (attempt > kMaxLoginAttempts) {
      co_return message(fmt::format("Couldn't login after {} attempts, aborting (current state: {})", kMaxLoginAttempts,
                                    account.login_state.debug()));
    }
    LoginState state = account.login_state;
    switch (state.kind) {
      case Kind::LoggedIn:
        vz::log::info(kLog, "Successfully logged in to Apple ID");
        co_return vz::ok();

      case Kind::NeedsDevice2FA: {
        co_await get_trusted_phone_numbers(account);
        auto sent = co_await request_trusted_device_2fa(account);
        if (!sent) co_return wrap(sent.error(), "Failed to complete trusted device 2FA");
        account.login_state = LoginState::needs_device_2fa_verification();
        break;
      }

      case Kind::NeedsDevice2FAVerification:
      case Kind::NeedsSMS2FAVerification:
      case Kind::NeedsUnknown2FA: {
        bool by_sms = state.kind == Kind::NeedsSMS2FAVerification;
        bool unknown = state.kind == Kind::NeedsUnknown2FA;
        if (unknown) vz::log::info(kLog, "The most recently attempted 2FA Method failed, please try a different method.");
        std::optional<uint32_t> selected;
        if (by_sms) selected = state.phone_id;
        auto answer = co_await ask(account, prompt, selected, unknown, by_sms);
        if (!answer) co_return std::move(answer).error();
        switch (answer->kind) {
          case Answer::Code: {
            if (unknown) co_return message("Cannot submit code without knowing which method to use");
            vz::Result<LoginState> next = message("");
            if (by_sms) {
              next = co_await verify_sms_2fa(account, state.phone_id, answer->code);
            } else {
              next = co_await verify_trusted_device_2fa(account, answer->code);
            }
            if (!next) co_return wrap(next.error(), "Failed to verify trusted device 2FA");
            account.login_state = *next;
            break;
          }
          case Answer::SendSms: {
            auto next = select_trusted_number(account, answer->phone_id);
            if (!next) co_return std::move(next).error();
            account.login_state = *next;
            break;
          }
          case Answer::SendToDevices:
            account.login_state = LoginState::needs_device_2fa();
            break;
          case Answer::Resend:
            if (unknown) co_return message("Cannot resend code without knowing which method to use");
            account.login_state = by_sms ? LoginState::needs_sms_2fa(state.phone_id) : LoginState::needs_device_2fa();
            break;
          case Answer::Cancel:
            co_return message(unknown ? "No 2FA method selected, aborting" : "No 2FA code provided, aborting");
        }
        break;
      }

      case Kind::NeedsSMS2FA: {
        co_await get_trusted_phone_numbers(account);
        vz::log::info(kLog, "SMS 2FA required");
        auto next = co_await request_sms_2fa(account, state.phone_id);
        if (!next) co_return wrap(next.error(), "Failed to complete SMS 2FA");
        account.login_state = *next;
        break;
      }

      case Kind::NeedsExtraStep: {
        vz::log::info(kLog, "Additional authentication step required: {}", state.step);
        if (!get_pet(account)) co_return message(fmt::format("Additional authentication required: {}", state.step));
        account.login_state = LoginState::logged_in();
        break;
      }

      case Kind::NeedsLogin: {
        vz::log::debug(kLog, "Logging in again...");
        auto next = co_await login_srp(account, password);
        if (!next) co_return wrap(next.error(), "Failed to login again");
        account.login_state = *next;
        break;
      }
    }
  }
}

}  // namespace tandril::auth::apple_account
