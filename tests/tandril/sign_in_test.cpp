/*
 * Runs whole sign-ins against a fake Apple server, from the password exchange through the second
 * factor, and checks the outcome, the prompts and the error chains. A test first sets the fake
 * account's fields or queues replies in AppleWorld and fills ScriptedPrompt with answers, which
 * are handed out in order. sign_in() then logs in with both; the setup has to be done before it is
 * called. Afterwards `seen` tells what each prompt was shown, and the server's counts and recorded
 * requests tell what was sent.
 */
#include <gtest/gtest.h>

#include "apple_world.hpp"
#include "tandril/error.hpp"
#include "vz/log.hpp"

using namespace tandril_test;
using fakes::apple::FakeGrandSlam;
using fakes::apple::FakeResponse;
using Kind = LoginState::Kind;

namespace {
// An empty password stands for the account's right one, so this helper cannot try an empty
// password. The account is moved to `out` after a failed login too; `out` stays untouched only if
// the account could not be made.
vz::Status sign_in(AppleWorld& w, ScriptedPrompt& prompt, AppleAccount* out = nullptr, std::string password = {}) {
  auto account = w.account();
  if (!account) return account.error();
  auto r = run(login_email_pass(*account, password.empty() ? w.apple.account().password : password, prompt.fn()));
  if (out) *out = std::move(*account);
  return r;
}
FakeResponse json(int status, std::string body) {
  return FakeResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}
// Compares names byte for byte, so a header spelled in another case does not count. The title case
// check depends on that.
bool has_header_name(const fakes::apple::FakeRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return true;
  }
  return false;
}
}  // namespace

TEST(SignIn, TrustedDeviceCodeEndToEnd) {
  AppleWorld w;
  ScriptedPrompt prompt;
  // The first code is wrong and the second right, so there are two prompts, and the refusal of the
  // first code has to appear as the note of the second prompt.
  prompt.answers = {CodePromptAnswer::with_code("000000"), CodePromptAnswer::with_code("123456")};
  AppleAccount account;
  vz::log::ScopedCapture capture;
  auto r = sign_in(w, prompt, &account);
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(account.login_state, LoginState::logged_in());
  ASSERT_TRUE(account.spd);
  EXPECT_EQ(*account.spd->find("adsid")->as_string(), w.apple.account().adsid);

  ASSERT_EQ(prompt.seen.size(), 2u);
  EXPECT_FALSE(prompt.seen[0].apple_note);
  EXPECT_EQ(prompt.seen[1].apple_note.value_or(""), "-21669 - Incorrect verification code.");
  EXPECT_FALSE(prompt.seen[0].sent_by_sms);
  EXPECT_EQ(prompt.seen[0].phone_numbers.size(), 2u);
  // The note about the wrong code must not stay on the account once the sign-in has succeeded.
  EXPECT_FALSE(account.two_factor_note);

  auto stats = w.apple.stats();
  // One code request serves both checks: a wrong code does not make the client ask for a new one.
  // The password login is completed twice, once to learn that a code is needed and once more after
  // the code was accepted.
  EXPECT_EQ(stats.device_code_requests, 1);
  EXPECT_EQ(stats.device_code_checks, 2);
  EXPECT_EQ(stats.completes, 2);
  EXPECT_TRUE(capture.contains(vz::log::Level::Info, "tandril::auth::apple_account", "Logging in to Apple ID: a***e@example.com"));
  EXPECT_TRUE(capture.contains(vz::log::Level::Info, "tandril::auth::apple_account", "Successfully logged in to Apple ID"));
  // Neither the password nor the accepted code may show up in any captured message, whatever its
  // level.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find(w.apple.account().password), std::string::npos);
    EXPECT_EQ(e.message.find("123456"), std::string::npos);
  }
  // Header names go out in title case.
  for (const auto& req : w.apple.server().requests()) {
    if (req.path() == FakeGrandSlam::kValidatePath) {
      EXPECT_TRUE(has_header_name(req, "X-Apple-I-Md-Rinfo"));
      EXPECT_TRUE(has_header_name(req, "X-Mme-Client-Info"));
    }
  }
}

