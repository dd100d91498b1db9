// One Apple ID sign-in: the account client with its builder, the password
// login (SRP), the two-factor requests and the sign-in loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tandril/anisette/anisette.hpp"
#include "tandril/auth/grandslam.hpp"
#include "vz/async.hpp"
#include "vz/json.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"

namespace tandril::auth::apple_account {

struct TrustedNumber {
  std::string number_with_dial_code;
  std::string last_two_digits;
  std::string push_mode;
  uint32_t id = 0;
  bool operator==(const TrustedNumber&) const = default;
};
// Reads one record of Apple's JSON (all four keys required, `id` unsigned 32-bit).
vz::Result<TrustedNumber> parse_trusted_number(const vz::Json& value);
vz::Result<std::vector<TrustedNumber>> parse_trusted_numbers(const vz::Json& value);
std::string debug_form(const TrustedNumber& n);
std::string debug_form(const std::vector<TrustedNumber>& list);

struct LoginState {
  enum class Kind {
    LoggedIn,
    NeedsDevice2FA,
    NeedsDevice2FAVerification,
    NeedsSMS2FA,
    NeedsSMS2FAVerification,
    NeedsUnknown2FA,
    NeedsExtraStep,
    NeedsLogin,
  };
  Kind kind = Kind::NeedsLogin;
  uint32_t phone_id = 0;  // NeedsSMS2FA, NeedsSMS2FAVerification
  std::string step;       // NeedsExtraStep

  static LoginState logged_in() { return {Kind::LoggedIn, 0, {}}; }
  static LoginState needs_device_2fa() { return {Kind::NeedsDevice2FA, 0, {}}; }
  static LoginState needs_device_2fa_verification() { return {Kind::NeedsDevice2FAVerification, 0, {}}; }
  static LoginState needs_sms_2fa(uint32_t id) { return {Kind::NeedsSMS2FA, id, {}}; }
  static LoginState needs_sms_2fa_verification(uint32_t id) { return {Kind::NeedsSMS2FAVerification, id, {}}; }
  static LoginState needs_unknown_2fa() { return {Kind::NeedsUnknown2FA, 0, {}}; }
  static LoginState needs_extra_step(std::string s) { return {Kind::NeedsExtraStep, 0, std::move(s)}; }
  static LoginState needs_login() { return {Kind::NeedsLogin, 0, {}}; }
  bool operator==(const LoginState&) const = default;
  // "NeedsSMS2FA(2)", "NeedsExtraStep(\"repair\")", "LoggedIn", ...
  std::string debug() const;
};

struct AppToken {
  std::string token;
  int64_t duration = 0;
  int64_t expiry = 0;
};

// Where the account's requests go. Settings, so that tests can point them at
// loopback.
struct AccountEndpoints {
  // The GrandSlam host; the URL bag lies under "/grandslam/GsService2/lookup".
  std::string grandslam_base = "https://gsa.apple.com";
  // The two-factor base: "/auth", "/auth/verify/phone", ... lie under it.
  std::string two_factor_base = "https://gsa.apple.com";
};

inline constexpr std::string_view kUrlBagPath = "/grandslam/GsService2/lookup";
inline constexpr std::string_view kUrlBagClientInfo =
    "<Mac15,7> <macOS;27.0;26A5378j> <com.apple.AuthKit/1 (com.apple.akd/1.0)>";

struct AppleAccount {
  std::string email;
  std::optional<vz::PlistDict> spd;
  std::optional<std::vector<TrustedNumber>> trusted_numbers;
  std::optional<std::string> two_factor_note;
  LoginState login_state = LoginState::needs_login();
  std::optional<uint32_t> retry_429 = 10;
  anisette::AnisettePart anisette;
  std::shared_ptr<const grandslam::GrandSlam> grandslam;
  std::string two_factor_base;
};

class AppleAccountBuilder {
 public:
  explicit AppleAccountBuilder(std::string email) : email_(std::move(email)) {}
  AppleAccountBuilder& anisette_provider(std::unique_ptr<anisette::AnisetteProvider> p) {
    provider_ = std::move(p);
    return *this;
  }
  AppleAccountBuilder& forwarding_prefix(std::string prefix) {
    prefix_ = std::move(prefix);
    return *this;
  }
  AppleAccountBuilder& endpoints(AccountEndpoints e) {
    endpoints_ = std::move(e);
    return *this;
  }
  // A further trust anchor of the account's HTTP client (a test CA). Only
  // code can hand one in; no setting or environment variable does.
  AppleAccountBuilder& extra_trust_anchor(std::string pem) {
    anchors_.push_back(std::move(pem));
    return *this;
  }
  vz::Task<vz::Result<AppleAccount>> build();

