/*
 * Turns errors into the sentences users read, and sentences back into failure kinds and codes.
 * Error chains are walked from the outermost error down: typed kinds pick a row of one constant
 * table, and searches in the error text cover what no kind explains. The way back compares a
 * finished sentence with the table, so the wording is data that other code relies on. The tables
 * are constant and no state changes here; what matters is the order of the tests, since the first
 * match wins.
 */
#include "app/errors.hpp"

#include <array>

#include "app/text.hpp"
#include "keychain_secret.hpp"
#include "ostrel/error.hpp"
#include "tandril/error.hpp"
#include "vz/fs.hpp"
#include "vz/http_client.hpp"
#include "vz/log.hpp"
#include "vz/plist.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::errors";

using F = FailureKind;
using S = Sentence;

// Macros and not constants, because the host names are joined to the neighbouring string literals
// inside the table.
#define VZ_DEV_HOST "developer.apple.com"
#define VZ_ACCOUNT_HOST "account.apple.com"
#define VZ_RESET_HOST "iforgot.apple.com"

// The one place for each sentence and its failure kind. Rewording a row also changes what
// explain_apple_error sees, as it searches for phrases such as "internet connection" and "your
// iphone". Rows marked Unknown or AppleSignedOut are passed over by the exact match in
// failure_kind_for_message.
constexpr SentenceRow kRows[] = {
    {S::PhoneLocked, "Your iPhone is locked, so unlock it and try again.", F::PhoneLocked},
    {S::PhoneDidNotTakeApp, "Your iPhone didn't take the app, so unlock it and try again.", F::PhoneRefused},
    {S::PhoneDidNotAcceptApp,
     "Your iPhone did not accept the app, so press Reinstall, and if that fails, sign out of "
     "Zozevadir and back in.",
     F::PhoneRefused},
    {S::PhoneDisconnected, "Your iPhone was disconnected, so plug it back in and try again.", F::CopyDropped},
    {S::PhoneStoppedAnswering,
     "Your iPhone stopped answering, so check the cable, unlock the iPhone and try again.", F::CopyDropped},
    {S::PhoneStoppedAnsweringWifi,
     "Your iPhone stopped answering over the Wi-Fi, so unlock it, keep it near this computer and try "
     "again.",
     F::CopyDropped},
    {S::PhoneDidNotKeepApp, "Your iPhone didn't keep the app, so unlock it and press Install again.",
     F::NotOnPhone},
    {S::PhoneHasOlderVersion,
     "Your iPhone still has the older version of the app, so unlock it and press Install again.",
     F::NotOnPhone},
    {S::CouldNotCheckApp,
     "Zozevadir couldn't check that the app is on your iPhone, so unlock it, keep it near this computer "
     "and try again.",
     F::NotOnPhone},
    {S::TrustLost, "Your iPhone forgot this computer, so plug it in, unlock it and tap Trust.", F::TrustLost},
    {S::TrustDenied,
     "Your iPhone said not to trust this computer, so unplug it, plug it back in and tap Trust.",
     F::TrustDenied},
    {S::TrustAsking,
     "Your iPhone is waiting for you to tap Trust, so unlock it, tap Trust and enter your passcode.",
     F::TrustAsking},
    {S::IosTooOld, "This app needs a newer iPhone update, so update your iPhone and try again.", F::IosTooOld},
    {S::PhoneFull, "Your iPhone is too full for this app, so free up some space on it and try again.",
     F::PhoneFull},
    {S::DeveloperModeOff,
     "Developer Mode is off on your iPhone, so turn it on in Settings, Privacy & Security, and restart "
     "the phone.",
     F::DeveloperModeOff},
    {S::CertificateRevoked,
     "Apple stopped accepting this computer's key for your apps, so sign out of Velto Zozevadir and sign "
     "in again.",
     F::CertificateRevoked},
    {S::FreeAppLimit,
     "A free Apple ID can keep only 3 of your own apps on a phone, so delete one from the iPhone and try "
     "again.",
     F::FreeAppLimit},
    {S::FreeAppIdLimit,
     "A free Apple ID can register only 10 new apps a week and this one has used them up, so try again "
     "in a few days.",
     F::FreeAppIdLimit},
    {S::SignInHelperUnreachable,
     "Zozevadir could not reach its sign-in helper, so try again in a few minutes.", F::AppleDown},
    {S::AppleSignInBusy,
     "Apple's sign-in service is not letting Zozevadir in right now, so try again in a few minutes.",
     F::AppleDown},
    {S::AppleTerms,
     "Apple updated its terms, so sign in at " VZ_DEV_HOST
     " with your Apple ID, tap Agree (it's free) and try again.",
     F::AppleTerms},
    {S::ComputerOffline,
     "Zozevadir could not reach Apple, so check this computer's internet connection and try again.",
     F::ComputerOffline},
    {S::ComputerDiskFull,
     "Zozevadir couldn't save the app on this computer, so check there is free disk space and try "
     "again.",
     F::ComputerDiskFull},
    {S::DownloadStalled,
     "Downloading the app from Velto stalled, so check your internet connection and press Install "
     "again.",
     F::DownloadStalled},
    {S::DownloadFailed,
     "Zozevadir could not download the app from Velto, so check your internet connection and press "
     "Install again.",
     F::DownloadStalled},
    {S::MacNeedsUpdate,
     "Your Mac needs an update before it can reach your iPhone, so install the update in System "
     "Settings and try again.",
     F::MacNeedsUpdate},
    {S::FindPhoneTimeout,
     "Looking for your iPhone took too long, so unlock it, check the cable or the Wi-Fi and try again.",
     F::TookTooLong},
    {S::TrustTimeout,
     "Your iPhone did not answer the Trust question in time, so unlock it, tap Trust and try again.",
     F::TookTooLong},
    {S::SignInTimeout,
     "Signing in to Apple took too long, so check this computer's internet connection and try again.",
     F::TookTooLong},
    {S::SignTimeout,
     "Signing the app with Apple took too long, so check this computer's internet connection and try "
     "again.",
     F::TookTooLong},
    {S::CopyTimeout,
     "Copying the app to your iPhone took too long, so unlock it, keep it near this computer and try "
     "again.",
     F::TookTooLong},
    {S::AppleRejectsSignIn,
     "Apple no longer accepts this sign-in, so sign out of Zozevadir and sign in again.", F::AppleSignedOut},
    {S::CodeNotEntered,
     "Sign-in stopped before a code was entered, so sign in again and type the 6-digit code Apple "
     "sends.",
     F::AppleSignedOut},
    {S::WrongPassword, "That Apple ID email or password is not right, so check both and try again.",
     F::AppleSignedOut},
    {S::AppleEndedSignIn,
     "Apple ended Zozevadir's sign-in, so sign in with your Apple ID in Velto Zozevadir again.",
     F::AppleSignedOut},
    {S::AppleWantsStep,
     "Apple wants one more step for this Apple ID, so sign in once at " VZ_ACCOUNT_HOST
     " and then try again here.",
     F::AppleSignedOut},
    {S::AppleIdLocked, "Apple has locked this Apple ID. Unlock it at " VZ_RESET_HOST ", then sign in again.",
     F::AppleSignedOut},
    {S::DeveloperTermsNotAccepted,
     "This Apple ID has not accepted Apple's developer terms yet, so sign in once at " VZ_DEV_HOST
     " and try again.",
     F::Unknown},
    {S::PhoneTookTooLong,
     "Your iPhone took too long to answer, so unlock it, keep it near this computer and try again.",
     F::Unknown},
    {S::KeychainRefused,
     "This computer would not let Zozevadir store its signing key, so sign in to your computer again and "
     "retry.",
     F::Unknown},
    {S::KeychainLocked, "This computer's keychain is locked, so unlock it and try again.", F::Unknown},
    {S::KeyringNotRunning, "Your desktop's keyring is not running, so start it and try again.", F::Unknown},
    {S::IncompleteApp,
     "The app from Velto is incomplete, so build it again in Velto and press Install on iPhone.",
     F::Unknown},
    {S::SomethingWentWrong,
     "Something went wrong while talking to Apple or your iPhone, so please try again.", F::Unknown},
    {S::TooManyAttempts, "Apple has seen too many sign-in attempts for now, so wait a while and try again.",
     F::Unknown},
    {S::AppleTurnedDown,
     "Apple turned down Zozevadir's request, so try again in a few minutes, and sign out and back in if "
     "it keeps happening.",
     F::Unknown},
    {S::TextedCodeRejected,
     "Apple didn't take the texted code, so ask for a new text and type the newest code.", F::Unknown},
    {S::CouldNotTextCode,
     "Apple could not text a code right now, so sign in again and have the code sent to your devices.",
     F::Unknown},
    {S::CapabilityRefused,
     "Apple wouldn't switch on something this app needs for your Apple ID, so try again in a few "
     "minutes.",
     F::Unknown},
    {S::TooManyCertificates,
     "Your Apple ID already has the most signing certificates Apple allows, so remove one under Advanced "
     "in Zozevadir and try again.",
     F::Unknown},
    {S::UnderAge,
     "Apple does not let this Apple ID sign apps because its owner is under 18. Use an adult's Apple ID.",
     F::Unknown},
    {S::WrongCode, "That code is not right, so check the newest code Apple sent and type it again.",
     F::Unknown},
    {S::CouldNotVerifySignIn,
     "Apple could not verify this sign-in from this computer, so try again in a few minutes.", F::Unknown},
    {S::AppleRefusedToSign, "Apple refused to sign the app for this Apple ID, so try again in a few minutes.",
     F::Unknown},
    {S::MuxUnreachable,
     "This Mac is not letting Zozevadir see iPhones right now, so restart it and plug your iPhone in "
     "again.",
     F::Unknown},
    {S::LostSightOfPhone, "Zozevadir lost sight of your iPhone, so unlock it and try again.", F::Unknown},
    {S::CouldNotTalkToPhone,
     "Zozevadir could not talk to your iPhone, so unplug it, plug it back in and unlock it.", F::Unknown},
    {S::TrustNotAgreed,
     "Your iPhone did not agree to trust this computer, so unplug it, plug it back in and tap Trust.",
     F::Unknown},
    {S::TrustNotSaved,
     "Your iPhone trusted this computer but Zozevadir could not save that, so unplug it and try again.",
     F::Unknown},
    {S::PlugInOnce, "Plug your iPhone into this computer with a cable once, so it can trust it.", F::Unknown},
};