TEST(SignIn, TextedCodeEndToEnd) {
  AppleWorld w;
  // This value leads to a texted code instead of one shown on a trusted device. The s2k_fo
  // protocol is set as well, so this test also covers a full sign-in with it.
  w.apple.account().second_factor = "secondaryAuth";
  w.apple.account().protocol = "s2k_fo";
  ScriptedPrompt prompt;
  prompt.answers = {CodePromptAnswer::with_code("111111"), CodePromptAnswer::with_code("654321")};
  auto r = sign_in(w, prompt);
  ASSERT_TRUE(r) << r.error().chain_text();
  ASSERT_EQ(prompt.seen.size(), 2u);
  // Number 1 is picked without asking: the first prompt comes after the text was sent.
  EXPECT_EQ(prompt.seen[0].selected_number, 1u);
  EXPECT_TRUE(prompt.seen[0].sent_by_sms);
  EXPECT_EQ(prompt.seen[1].apple_note.value_or(""), "Incorrect verification code - Please try again.");
  auto stats = w.apple.stats();
  EXPECT_EQ(stats.sms_requests, 1);
  EXPECT_EQ(stats.sms_checks, 2);
  EXPECT_EQ(stats.number_fetches, 1);
  auto reqs = w.apple.server().requests();
  for (const auto& req : reqs) {
    // The body is compared as text, so key order and spacing count. The loop alone would pass if
    // no such request was made; the counts above rule that out.
    if (req.path() == "/auth/verify/phone") { EXPECT_EQ(req.body, R"({"mode":"sms","phoneNumber":{"id":1}})"); }
    if (req.path() == "/auth/verify/phone/securitycode") {
      EXPECT_EQ(req.header("Content-Type"), "application/json");
    }
  }
}

TEST(SignIn, SwitchWaysFromThePrompt) {
  AppleWorld w;
  ScriptedPrompt prompt;
  // Device prompt -> text to number 2 -> resend -> code.
  prompt.answers = {CodePromptAnswer::send_sms(2), CodePromptAnswer::resend(), CodePromptAnswer::with_code("654321")};
  auto r = sign_in(w, prompt);
  ASSERT_TRUE(r) << r.error().chain_text();
  ASSERT_EQ(prompt.seen.size(), 3u);
  EXPECT_EQ(prompt.seen[1].selected_number, 2u);
  // One text for the switch to number 2 and one for the resend. The single device request is from
  // the start, before the switch.
  EXPECT_EQ(w.apple.stats().sms_requests, 2);
  EXPECT_EQ(w.apple.stats().device_code_requests, 1);
}

