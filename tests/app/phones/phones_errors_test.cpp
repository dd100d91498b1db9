// User sentences, failure codes and the translators over error chains.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "app/errors.hpp"
#include "keychain_secret.hpp"
#include "ostrel/error.hpp"
#include "tandril/error.hpp"
#include "vz/http_client.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"
#include "vz/plist.hpp"

namespace vzl = velto_zozevadir_lib;
using vzl::FailureKind;
using vzl::Sentence;
using vzl::sentence;

namespace {

// A bare device error with no context around it; rows that need context wrap it themselves.
vz::Error device(ostrel::OstrelError k) { return ostrel::make_error(k); }

}  // namespace

TEST(PhonesErrors, SentenceTableHasOneRowPerSentenceAndNoRepeats) {
  // The table comes back as a pointer with its length written to n, so the loop must stop at n.
  size_t n = 0;
  const vzl::SentenceRow* rows = vzl::sentence_table(&n);
  std::set<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    // insert() reports false for a text already seen. Repeats must not occur because the failure
    // code is looked up from the text alone: two rows with one text could not have different
    // codes.
    EXPECT_TRUE(texts.insert(rows[i].text).second) << rows[i].text;
    // Every sentence says what happened, then after ", so" what to do (one
    // of Apple's own lines excepted).
    std::string t = rows[i].text;
    // The exception covers the wording only; these two rows still have to be unique and to give
    // the code in their row.
    if (rows[i].id != Sentence::AppleIdLocked && rows[i].id != Sentence::UnderAge) {
      EXPECT_NE(t.find(", so "), std::string::npos) << t;
    }
    // The code the table states is the one failure_kind_for_message gives.
    EXPECT_EQ(vzl::failure_kind_for_message(t), rows[i].code) << t;
  }
}

TEST(PhonesErrors, FailureCodesOfSentences) {
  // "unknown" does not only mean an unrecognised text: the sentence about too many attempts and
  // the one asking to restart the Mac are known and still give it. The weekly limit is recognised
  // by its beginning, so "A free Apple ID can register only 10 new apps a week, anything else"
  // gives freeAppIdLimit, while a lower-case first letter is enough to lose phoneLocked.
  struct Case {
    std::string text;
    const char* code;
  } cases[] = {
      {"Your iPhone is locked, so unlock it and try again.", "phoneLocked"},
      {"Your iPhone was disconnected, so plug it back in and try again.", "copyDropped"},
      {"Your iPhone forgot this computer, so plug it in, unlock it and tap Trust.", "trustLost"},
      {"Your iPhone said not to trust this computer, so unplug it, plug it back in and tap Trust.", "trustDenied"},
      {"Your iPhone did not answer the Trust question in time, so unlock it, tap Trust and try again.",
       "tookTooLong"},
      {"A free Apple ID can register only 10 new apps a week and this one has used them up, so try again in a "
       "few days.",
       "freeAppIdLimit"},
      {"A free Apple ID can register only 10 new apps a week, anything else", "freeAppIdLimit"},
      {"That Apple ID email or password is not right, so check both and try again.", "appleSignedOut"},
      {"Apple has locked this Apple ID. Unlock it at iforgot.apple.com, then sign in again.", "appleSignedOut"},
      {"Apple has seen too many sign-in attempts for now, so wait a while and try again.", "unknown"},
      {"Apple updated its terms, so sign in at developer.apple.com with your Apple ID, tap Agree (it's free) and "
       "try again.",
       "appleTerms"},
      {"This Mac is not letting Zozevadir see iPhones right now, so restart it and plug your iPhone in again.",
       "unknown"},
      {"Your Mac needs an update before it can reach your iPhone, so install the update in System Settings and "
       "try again.",
       "macNeedsUpdate"},
      {"your iphone is locked, so unlock it and try again.", "unknown"},  // whole text, exact case
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    // The codes are C strings, so STREQ compares their characters; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(vzl::failure_code(vzl::failure_kind_for_message(c.text)), c.code) << c.text;
  }
}