// sentence() uses the enum value as an index, so a row out of place would show users the wrong
// text. Checking at compile time turns that into a build error.
constexpr bool rows_in_enum_order() {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<size_t>(kRows[i].id) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(), "sentence rows must follow the Sentence enum");

// Only the beginning is compared, so a text that continues differently after "a week" is still
// recognised.
constexpr std::string_view kFreeAppIdBeginning = "A free Apple ID can register only 10 new apps a week";

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Looks at this one error and not at its causes; explain_error walks the chain itself.
bool is_keychain_error(const vz::Error& e) {
  return e.kind<vz::platform::keychain::KeychainError>().has_value();
}

// An input/output failure of the operating system.
bool is_os_io_error(const vz::Error& e) { return e.is(vz::FsError::Io); }

// Indexed by FailureKind, so the order has to be that of the enum.
const char* const kSentenceCodes[] = {
    "phoneLocked",     "phoneRefused",     "copyDropped",     "notOnPhone",         "trustLost",
    "trustDenied",     "trustAsking",      "iosTooOld",       "phoneFull",          "developerModeOff",
    "certificateRevoked", "freeAppLimit",  "freeAppIdLimit",  "appleDown",          "appleTerms",
    "computerOffline", "computerDiskFull", "downloadStalled", "macNeedsUpdate",     "tookTooLong",
    "appleSignedOut",  "signedOut",        "unknown",
};
// Catches a kind added without a code, but not two codes in the wrong order. It also needs Unknown
// to stay the last kind.
static_assert(std::size(kSentenceCodes) == static_cast<size_t>(FailureKind::Unknown) + 1);

}  // namespace