TEST(SignIn, Failures) {
  // An empty password in a row means the right one, as in sign_in(). The two iteration rows lie on
  // either side of the accepted range: 0 is below 1, and 20000000 is above 10000000.
  struct Case {
    const char* name;
    std::function<void(AppleWorld&, ScriptedPrompt&)> setup;
    std::string password;
    std::vector<std::string> chain;  // messages that must appear, in order
  } cases[] = {
      {"wrong password", [](AppleWorld&, ScriptedPrompt&) {}, "wrong",
       {"Failed to log in to Apple ID", "GrandSlam error during proof login request",
        "Auth error -20101: Your Apple ID or password was entered incorrectly."}},
      {"server proof", [](AppleWorld& w, ScriptedPrompt&) { w.apple.account().bad_server_proof = true; }, "",
       {"Failed to log in to Apple ID", "Negotiation failed, server proof mismatch: bad_record_mac: incorrect 'server' proof"}},
      {"no iterations", [](AppleWorld& w, ScriptedPrompt&) { w.apple.account().iterations = 0; }, "",
       {"Failed to log in to Apple ID", "Failed to parse initial login response"}},
      {"too many iterations", [](AppleWorld& w, ScriptedPrompt&) { w.apple.account().iterations = 20'000'000; }, "",
       {"Failed to parse initial login response", "SRP iteration count 20000000 is outside 1 to 10000000"}},
      {"empty spd", [](AppleWorld& w, ScriptedPrompt&) { w.apple.account().spd_override = ""; }, "",
       {"Failed to decrypt SPD from login response"}},
      {"ragged spd", [](AppleWorld& w, ScriptedPrompt&) { w.apple.account().spd_override = std::string(17, 'x'); }, "",
       {"Failed to decrypt SPD from login response"}},
      {"unknown protocol", [](AppleWorld& w, ScriptedPrompt&) { w.apple.account().protocol = "s3k"; }, "",
       {"Unsupported SRP protocol selected: s3k"}},
      {"server error", [](AppleWorld& w, ScriptedPrompt&) { w.apple.queue(FakeGrandSlam::kGsPath, FakeResponse{503, {}, ""}); },
       "", {"Failed to send initial login request", "Received error response from grandslam"}},
      {"init ec",
       [](AppleWorld& w, ScriptedPrompt&) {
         // The reply has HTTP status 200, so the failure can be seen only in its body, at Response
         // / Status. The expected "Auth error -22406: Locked" is put together from ec and em.
         vz::PlistDict st;
         st.set("ec", -22406);
         st.set("em", "Locked");
         vz::PlistDict resp;
         resp.set("Status", st);
         vz::PlistDict root;
         root.set("Response", resp);
         w.apple.queue(FakeGrandSlam::kGsPath, FakeResponse{200, {}, vz::plist_to_xml(vz::Plist(root)).value()});
       },
       "", {"GrandSlam error during initial login request", "Auth error -22406: Locked"}},
      {"cancel", [](AppleWorld&, ScriptedPrompt& p) { p.answers = {CodePromptAnswer::cancel()}; }, "",
       {"No 2FA code provided, aborting"}},
      {"unknown number", [](AppleWorld&, ScriptedPrompt& p) { p.answers = {CodePromptAnswer::send_sms(9)}; }, "",
       {"Selected trusted number ID not found in trusted numbers"}},
      {"extra step", [](AppleWorld& w, ScriptedPrompt&) { w.apple.account().second_factor = "someStep"; }, "",
       {"Additional authentication required: someStep"}},
  };
  for (auto& c : cases) {
    // A new world for each row keeps account settings and queued replies from reaching the next
    // one.
    AppleWorld w;
    ScriptedPrompt prompt;
    c.setup(w, prompt);
    auto r = sign_in(w, prompt, nullptr, c.password);
    ASSERT_FALSE(r) << c.name;
    std::string text = r.error().chain_text();
    // The search goes on behind the last message found, so the messages must come in the listed
    // order, outer error first. A missing message leaves `pos` where it was, and the rest are
    // still checked.
    size_t pos = 0;
    for (const auto& m : c.chain) {
      size_t at = text.find(m, pos);
      EXPECT_NE(at, std::string::npos) << c.name << ": '" << m << "' in '" << text << "'";
      if (at != std::string::npos) pos = at + m.size();
    }
  }
}

TEST(SignIn, WrongPasswordCarriesAppleCode) {
  AppleWorld w;
  ScriptedPrompt prompt;
  auto r = sign_in(w, prompt, nullptr, "wrong");
  ASSERT_FALSE(r);
  // The code can be had from the error itself, without reading the text. It is the same -20101
  // that the "wrong password" row above expects in its message.
  auto coded = tandril::find_coded(r.error(), tandril::SideloadError::AuthWithMessage);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->first, -20101);
}

TEST(SignIn, ExtraStepWithPetIsLoggedIn) {
  AppleWorld w;
  // The same unknown step fails in the "extra step" row above. Here the server also sends a token,
  // and that is enough to count as logged in.
  w.apple.account().second_factor = "someStep";
  w.apple.account().pet = "pet-token";
  ScriptedPrompt prompt;
  AppleAccount account;
  auto r = sign_in(w, prompt, &account);
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(*get_pet(account), "pet-token");
}