 private:
  std::string email_;
  std::optional<std::string> prefix_;
  std::optional<uint32_t> retry_429_ = 10;
  std::unique_ptr<anisette::AnisetteProvider> provider_;
  AccountEndpoints endpoints_;
  std::vector<std::string> anchors_;
};

// Makes the account's HTTP client and fetches the URL bag.
vz::Task<vz::Result<std::shared_ptr<grandslam::GrandSlam>>> make_grandslam(
    anisette::AnisetteClientInfo info, std::optional<std::string> forwarding_prefix, std::string grandslam_base,
    std::vector<std::string> extra_anchors);

// Apple's "Apple Root CA" certificate in DER form, trusted by the account's
// client beside the system's roots.
std::string_view apple_root_ca_der();

// ---- Two-factor requests ----

struct TwoFactorServiceError {
  std::string code;
  std::string title;
  std::string message;
};
std::optional<TwoFactorServiceError> parse_service_errors(std::string_view text);

vz::Result<vz::http::Headers> build_2fa_headers(const AppleAccount& account, const anisette::AnisetteData& data);
vz::Task<void> get_trusted_phone_numbers(AppleAccount& account);
vz::Task<vz::Result<std::vector<TrustedNumber>>> fetch_trusted_phone_numbers(AppleAccount& account);
vz::Task<vz::Status> request_trusted_device_2fa(AppleAccount& account);
vz::Task<vz::Result<LoginState>> verify_trusted_device_2fa(AppleAccount& account, std::string code);
vz::Task<vz::Result<LoginState>> request_sms_2fa(AppleAccount& account, uint32_t phone_id);
vz::Task<vz::Result<LoginState>> verify_sms_2fa(AppleAccount& account, uint32_t phone_id, std::string code);
vz::Result<LoginState> select_trusted_number(const AppleAccount& account, uint32_t phone_id);

// ---- Password login ----

// The iteration counts a login accepts.
inline constexpr int64_t kMaxSrpIterations = 10'000'000;

vz::Task<vz::Result<vz::PlistDict>> send_login_init(AppleAccount& account, const std::string& url,
                                                    const vz::PlistDict& cpd, const std::string& A);
vz::Task<vz::Result<LoginState>> login_srp(AppleAccount& account, const std::string& password);
// The SPD decryption with the session key K.
vz::Result<std::string> decrypt_spd(std::string_view K, std::string_view spd);

// ---- The sign-in loop ----

struct CodePrompt {
  std::vector<TrustedNumber> phone_numbers;
  std::optional<std::string> apple_note;
  std::optional<uint32_t> selected_number;
  bool way_failed = false;
  bool sent_by_sms = false;
};

struct CodePromptAnswer {
  enum class Kind { Code, SendSms, SendToDevices, Resend, Cancel };
  Kind kind = Kind::Cancel;
  std::string code;
  uint32_t phone_id = 0;

  static CodePromptAnswer with_code(std::string c) { return {Kind::Code, std::move(c), 0}; }
  static CodePromptAnswer send_sms(uint32_t id) { return {Kind::SendSms, {}, id}; }
  static CodePromptAnswer send_to_devices() { return {Kind::SendToDevices, {}, 0}; }
  static CodePromptAnswer resend() { return {Kind::Resend, {}, 0}; }
  static CodePromptAnswer cancel() { return {Kind::Cancel, {}, 0}; }
};

using CodePromptFn = std::function<vz::Task<vz::Result<CodePromptAnswer>>(CodePrompt)>;

inline constexpr int kMaxLoginAttempts = 15;

vz::Task<vz::Status> login_email_pass(AppleAccount& account, std::string password, CodePromptFn prompt);
vz::Result<std::string> get_pet(const AppleAccount& account);

// ---- App tokens ----

// "com.apple.gs." + name, unless the name already holds that text.
std::string full_app_name(std::string_view name);
// HMAC-SHA256 with `sk` over "apptokens", the adsid and the full app name.
std::string app_token_checksum(std::string_view sk, std::string_view adsid, std::string_view full_name);
// Opens Apple's encrypted token blob ("XYZ", 16-byte IV, ciphertext, tag)
// with AES-256-GCM under the session key.
vz::Result<std::string> decrypt_gcm(std::string_view blob, std::string_view sk);
// The token Apple issues to the logged-in account for one of its services.
vz::Task<vz::Result<AppToken>> get_app_token(AppleAccount& account, std::string app_name);

}  // namespace tandril::auth::apple_account