const char* failure_code(FailureKind kind) { return kSentenceCodes[static_cast<size_t>(kind)]; }

// The rows are static, so the pointer stays valid and the caller must not free it. The count is
// written without a check, so the argument must not be null.
const SentenceRow* sentence_table(size_t* count) {
  *count = std::size(kRows);
  return kRows;
}

std::string sentence(Sentence id) { return kRows[static_cast<size_t>(id)].text; }

// Explains this error alone and gives nullopt when it is not a device error or its kind has no
// sentence. The callers then go on to the next cause or to the text searches.
std::optional<std::string> explain_device_error(const vz::Error& device) {
  auto kind = device.kind<ostrel::OstrelError>();
  if (!kind) return std::nullopt;
  using O = ostrel::OstrelError;
  switch (*kind) {
    case O::SessionInactive:
    case O::InvalidHostID: return sentence(S::TrustLost);
    case O::DeviceNotFound: return sentence(S::PhoneDisconnected);
    case O::DeveloperModeNotEnabled: return sentence(S::DeveloperModeOff);
    case O::PairingDialogResponsePending: return sentence(S::TrustAsking);
    case O::UserDeniedPairing: return sentence(S::TrustDenied);
    case O::PasswordProtected: return sentence(S::PhoneLocked);
    case O::Timeout: return sentence(S::PhoneTookTooLong);
    case O::ApplicationVerificationFailed: {
      // The pointer form of any_cast gives null when the detail is of another type and does not
      // throw; the message is used then.
      const auto* detail = std::any_cast<ostrel::ErrorDetail>(&device.detail());
      std::string text = detail ? detail->text : device.message();
      // Both tests narrow down one broad kind, so they have to come before the general sentence.
      // This phrase is matched with its case as it stands, "revoked" in any case.
      if (contains(text, "maximum number of installed apps")) return sentence(S::FreeAppLimit);
      if (contains(ascii_lower(text), "revoked")) return sentence(S::CertificateRevoked);
      return sentence(S::PhoneDidNotAcceptApp);
    }
    // Socket errors, among others, end up here; explain_phone_error catches those earlier through
    // is_socket_drop.
    default: return std::nullopt;
  }
}