// The token is only found at its nested place, t / com.apple.gs.idms.pet /
// token; texts under those names at the top are not it.
TEST(SignIn, PetIsReadFromItsNestedPlace) {
  // The account has nothing but the given spd, so the answer of get_pet() depends on that alone.
  auto with_spd = [](vz::PlistDict spd) {
    AppleAccount account;
    account.spd = std::move(spd);
    return get_pet(account);
  };
  vz::PlistDict pet;
  pet.set("token", "nested");
  pet.set("duration", 300);
  vz::PlistDict tokens;
  tokens.set("com.apple.gs.idms.pet", pet);
  vz::PlistDict nested;
  nested.set("t", tokens);
  auto found = with_spd(nested);
  ASSERT_TRUE(found) << found.error().chain_text();
  EXPECT_EQ(*found, "nested");

  vz::PlistDict flat;
  flat.set("t", "flat");
  flat.set("com.apple.gs.idms.pet", "flat");
  flat.set("token", "flat");
  EXPECT_FALSE(with_spd(flat));
  // The path is right again, but its middle part is now a text instead of a dictionary, so there
  // is no token to look up in it.
  tokens.set("com.apple.gs.idms.pet", "not a dictionary");
  nested.set("t", tokens);
  EXPECT_FALSE(with_spd(nested));
  // An account that never logged in has no spd, which has to give an error as well.
  EXPECT_FALSE(get_pet(AppleAccount{}));

  // A server that sends the flat shape leaves the extra step unfinished.
  AppleWorld w;
  w.apple.account().second_factor = "someStep";
  w.apple.account().spd_extra["t"] = "pet-token";
  ScriptedPrompt prompt;
  auto r = sign_in(w, prompt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain_text().find("Additional authentication required: someStep"), std::string::npos)
      << r.error().chain_text();
}

TEST(SignIn, TooManyRequestsThenSuccess) {
  AppleWorld w;
  w.apple.account().second_factor = "";
  // Retry-After of 0 lets the retry follow without a real wait. The queued reply is not counted as
  // an init, so the count of 1 below is the retry that succeeded.
  w.apple.queue(FakeGrandSlam::kGsPath, FakeResponse{429, {{"Retry-After", "0"}}, ""});
  ScriptedPrompt prompt;
  auto r = sign_in(w, prompt);
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(w.apple.stats().inits, 1);
  EXPECT_TRUE(prompt.seen.empty());
}

TEST(SignIn, AnisetteResyncOnce) {
  AppleWorld w;
  w.apple.account().second_factor = "";
  w.apple.account().resync_data = std::string("sync-bytes");
  ScriptedPrompt prompt;
  auto r = sign_in(w, prompt);
  ASSERT_TRUE(r) << r.error().chain_text();
  auto stats = w.apple.stats();
  // The first init is answered with resync data, and the second has to carry a one-time password
  // made for exactly that data. The index below relies on there being two.
  ASSERT_EQ(stats.inits, 2);
  EXPECT_EQ(stats.init_cpd_otps[1], "otp-resync-" + tandril::util::crypto::base64_encode("sync-bytes"));
  ASSERT_EQ(stats.complete_cpd_otps.size(), 1u);
  // The complete request carries the one-time password of the first init, not the one made for the
  // resync.
  EXPECT_EQ(stats.complete_cpd_otps[0], stats.init_cpd_otps[0]);
}