TEST(PhonesErrors, DeviceErrorSentences) {
  using O = ostrel::OstrelError;
  // An empty `expect` means the translator has no sentence for the error, and says so instead of
  // giving a general one. That holds for device errors without a row of their own (Socket,
  // GetProhibited) and for an error of another library (the plist one). A refused verification is
  // told apart by the phone's own words, and with no known words in them it ends at
  // PhoneDidNotAcceptApp.
  struct Case {
    vz::Error error;
    std::optional<Sentence> expect;
  } cases[] = {
      {device(O::SessionInactive), Sentence::TrustLost},
      {device(O::InvalidHostID), Sentence::TrustLost},
      {device(O::DeviceNotFound), Sentence::PhoneDisconnected},
      {device(O::DeveloperModeNotEnabled), Sentence::DeveloperModeOff},
      {device(O::PairingDialogResponsePending), Sentence::TrustAsking},
      {device(O::UserDeniedPairing), Sentence::TrustDenied},
      {device(O::PasswordProtected), Sentence::PhoneLocked},
      {device(O::Timeout), Sentence::PhoneTookTooLong},
      {ostrel::application_verification_failed("This device has reached the maximum number of installed apps"),
       Sentence::FreeAppLimit},
      // The free-app test is case-sensitive.
      {ostrel::application_verification_failed("Maximum number of installed apps"), Sentence::PhoneDidNotAcceptApp},
      {ostrel::application_verification_failed("certificate Revoked"), Sentence::CertificateRevoked},
      {ostrel::application_verification_failed("bad signature"), Sentence::PhoneDidNotAcceptApp},
      {device(O::Socket), std::nullopt},
      {device(O::GetProhibited), std::nullopt},
      {vz::Error(vz::PlistError::Parse, "x"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = vzl::explain_device_error(c.error);
    if (c.expect) {
      // `got` is an optional, so a missing sentence is reported as a mismatch, not read as a
      // value.
      EXPECT_EQ(got, sentence(*c.expect)) << c.error.message();
    } else {
      // Having no sentence is a result of its own: a general sentence returned here would fail the
      // row.
      EXPECT_FALSE(got) << c.error.message();
    }
  }
}

TEST(PhonesErrors, AccountErrorSentences) {
  // Two codes can share a sentence (-20101 and -22406). A code without a sentence of its own still
  // gets the general one for its source: -20102 gives CouldNotVerifySignIn and developer code 35
  // gives AppleRefusedToSign. The last row shows a device error inside an account error still
  // getting its device sentence, while a plist error gets none.
  struct Case {
    vz::Error error;
    std::optional<Sentence> expect;
  } cases[] = {
      {tandril::auth_error(-20101, "bad password"), Sentence::WrongPassword},
      {tandril::auth_error(-22406, "x"), Sentence::WrongPassword},
      {tandril::auth_error(-21669, "x"), Sentence::WrongCode},
      {tandril::auth_error(-20209, "x"), Sentence::AppleIdLocked},
      {tandril::auth_error(-22421, "x"), Sentence::TooManyAttempts},
      {tandril::auth_error(-45061, "x"), Sentence::AppleSignInBusy},
      {tandril::auth_error(-20102, "odd"), Sentence::CouldNotVerifySignIn},
      {tandril::developer_error(1102, "x"), Sentence::UnderAge},
      {tandril::developer_error(4550, "x"), Sentence::AppleTerms},
      {tandril::developer_error(7460, "x"), Sentence::TooManyCertificates},
      {tandril::developer_error(35, "nope"), Sentence::AppleRefusedToSign},
      {tandril::invalid_bundle("no Info.plist"), Sentence::IncompleteApp},
      {tandril::plist_parse_error("x"), std::nullopt},
      {tandril::ostrel_error(device(ostrel::OstrelError::UserDeniedPairing)), Sentence::TrustDenied},
  };
  for (const auto& c : cases) {
    auto got = vzl::explain_account_error(c.error);
    if (c.expect) {
      EXPECT_EQ(got, sentence(*c.expect)) << c.error.message();
    } else {
      EXPECT_FALSE(got) << c.error.message();
    }
  }
}

TEST(PhonesErrors, UnknownAppleCodesAreLogged) {
  // Records from here on, so it has to exist before the first translation.
  vz::log::ScopedCapture cap;
  // The code sits one level down, under "signing in", so this also checks that the chain is
  // searched past its outer message.
  EXPECT_EQ(vzl::explain_error(tandril::wrap(tandril::auth_error(-20102, "odd reply"), "signing in")),
            sentence(Sentence::CouldNotVerifySignIn));
  // The sentence shown to the user leaves out what Apple answered, so the log has to keep it: "odd
  // reply" must appear there word for word.
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::errors", "sign-in refused: odd reply"));
  // A code with its own sentence keeps it through the same wrapping, instead of ending at the
  // general one.
  EXPECT_EQ(vzl::explain_error(tandril::wrap(tandril::auth_error(-20101, "bad"), "signing in")),
            sentence(Sentence::WrongPassword));
}

TEST(PhonesErrors, QuotaTexts) {
  // These are matched as parts of a text and without regard to case, so "reached the MAXIMUM
  // number of installed apps" is found here, although explain_device_error minds the case of the
  // same words. The phrase has to be long enough: "revoked" alone decides nothing, "CERTIFICATE
  // REVOKED" does. Three rows contain "2fa" and want three different sentences, so that word alone
  // cannot decide either.
  struct Case {
    const char* text;
    std::optional<Sentence> expect;
  } cases[] = {
      {"There are Not Enough Available App IDs", Sentence::FreeAppIdLimit},
      {"reached the MAXIMUM number of installed apps", Sentence::FreeAppLimit},
      {"CERTIFICATE REVOKED", Sentence::CertificateRevoked},
      {"revoked", std::nullopt},
      {"accept the Program License Agreement", Sentence::AppleTerms},
      {"no developer teams", Sentence::DeveloperTermsNotAccepted},
      {"HTTP 429 Too Many Requests", Sentence::TooManyAttempts},
      {"no 2fa method selected", Sentence::CodeNotEntered},
      {"sms 2fa code submission failed", Sentence::TextedCodeRejected},
      {"failed to request sms 2fa", Sentence::CouldNotTextCode},
      {"app group missing", Sentence::CapabilityRefused},
      {"capabilities refused", Sentence::CapabilityRefused},
      {"Additional authentication required", Sentence::AppleWantsStep},
      {"something else", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = vzl::explain_quota_error(c.text);
    if (c.expect) {
      EXPECT_EQ(got, sentence(*c.expect)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(PhonesErrors, GeneralTranslator) {
  using H = vz::http::HttpError;
  // Puts words about the anisette server around an error. They change who is blamed: a bare 404
  // gives AppleTurnedDown, but a 403 under these words gives SignInHelperUnreachable. A 429 gives
  // TooManyAttempts with or without them.
  auto anisette = [](vz::Error e) { return e.wrap(tandril::Report::Message, "anisette server answered"); };
  // `expect` is not optional, unlike in the tables above: explain_error has to end in a sentence,
  // and an error it can't place ("odd") gets SomethingWentWrong. The rows mix HTTP, keychain,
  // plist, device and plain text errors because this one function has to sort them all.
  struct Case {
    vz::Error error;
    Sentence expect;
  } cases[] = {
      {vz::Error(H::Timeout, "timeout"), Sentence::ComputerOffline},
      {vz::Error(H::Connect, "connect"), Sentence::ComputerOffline},
      {vz::http::status_error(401, "https://x"), Sentence::AppleRejectsSignIn},
      {vz::http::status_error(404, "https://x"), Sentence::AppleTurnedDown},
      {vz::http::status_error(429, "https://x"), Sentence::TooManyAttempts},
      {vz::http::status_error(503, "https://x"), Sentence::AppleSignInBusy},
      {anisette(vz::http::status_error(403, "https://a")), Sentence::SignInHelperUnreachable},
      {anisette(vz::http::status_error(429, "https://a")), Sentence::TooManyAttempts},
      // A redirect status decides nothing.
      {vz::http::status_error(302, "https://x"), Sentence::SomethingWentWrong},
      {anisette(vz::http::status_error(302, "https://a")), Sentence::SignInHelperUnreachable},
      {vz::Error(H::Send, "error sending request"), Sentence::ComputerOffline},
      {vz::Error(vz::platform::keychain::KeychainError::Failed, "refused"), Sentence::KeychainRefused},
      {tandril::wrap(vz::Error(vz::platform::keychain::KeychainError::Locked, "locked"),
                     "Failed to read the stored anisette state"),
       Sentence::KeychainLocked},
      // Neither the anisette words nor the wrapping hide a keyring that is
      // not running.
      {tandril::wrap(vz::Error(vz::platform::keychain::KeychainError::Unavailable, "no Secret Service"),
                     "Failed to read the stored anisette state"),
       Sentence::KeyringNotRunning},
      {vz::Error(vz::PlistError::Parse, "bad plist"), Sentence::IncompleteApp},
      {device(ostrel::OstrelError::PasswordProtected), Sentence::PhoneLocked},
      {tandril::wrap(tandril::message("no developer teams"), "listing teams"), Sentence::DeveloperTermsNotAccepted},
      {tandril::message("dns error: no such host"), Sentence::ComputerOffline},
      {tandril::message("odd"), Sentence::SomethingWentWrong},
  };
  for (const auto& c : cases) {
    // Prints the whole chain on a failure, since the outer message of a wrapped error would not
    // show which cause was misread.
    EXPECT_EQ(vzl::explain_error(c.error), sentence(c.expect)) << vzl::error_chain_text(c.error);
  }
}

// Every keychain error, however deep in the chain: a locked keyring asks to
// be unlocked, one that is not running to be started, any other failure
// keeps the caller's own sentence.
TEST(PhonesErrors, KeychainErrorsSayWhatIsWrongWithTheKeyring) {
  using K = vz::platform::keychain::KeychainError;
  // `trouble` is empty for Failed and Encoding: those are failures of the keychain, but nothing
  // the user could mend by unlocking or starting the keyring.
  const struct {
    K kind;
    std::optional<Sentence> trouble;
  } kinds[] = {
      {K::Locked, Sentence::KeychainLocked},
      {K::Unavailable, Sentence::KeyringNotRunning},
      {K::Failed, std::nullopt},
      {K::Encoding, std::nullopt},
  };
  // No wrapping, one level and two levels. With the four kinds above this makes twelve chains, and
  // the depth must not change the answer.
  const std::function<vz::Error(vz::Error)> wrappings[] = {
      [](vz::Error e) { return e; },
      // The signing key's storage in the signing pipeline.
      [](vz::Error e) { return tandril::wrap(e, "Failed to retrieve certificate identity"); },
      [](vz::Error e) { return tandril::wrap(tandril::wrap(e, "Failed to read the stored anisette state"), "sign-in"); },
  };
  for (const auto& k : kinds) {
    for (const auto& wrapped : wrappings) {
      const vz::Error chain = wrapped(vz::Error(k.kind, "the keychain failed"));
      // Adds the chain to the message of any check that fails below, which is the only way to tell
      // the twelve rounds apart.
      SCOPED_TRACE(vzl::error_chain_text(chain));
      EXPECT_EQ(vzl::keychain_trouble(chain), k.trouble);
      const std::string own = "The caller's own sentence, so try again.";
      // For Locked and Unavailable the keyring's sentence replaces the caller's, since trying
      // again would not help until the keyring is seen to. For Failed and Encoding the caller's
      // text comes back unchanged.
      EXPECT_EQ(vzl::keychain_failure_text(chain, own), k.trouble ? sentence(*k.trouble) : own);
      // No caller's sentence is at hand here, so the kinds without `trouble` get KeychainRefused.
      EXPECT_EQ(vzl::explain_error(chain), sentence(k.trouble.value_or(Sentence::KeychainRefused)));
    }
  }
  // No keychain error at all is no trouble with the keyring.
  EXPECT_FALSE(vzl::keychain_trouble(tandril::message("odd")));
  // Spelled out in full because the checks above compare with sentence() and would follow a change
  // in the table unnoticed.
  EXPECT_EQ(sentence(Sentence::KeyringNotRunning), "Your desktop's keyring is not running, so start it and try again.");
}

TEST(PhonesErrors, PhoneTranslator) {
  using O = ostrel::OstrelError;
  // Lost connections win over the device sentences here: DeviceNotFound gives
  // PhoneStoppedAnswering, where explain_device_error says PhoneDisconnected, and Timeout gives
  // the Wi-Fi wording instead of PhoneTookTooLong. A failed file read and the words "Broken pipe"
  // count as a lost connection too. A phone that did answer, such as a locked one, keeps its own
  // sentence, and an unplaced error ends at PhoneDidNotTakeApp.
  struct Case {
    vz::Error error;
    bool wifi;
    Sentence expect;
  } cases[] = {
      {device(O::Socket), false, Sentence::PhoneStoppedAnswering},
      {device(O::Timeout), true, Sentence::PhoneStoppedAnsweringWifi},
      {device(O::DeviceNotFound), false, Sentence::PhoneStoppedAnswering},
      {tandril::message("Broken pipe"), false, Sentence::PhoneStoppedAnswering},
      {vz::Error(vz::FsError::Io, "read failed"), false, Sentence::PhoneStoppedAnswering},
      {device(O::PasswordProtected), false, Sentence::PhoneLocked},
      {tandril::ostrel_error(device(O::DeveloperModeNotEnabled)), false, Sentence::DeveloperModeOff},
      {tandril::message("maximum number of installed apps"), false, Sentence::FreeAppLimit},
      {tandril::message("odd"), false, Sentence::PhoneDidNotTakeApp},
  };
  for (const auto& c : cases) {
    // `wifi` only has a say when the connection was lost, and picks between the two wordings of
    // that sentence.
    EXPECT_EQ(vzl::explain_phone_error(c.error, c.wifi), sentence(c.expect)) << vzl::error_chain_text(c.error);
  }
}

TEST(PhonesErrors, AppleCategories) {
  // The input is a finished sentence, not an error, so the category rests on its words. The
  // narrower ones have to win: "Please sign in with your Apple ID again" also contains "Apple",
  // yet it must give appleSignIn, and only a text like "Apple is busy" is left with the plain
  // "apple".
  struct Case {
    std::string text;
    const char* category;
  } cases[] = {
      {sentence(Sentence::AppleTerms), "appleTerms"},
      {"see developer.apple.com", "appleTerms"},
      {sentence(Sentence::AppleRejectsSignIn), "appleSignIn"},
      {sentence(Sentence::AppleWantsStep), "appleSignIn"},
      {sentence(Sentence::AppleIdLocked), "appleSignIn"},
      {"Please sign in with your Apple ID again", "appleSignIn"},
      {sentence(Sentence::ComputerOffline), "noInternet"},
      {sentence(Sentence::SignInHelperUnreachable), "apple"},
      {"Apple is busy", "apple"},
      {sentence(Sentence::PhoneLocked), "phone"},
      {"nothing", "other"},
  };
  for (const auto& c : cases) EXPECT_STREQ(vzl::explain_apple_error(c.text), c.category) << c.text;
}

TEST(PhonesErrors, ChainTextAndNetworkTests) {
  // Wrapped from the inside out, while the text reads from the outermost message down to the first
  // cause.
  vz::Error chain = tandril::wrap(tandril::wrap(tandril::message("inner"), "middle"), "outer");
  EXPECT_EQ(vzl::error_chain_text(chain), "● outer <- Caused by: middle <- Caused by: inner");
  // Blank lines are skipped and the first one with text is trimmed; what follows it is dropped.
  EXPECT_EQ(vzl::error_chain_text_of("\n  \n  plain first line  \nsecond\n"), "plain first line");
  EXPECT_EQ(vzl::error_chain_text_of(""), "unknown error");
  // A line holding only a carriage return or a space is blank as well, so nothing is left and the
  // fallback text is used.
  EXPECT_EQ(vzl::error_chain_text_of("\r\n \n"), "unknown error");
  // The branch drawing in front of a nested cause is removed along with the carriage return,
  // leaving only the words.
  EXPECT_EQ(vzl::error_chain_text_of("│ ├─ Caused by: x\r\nCa\n"), "Caused by: x");
  // Cut to 300 characters, a two-byte character counting once.
  std::string line = "● ";
  for (int i = 0; i < 500; ++i) line += "é";
  std::string cut = vzl::error_chain_text_of(line);
  // The bullet and the space take 2 of the 300 characters, which leaves 298 of the 500. In bytes
  // the result is 600 long (3 + 1 + 298 * 2), so a cut by bytes would fail here.
  EXPECT_EQ(cut, "● " + [] {
    std::string s;
    for (int i = 0; i < 298; ++i) s += "é";
    return s;
  }());

  // Plain messages are recognised by their words, HTTP errors by their kind: Send counts as a
  // network error and Tls does not.
  EXPECT_TRUE(vzl::is_network_error(tandril::message("Network is unreachable")));
  EXPECT_TRUE(vzl::is_network_error(vz::Error(vz::http::HttpError::Send, "x")));
  EXPECT_FALSE(vzl::is_network_error(vz::Error(vz::http::HttpError::Tls, "x")));
  EXPECT_TRUE(vzl::is_socket_drop(tandril::message("Connection reset by peer")));
  // A phone that reports being locked has answered, so its connection was not dropped.
  EXPECT_FALSE(vzl::is_socket_drop(device(ostrel::OstrelError::PasswordProtected)));

  // Made only now, so that it holds just what the next call logs.
  vz::log::ScopedCapture cap;
  vzl::log_operation_failed(chain);
  // The log line carries the same one-line text that error_chain_text gives for this chain, with
  // every level in it.
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::errors",
                           "operation failed: ● outer <- Caused by: middle <- Caused by: inner"));
}