// The counterpart of explain_device_error for errors from signing in and signing. Nullopt again
// means that the caller should look further.
std::optional<std::string> explain_account_error(const vz::Error& sideload) {
  auto kind = sideload.kind<tandril::SideloadError>();
  if (!kind) return std::nullopt;
  using T = tandril::SideloadError;
  switch (*kind) {
    case T::OstrelError: {
      // The wrapped device-services error is the first OstrelError below.
      const vz::Error* inner = sideload.find<ostrel::OstrelError>();
      // A wrapper without a device error inside has nothing to explain, so the caller's search
      // goes on.
      if (!inner) return std::nullopt;
      return explain_device_error(*inner);
    }
    // Left to the walk in explain_error, which gives a vz::PlistError further down the chain its
    // own sentence.
    case T::PlistParseError: return std::nullopt;
    case T::InvalidBundle: return sentence(S::IncompleteApp);
    case T::DeveloperError: {
      auto coded = tandril::find_coded(sideload, T::DeveloperError);
      // An error that carries no code counts as 0, which matches none of the tests and ends in the
      // general sentence below.
      int64_t code = coded ? coded->first : 0;
      if (code == 1102) return sentence(S::UnderAge);
      if (code == 4550) return sentence(S::AppleTerms);
      if (code == 7460) return sentence(S::TooManyCertificates);
      // The sentence for the user does not carry the service's own words, so the log is where a
      // code without a sentence can be traced.
      vz::log::warn(kTarget, "developer service refused: {}", coded ? coded->second : sideload.message());
      return sentence(S::AppleRefusedToSign);
    }
    case T::AuthWithMessage: {
      auto coded = tandril::find_coded(sideload, T::AuthWithMessage);
      int64_t code = coded ? coded->first : 0;
      // Several codes share a sentence where the user has to do the same thing. A missing code,
      // taken as 0, goes to the default like an unlisted one.
      switch (code) {
        case -20101:
        case -20970:
        case -22406: return sentence(S::WrongPassword);
        case -21669: return sentence(S::WrongCode);
        case -20209: return sentence(S::AppleIdLocked);
        case -22421: return sentence(S::TooManyAttempts);
        case -36607:
        case -45061:
        case -80045: return sentence(S::AppleSignInBusy);
        default:
          vz::log::warn(kTarget, "sign-in refused: {}", coded ? coded->second : sideload.message());
          return sentence(S::CouldNotVerifySignIn);
      }
    }
  }
  return std::nullopt;
}