TEST(SignIn, AttemptLimit) {
  AppleWorld w;
  ScriptedPrompt prompt;
  // Thirteen wrong codes and a right one make 14 prompts. Together with the first login that is 15
  // attempts, so the right code brings the state back to NeedsLogin with no attempt left for the
  // login that would follow.
  for (int i = 0; i < 13; ++i) prompt.answers.push_back(CodePromptAnswer::with_code("000000"));
  prompt.answers.push_back(CodePromptAnswer::with_code("123456"));
  auto r = sign_in(w, prompt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Couldn't login after 15 attempts, aborting (current state: NeedsLogin)");
  EXPECT_EQ(prompt.seen.size(), 14u);
}

TEST(SignIn, TextRequestAnswers) {
  const std::string numbers =
      R"j([{"numberWithDialCode":"+1 12","lastTwoDigits":"12","pushMode":"sms","id":1},)j"
      R"j({"numberWithDialCode":"+44 34","lastTwoDigits":"34","pushMode":"sms","id":2}])j";
  // Builds a 412 reply that describes a code on its way. The client asked for number 1, and only
  // the reply with id 1, too_many false and length 6 lets it go on to the prompt. Each of the
  // other three rows changes one of these values and has to fail.
  auto challenge = [&](int id, bool too_many, int length) {
    return std::string(R"j({"mode":"sms","type":"verification","authenticationType":"hsa2","trustedPhoneNumbers":)j") +
           numbers + R"j(,"trustedPhoneNumber":{"numberWithDialCode":"x","lastTwoDigits":"x","pushMode":"sms","id":)j" +
           std::to_string(id) + R"j(},"securityCode":{"length":)j" + std::to_string(length) +
           R"j(,"tooManyCodesSent":)j" + (too_many ? "true" : "false") +
           R"j(,"tooManyCodesValidated":false,"securityCodeLocked":false,"securityCodeCooldown":false}})j";
  };
  // `note_or_error` is the exact note of the prompt if the sign-in proceeds, where an empty text
  // means no note, and otherwise the start of the cause's message. In the last row the code is a
  // number instead of a text and is reported as unknown, and the absent title is replaced by "No
  // title provided".
  struct Case {
    FakeResponse reply;
    bool proceeds;
    std::string note_or_error;
  } cases[] = {
      {json(412, R"j({"serviceErrors":[{"code":"-22979","title":"Wait","message":"A code was sent."}]})j"), true,
       "Wait - A code was sent."},
      {json(412, challenge(1, false, 6)), true, ""},
      {json(412, challenge(2, false, 6)), false, "SMS 2FA request failed with http status 412: "},
      {json(412, challenge(1, true, 6)), false, "SMS 2FA request failed with http status 412: "},
      {json(412, challenge(1, false, 4)), false, "SMS 2FA request failed with http status 412: "},
      {FakeResponse{500, {}, ""}, false, "SMS 2FA request failed with http status 500: "},
      {json(400, R"j({"serviceErrors":[{"code":-5,"message":"m"}]})j"), false,
       "SMS 2FA request failed (code unknown): No title provided - m"},
  };
  for (auto& c : cases) {
    AppleWorld w;
    w.apple.account().second_factor = "secondaryAuth";
    w.apple.queue("/auth/verify/phone", c.reply);
    ScriptedPrompt prompt;
    prompt.answers = {CodePromptAnswer::with_code("654321")};
    auto r = sign_in(w, prompt);
    if (c.proceeds) {
      ASSERT_TRUE(r) << r.error().chain_text();
      ASSERT_EQ(prompt.seen.size(), 1u);
      EXPECT_EQ(prompt.seen[0].apple_note.value_or(""), c.note_or_error);
    } else {
      ASSERT_FALSE(r) << c.reply.body;
      EXPECT_EQ(r.error().message(), "Failed to complete SMS 2FA");
      // rfind with position 0 tests for a prefix: whatever follows the status, such as the reply's
      // body, is not compared.
      EXPECT_EQ(r.error().cause()->message().rfind(c.note_or_error, 0), 0u) << r.error().cause()->message();
    }
  }
}

TEST(SignIn, RefusedWayAsksForAnother) {
  // An empty `error` means that the sign-in has to succeed. After a refused text no way is chosen
  // any more, so a code or a resend has nothing to refer to and ends the sign-in; choosing the
  // devices gives it a way again.
  struct Case {
    CodePromptAnswer answer;
    std::string error;
  } cases[] = {
      {CodePromptAnswer::cancel(), "No 2FA method selected, aborting"},
      {CodePromptAnswer::with_code("123456"), "Cannot submit code without knowing which method to use"},
      {CodePromptAnswer::resend(), "Cannot resend code without knowing which method to use"},
      {CodePromptAnswer::send_to_devices(), ""},
  };
  for (auto& c : cases) {
    AppleWorld w;
    w.apple.account().second_factor = "secondaryAuth";
    // Only one refusal is queued, for the text that is sent before the first prompt.
    w.apple.queue("/auth/verify/phone",
                  json(403, R"j({"serviceErrors":[{"code":"-28248","title":"Not allowed","message":"Use a device."}]})j"));
    ScriptedPrompt prompt;
    // The second answer is used only by the row that switches to the devices; the other rows end
    // at their first answer.
    prompt.answers = {c.answer, CodePromptAnswer::with_code("123456")};
    auto r = sign_in(w, prompt);
    // Not an exact count, because the device row goes on to a second prompt for its code. It has
    // to be an ASSERT, as seen[0] is read next.
    ASSERT_GE(prompt.seen.size(), 1u);
    EXPECT_TRUE(prompt.seen[0].way_failed);
    EXPECT_EQ(prompt.seen[0].apple_note.value_or(""), "Not allowed - Use a device.");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().chain_text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}
