// The one place where errors become user sentences and sentences become
// failure codes. Every sentence the user can see is a row of the table below.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// Short failure codes of the checklist vocabulary the page embeds.
enum class FailureKind {
  PhoneLocked,
  PhoneRefused,
  CopyDropped,
  NotOnPhone,
  TrustLost,
  TrustDenied,
  TrustAsking,
  IosTooOld,
  PhoneFull,
  DeveloperModeOff,
  CertificateRevoked,
  FreeAppLimit,
  FreeAppIdLimit,
  AppleDown,
  AppleTerms,
  ComputerOffline,
  ComputerDiskFull,
  DownloadStalled,
  MacNeedsUpdate,
  TookTooLong,
  AppleSignedOut,
  SignedOut,
  Unknown,
};

// "phoneLocked", "trustDenied", ... ("unknown" for Unknown).
const char* failure_code(FailureKind kind);

// Host names that appear in sentences (lower case).
inline constexpr std::string_view kAppleDeveloperHost = "developer.apple.com";
inline constexpr std::string_view kAppleAccountHost = "account.apple.com";
inline constexpr std::string_view kAppleResetHost = "iforgot.apple.com";

// Every user sentence, by name.
enum class Sentence {
  PhoneLocked,
  PhoneDidNotTakeApp,
  PhoneDidNotAcceptApp,
  PhoneDisconnected,
  PhoneStoppedAnswering,
  PhoneStoppedAnsweringWifi,
  PhoneDidNotKeepApp,
  PhoneHasOlderVersion,
  CouldNotCheckApp,
  TrustLost,
  TrustDenied,
  TrustAsking,
  IosTooOld,
  PhoneFull,
  DeveloperModeOff,
  CertificateRevoked,
  FreeAppLimit,
  FreeAppIdLimit,
  SignInHelperUnreachable,
  AppleSignInBusy,
  AppleTerms,
  ComputerOffline,
  ComputerDiskFull,
  DownloadStalled,
  DownloadFailed,
  MacNeedsUpdate,
  FindPhoneTimeout,
  TrustTimeout,
  SignInTimeout,
  SignTimeout,
  CopyTimeout,
  AppleRejectsSignIn,
  CodeNotEntered,
  WrongPassword,
  AppleEndedSignIn,
  AppleWantsStep,
  AppleIdLocked,
  DeveloperTermsNotAccepted,
  PhoneTookTooLong,
  KeychainRefused,
  KeychainLocked,
  KeyringNotRunning,
  IncompleteApp,
  SomethingWentWrong,
  TooManyAttempts,
  AppleTurnedDown,
  TextedCodeRejected,
  CouldNotTextCode,
  CapabilityRefused,
  TooManyCertificates,
  UnderAge,
  WrongCode,
  CouldNotVerifySignIn,
  AppleRefusedToSign,
  // Phone connection.
  MuxUnreachable,
  LostSightOfPhone,
  CouldNotTalkToPhone,
  TrustNotAgreed,
  TrustNotSaved,
  PlugInOnce,
};

struct SentenceRow {
  Sentence id;
  const char* text;
  FailureKind code;  // what failure_kind_for_message gives it
};

// The sentence table, in the order of the Sentence enum.
const SentenceRow* sentence_table(size_t* count);
std::string sentence(Sentence id);

// A failure that already is one user sentence (its message).
enum class UserError { Sentence };
inline vz::Error user_error(std::string text) { return vz::Error(UserError::Sentence, std::move(text)); }
inline vz::Error user_error(Sentence id) { return user_error(sentence(id)); }

// Translators over an error chain.
std::string explain_error(const vz::Error& chain);
std::string explain_phone_error(const vz::Error& chain, bool over_wifi);
// A SideloadError (the Apple side) as a sentence, when it names one.
std::optional<std::string> explain_account_error(const vz::Error& sideload);
// An OstrelError (the device side) as a sentence, when it names one.
std::optional<std::string> explain_device_error(const vz::Error& device);
std::optional<std::string> explain_quota_error(std::string_view text);
// "appleTerms", "appleSignIn", "noInternet", "apple", "phone" or "other".
const char* explain_apple_error(std::string_view text);
FailureKind failure_kind_for_message(std::string_view sentence);
bool is_network_error(const vz::Error& chain);
bool is_socket_drop(const vz::Error& chain);
// What the user can do about the keychain error in the chain: unlock a locked
// keyring, or start one that is not running. Nothing for any other failure.
std::optional<Sentence> keychain_trouble(const vz::Error& chain);
// The keychain error in the chain as a sentence: the one of keychain_trouble,
// or else `otherwise`.
std::string keychain_failure_text(const vz::Error& chain, std::string_view otherwise);

// The chain as the error report writes it: the outermost message on a line
// that begins with "●", then one "Caused by: ..." line for each cause.
std::string error_report_text(const vz::Error& chain);
// The report on one line: "● outer <- Caused by: inner".
std::string error_chain_text(const vz::Error& chain);
std::string error_chain_text_of(std::string_view report);
void log_operation_failed(const vz::Error& chain);

}  // namespace velto_zozevadir_lib