// Searches the text of a whole report for phrases of known failures, for errors whose kind said
// nothing. The text is lowered first, so each phrase here has to be in lower case. The first match
// wins: a report with both the app id phrase and the installed apps phrase gives FreeAppIdLimit.
std::optional<std::string> explain_quota_error(std::string_view text) {
  std::string t = ascii_lower(text);
  if (contains(t, "not enough available app ids")) return sentence(S::FreeAppIdLimit);
  if (contains(t, "maximum number of installed apps")) return sentence(S::FreeAppLimit);
  // Both words are required, since "revoked" alone may speak of something other than a
  // certificate.
  if (contains(t, "revoked") && contains(t, "certificate")) return sentence(S::CertificateRevoked);
  if (contains(t, "program license agreement")) return sentence(S::AppleTerms);
  if (contains(t, "no developer teams")) return sentence(S::DeveloperTermsNotAccepted);
  if (contains(t, "429 too many requests")) return sentence(S::TooManyAttempts);
  if (contains(t, "no 2fa code provided") || contains(t, "no 2fa method selected"))
    return sentence(S::CodeNotEntered);
  if (contains(t, "sms 2fa code submission failed")) return sentence(S::TextedCodeRejected);
  if (contains(t, "sms 2fa request failed") || contains(t, "failed to request sms 2fa"))
    return sentence(S::CouldNotTextCode);
  // The cut-off word matches both "capability" and "capabilities".
  if (contains(t, "capabilit") || contains(t, "app group")) return sentence(S::CapabilityRefused);
  if (contains(t, "additional authentication required")) return sentence(S::AppleWantsStep);
  return std::nullopt;
}

// Writes one line per error, with its causes below it. A caused by B caused by C gives "● A", "├─
// Caused by: B" and "╰─ Caused by: C". The text searches and error_chain_text_of both read this
// form, so the two functions have to agree on the marks.
std::string error_report_text(const vz::Error& chain) {
  std::string out = "● " + chain.message() + "\n";
  for (const vz::Error* e = chain.cause(); e; e = e->cause()) {
    // The corner is for the last cause; a cause that has one of its own gets the branch.
    out += e->cause() ? "├─ " : "╰─ ";
    out += "Caused by: " + e->message() + "\n";
  }
  return out;
}

// Folds a report into a single line for the log. The three-line report of A, B and C becomes "● A
// <- Caused by: B <- Caused by: C". Lines that start with neither mark, such as the second line of
// a longer message, are left out.
std::string error_chain_text_of(std::string_view report) {
  static constexpr std::array<std::string_view, 5> kStrip = {"│", "├", "╰", "─", " "};
  std::vector<std::string> kept;
  std::optional<std::string> first_nonblank;
  size_t pos = 0;
  // Equality is allowed so that an empty report, or the end after a last newline, is handled as
  // one empty line; the missing newline then ends the loop.
  while (pos <= report.size()) {
    size_t nl = report.find('\n', pos);
    std::string_view line = report.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Takes off the carriage return of a Windows line ending.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first_nonblank) {
      if (std::string t = trim(line); !t.empty()) first_nonblank = std::move(t);
    }
    std::string_view rest = line;
    // The line-drawing marks take several bytes each, so they are removed as whole strings. The
    // passes repeat until none matches, because marks and spaces can come in any order.
    for (bool again = true; again;) {
      again = false;
      for (auto s : kStrip) {
        if (rest.starts_with(s)) {
          rest.remove_prefix(s.size());
          again = true;
        }
      }
    }
    // The size test drops a line of one or two bytes; "●" itself takes three, so a bare bullet is
    // still kept.
    if (rest.size() > 2 && (rest.starts_with("●") || rest.starts_with("Caused by"))) {
      // Cut to 300 characters (code points, not bytes).
      size_t chars = 0, i = 0;
      while (i < rest.size() && chars < 300) {
        i += utf8_sequence_length(static_cast<unsigned char>(rest[i]));
        ++chars;
      }
      // A multi-byte character cut off at the end of the line can carry i past the end, hence the
      // minimum.
      kept.emplace_back(rest.substr(0, std::min(i, rest.size())));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!kept.empty()) {
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) out += " <- ";
      out += kept[i];
    }
    return out;
  }
  // Without a marked line the first line with any content stands in, so plain text still gives
  // something useful.
  return first_nonblank.value_or("unknown error");
}

// Goes through the report so that errors and ready-made report texts are shortened by the same
// rules.
std::string error_chain_text(const vz::Error& chain) { return error_chain_text_of(error_report_text(chain)); }

void log_operation_failed(const vz::Error& chain) {
  vz::log::warn(kTarget, "operation failed: {}", error_chain_text(chain));
}

// Tests the typed HTTP kinds at every depth first, then the wording for errors that carry no such
// kind. "timed out" is a broad phrase that fits other failures too, which is why explain_error
// asks this only after its more exact tests.
bool is_network_error(const vz::Error& chain) {
  using H = vz::http::HttpError;
  for (const vz::Error* e = &chain; e; e = e->cause()) {
    auto k = e->kind<H>();
    if (k && (*k == H::Timeout || *k == H::Connect || *k == H::Send)) return true;
  }
  std::string t = ascii_lower(error_report_text(chain));
  for (std::string_view s : {"dns error", "error sending request", "connection refused", "timed out",
                             "network is unreachable", "no route to host"}) {
    if (contains(t, s)) return true;
  }
  return false;
}

// Names only the two troubles a user can put right. Any other keychain error, and a chain without
// one, gives nullopt. An empty kind compares unequal to both values, so it needs no test of its
// own.
std::optional<Sentence> keychain_trouble(const vz::Error& chain) {
  using K = vz::platform::keychain::KeychainError;
  auto kind = chain.find_kind<K>();
  if (kind == K::Locked) return S::KeychainLocked;
  if (kind == K::Unavailable) return S::KeyringNotRunning;
  return std::nullopt;
}

// The caller supplies the sentence for the case without a known trouble, as explain_error does
// with KeychainRefused.
std::string keychain_failure_text(const vz::Error& chain, std::string_view otherwise) {
  auto trouble = keychain_trouble(chain);
  return trouble ? sentence(*trouble) : std::string(otherwise);
}

// True when the link to the phone seems to have broken at any depth of the chain. A device
// time-out and a device that is not found count as a drop here, although explain_device_error has
// sentences of its own for them.
bool is_socket_drop(const vz::Error& chain) {
  using O = ostrel::OstrelError;
  for (const vz::Error* e = &chain; e; e = e->cause()) {
    auto k = e->kind<O>();
    if (k && (*k == O::Socket || *k == O::Timeout || *k == O::DeviceNotFound)) return true;
    if (is_os_io_error(*e)) return true;
  }
  std::string t = ascii_lower(error_report_text(chain));
  for (std::string_view s : {"socket io failed", "connection reset", "broken pipe"}) {
    if (contains(t, s)) return true;
  }
  return false;
}

// Goes from the most exact evidence to the least: typed errors, phrases in the report, HTTP kinds,
// network wording, then a general sentence. Moving a later step forward would hide the better
// answers of the earlier ones. The chain is logged first, since the sentence does not show it.
std::string explain_error(const vz::Error& chain) {
  log_operation_failed(chain);
  // Starts at the outermost error, so a coded refusal is explained before whatever caused it. An
  // error that gets no sentence passes the question on to its cause.
  for (const vz::Error* e = &chain; e; e = e->cause()) {
    if (auto s = explain_account_error(*e)) return *s;
    if (auto s = explain_device_error(*e)) return *s;
    // A keychain error ends the search whatever its kind; only locked and unavailable keychains
    // get a sentence of their own.
    if (is_keychain_error(*e)) return keychain_failure_text(*e, sentence(S::KeychainRefused));
    if (e->kind<vz::PlistError>()) return sentence(S::IncompleteApp);
  }
  std::string text = error_report_text(chain);
  if (auto s = explain_quota_error(text)) return *s;
  // This word in the report means that the sign-in helper was involved, so a failed status below
  // is put down to the helper and not to Apple.
  bool anisette = contains(ascii_lower(text), "anisette");
  using H = vz::http::HttpError;
  for (const vz::Error* e = &chain; e; e = e->cause()) {
    auto k = e->kind<H>();
    if (!k) continue;
    // Tested without regard to the helper: a connection that could not be made is reported as the
    // computer being offline in both cases.
    if (*k == H::Timeout || *k == H::Connect) return sentence(S::ComputerOffline);
    if (*k != H::Status) continue;
    // The status is read only if the detail holds exactly a long; otherwise the walk goes on to
    // the next cause.
    const long* status = std::any_cast<long>(&e->detail());
    if (!status) continue;
    // Has to come before the 4xx range, which would turn 429 into AppleTurnedDown.
    if (*status == 429) return sentence(S::TooManyAttempts);
    std::optional<Sentence> found;
    if (*status == 401 || *status == 403) found = S::AppleRejectsSignIn;
    else if (*status >= 400 && *status <= 499) found = S::AppleTurnedDown;
    else if (*status >= 500 && *status <= 599) found = S::AppleSignInBusy;
    // A 503 gives AppleSignInBusy, or SignInHelperUnreachable when the helper is involved. A
    // status outside 400 to 599 finds nothing and the walk continues.
    if (found) return sentence(anisette ? S::SignInHelperUnreachable : *found);
  }
  if (anisette) return sentence(S::SignInHelperUnreachable);
  if (is_network_error(chain)) return sentence(S::ComputerOffline);
  return sentence(S::SomethingWentWrong);
}

// For failures while working with the phone, where the cable or the Wi-Fi is the first suspect.
// The drop test therefore comes first, and a device time-out gives PhoneStoppedAnswering here
// where explain_error would say PhoneTookTooLong.
std::string explain_phone_error(const vz::Error& chain, bool over_wifi) {
  log_operation_failed(chain);
  if (is_socket_drop(chain)) {
    return sentence(over_wifi ? S::PhoneStoppedAnsweringWifi : S::PhoneStoppedAnswering);
  }
  // Device errors are asked before account errors, the reverse of explain_error.
  for (const vz::Error* e = &chain; e; e = e->cause()) {
    if (auto s = explain_device_error(*e)) return *s;
    if (auto s = explain_account_error(*e)) return *s;
  }
  if (auto s = explain_quota_error(error_report_text(chain))) return *s;
  // Where explain_error ends in a general sentence, this one still tells the user what to do with
  // the phone.
  return sentence(S::PhoneDidNotTakeApp);
}

// Sorts a finished sentence into a category. The names are compared as strings by sign_in_code and
// failure_kind_for_message, so changing one means changing it there too.
const char* explain_apple_error(std::string_view text) {
  std::string t = ascii_lower(text);
  if (text == kRows[static_cast<size_t>(S::AppleTerms)].text || contains(t, kAppleDeveloperHost))
    return "appleTerms";
  // Compared whole and ahead of the looser tests: AppleRejectsSignIn begins with "Apple" and would
  // otherwise come out as "apple", and CodeNotEntered as "other".
  for (Sentence s : {S::AppleEndedSignIn, S::AppleRejectsSignIn, S::AppleWantsStep, S::CodeNotEntered,
                     S::WrongPassword}) {
    if (text == kRows[static_cast<size_t>(s)].text) return "appleSignIn";
  }
  if (contains(t, "sign in with your apple id") || contains(t, kAppleResetHost)) return "appleSignIn";
  // Matches every sentence that sends the user to the connection, SignInTimeout as well as
  // ComputerOffline.
  if (contains(t, "internet connection")) return "noInternet";
  // The helper sentence does not begin with "Apple", so it has to be matched by its full text to
  // land in the same category.
  if (t.starts_with("apple") || text == kRows[static_cast<size_t>(S::SignInHelperUnreachable)].text)
    return "apple";
  if (contains(t, "your iphone")) return "phone";
  return "other";
}

// The way back from a sentence to its kind, for places that keep only the text. The match is
// exact, so a sentence with words added around it is not found here; renewal_code cuts its text
// down first.
FailureKind failure_kind_for_message(std::string_view text) {
  // The code table: every row with a code of its own, the time-out
  // sentences among them.
  for (const auto& row : kRows) {
    // Sign-in rows are skipped because explain_apple_error recognises them below, along with
    // wordings that are not in the table. WrongPassword, for example, comes back as "appleSignIn"
    // and so as AppleSignedOut.
    if (row.code != F::Unknown && row.code != F::AppleSignedOut && text == row.text) return row.code;
  }
  if (text.starts_with(kFreeAppIdBeginning)) return F::FreeAppIdLimit;
  if (std::string_view(explain_apple_error(text)) == "appleSignIn") return F::AppleSignedOut;
  return F::Unknown;
}

}  // namespace velto_zozevadir_lib
