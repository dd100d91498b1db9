/*
 * Follows an app token from its sealed reply to a usable developer session. Local helpers build
 * the sealed blob with OpenSSL and wrap it in the reply plist, so decryption is tested against
 * data made independently of the code under test. One test signs in to the fakes and goes on to
 * teams and App IDs. The failure table instead installs an spd by hand, queues a prepared reply
 * and checks the chain of error messages.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "dev_world.hpp"
#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/teams.hpp"
#include "tandril/error.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/log.hpp"

using namespace tandril_test;
using fakes::apple::FakeGrandSlam;
using fakes::apple::FakeResponse;
using tandril::dev::DeveloperSession;
namespace teams = tandril::dev::teams;
namespace app_ids = tandril::dev::app_ids;

namespace {
constexpr std::string_view kLog = "tandril::auth::apple_account";
// Has 32 characters, the key length of AES-256; the short key row cuts it down to 16.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Builds the blob in the order the decryption expects: the letters XYZ, the iv, the ciphertext and
// a 16-byte tag. With a 16-byte iv, "hello" gives 3 + 16 + 5 + 16 = 40 bytes.
std::string seal(const std::string& key, const std::string& iv, const std::string& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The iv length has to be set after the cipher is chosen and before the iv is given, because GCM
  // in OpenSSL assumes 12 bytes and the tests use 16.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, u(key), u(iv));
  int n = 0, fin = 0;
  // A null output buffer marks these bytes as additional authenticated data: they are covered by
  // the tag but not encrypted.
  EVP_EncryptUpdate(c, nullptr, &n, u("XYZ"), 3);
  std::string out(plain.size() + 16, '\0');
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n, u(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &fin);
  out.resize(static_cast<size_t>(n + fin));
  std::string tag(16, '\0');
  // The tag exists only once EVP_EncryptFinal_ex has run.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(c);
  return "XYZ" + iv + out + tag;
}

// Takes the values from the fake's own account, so that both ends agree on the identity, session
// key and cookie without a sign-in.
vz::PlistDict spd_of(const FakeGrandSlam::Account& a) {
  vz::PlistDict spd;
  spd.set("adsid", a.adsid);
  spd.set("GsIdmsToken", a.idms_token);
  spd.set("sk", vz::Plist::data(a.session_key));
  spd.set("c", vz::Plist::data(a.cookie));
  return spd;
}

// An `ec` of 0 reports success, so a failure seen with this reply comes from the sealed content
// and not from the status.
FakeResponse app_token_reply(const std::string& et) {
  vz::PlistDict status;
  status.set("ec", 0);
  vz::PlistDict resp;
  resp.set("Status", status);
  resp.set("et", vz::Plist::data(et));
  vz::PlistDict root;
  root.set("Response", resp);
  return FakeResponse{200, {}, vz::plist_to_xml(vz::Plist(root)).value()};
}
}  // namespace

// The prefix is added unless the name already contains it. In the third name it sits in the
// middle, and the name is still left alone.
TEST(AppToken, Names) {
  EXPECT_EQ(full_app_name("xcode.auth"), "com.apple.gs.xcode.auth");
  EXPECT_EQ(full_app_name("com.apple.gs.xcode.auth"), "com.apple.gs.xcode.auth");
  EXPECT_EQ(full_app_name("x.com.apple.gs.y"), "x.com.apple.gs.y");
  // The MAC covers "apptokens", the id and the full name joined directly, with no separator.
  EXPECT_EQ(app_token_checksum(kKey, "A", "com.apple.gs.xcode.auth"),
            tandril::util::crypto::hmac_sha256(kKey, "apptokensAcom.apple.gs.xcode.auth"));
}

TEST(AppToken, DecryptionCases) {
  const std::string iv(16, '\x07');
  const std::string sealed = seal(kKey, iv, "hello");
  // Changes one bit at a chosen offset. In the 40-byte blob, offset 5 lies in the iv (3 to 18),
  // offset 20 in the ciphertext (19 to 23) and the last byte in the tag. Offset 0 turns X into Y,
  // which the format check catches before decryption starts.
  auto flip = [&](size_t at) {
    std::string s = sealed;
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  // The shortest valid blob has an empty plaintext and 3 + 16 + 16 = 35 bytes, so 34 must be
  // refused by length and 35 accepted. The other rows change one property at a time, so each
  // expected message points to one check.
  struct Case {
    const char* name;
    std::string blob;
    std::string key;
    std::string result;  // plaintext, or the error message
    bool ok;
  } cases[] = {
      {"sealed", sealed, kKey, "hello", true},
      {"empty plaintext", seal(kKey, iv, ""), kKey, "", true},
      {"34 bytes", std::string("XYZ") + std::string(31, 'a'), kKey,
       "Encrypted token is too short to be valid (only 34 bytes)", false},
      {"other letters", "ABC" + sealed.substr(3), kKey, "Encrypted token is in an unknown format: ABC", false},
      {"short key", sealed, kKey.substr(0, 16), "Session key is not the correct length: 16 bytes", false},
      {"changed iv", flip(5), kKey, "Failed to decrypt gcm:", false},
      {"changed ciphertext", flip(20), kKey, "Failed to decrypt gcm:", false},
      {"changed tag", flip(sealed.size() - 1), kKey, "Failed to decrypt gcm:", false},
      {"changed letters", flip(0), kKey, "Encrypted token is in an unknown format:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_gcm(c.blob, c.key);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.result);
    } else {
      // Compares the beginning only, because some expected texts stop where a variable detail
      // follows.
      EXPECT_TRUE(r.error().message().starts_with(c.result)) << r.error().message();
    }
  }
}

// Sign-in, Xcode token, developer session, teams and App IDs, all against the fakes.
TEST(AppToken, SignedInAccountGetsADeveloperSession) {
  DevWorld w;
  w.world.apple.account().second_factor = "";
  auto account = w.world.account();
  ASSERT_TRUE(account) << account.error().chain_text();
  ScriptedPrompt prompt;
  ASSERT_TRUE(run(login_email_pass(*account, w.world.apple.account().password, prompt.fn())));

  // Opened after the sign-in, so the captured events belong to the token request and session
  // setup.
  vz::log::ScopedCapture capture;
  auto session = run(DeveloperSession::from_account(*account, w.dev.base_url()));
  ASSERT_TRUE(session) << session.error().chain_text();
  EXPECT_EQ(session->token.token, "xcode-token");
  EXPECT_EQ(session->token.duration, 3600);
  EXPECT_EQ(session->adsid, w.world.apple.account().adsid);
  EXPECT_TRUE(capture.contains(vz::log::Level::Info, kLog, "Successfully retrieved app token for com.apple.gs.xcode.auth"));
  // The token value must not be written to the log at any level captured here.
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("xcode-token"), std::string::npos) << e.message;

  // The request: the envelope with the seven keys in order.
  for (const auto& req : w.world.apple.server().requests()) {
    auto body = vz::parse_plist(req.body);
    // The order of these tests matters: each lookup is made only after the one before it has
    // succeeded. Requests that are not plists or have another `o` are skipped.
    if (!body || !body->get("Request") || !body->get("Request")->get("o") ||
        *body->get("Request")->get("o")->as_string() != "apptokens")
      continue;
    std::vector<std::string> keys;
    for (const auto& [k, v] : *body->get("Request")->as_dict()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "c", "checksum", "cpd", "o", "u", "t"}));
    EXPECT_EQ(*body->get("Header")->get("Version")->as_string(), "1.0.1");
  }
  // Without this count the loop above could pass by matching no request at all.
  EXPECT_EQ(w.world.apple.stats().app_token_requests, 1);

  auto listed = run(teams::list_teams(*session));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  auto added = run(app_ids::add_app_id(*session, listed->front(), "one.velto.demo", "Demo"));
  ASSERT_TRUE(added) << added.error().chain_text();
  vz::PlistDict features;
  features.set("APG3427HIY", true);
  auto updated = run(app_ids::update_app_id(*session, listed->front(), *added, features));
  ASSERT_TRUE(updated) << updated.error().chain_text();
  auto ids = run(app_ids::list_app_ids(*session, listed->front()));
  ASSERT_TRUE(ids);
  // One entry shows that the update changed the existing App ID and did not add a second. The
  // feature is read from a new listing, so it must have been stored by the fake.
  ASSERT_EQ(ids->app_ids.size(), 1u);
  EXPECT_EQ(ids->app_ids[0].features.find("APG3427HIY")->as_bool(), true);
}

TEST(AppToken, Failures) {
  const std::string iv(16, '\x01');
  // The token entry is complete whatever the status, so in the 401 row the inner status code is
  // the sole reason for failure. That code is inside the encrypted plist and separate from the
  // HTTP status of 200.
  auto record = [](int64_t status) {
    vz::PlistDict entry;
    entry.set("token", "tok");
    entry.set("duration", 1);
    entry.set("expiry", 2);
    vz::PlistDict t;
    t.set("com.apple.gs.xcode.auth", entry);
    vz::PlistDict r;
    r.set("status-code", status);
    r.set("t", t);
    return vz::plist_to_xml(vz::Plist(r)).value();
  };
  vz::PlistDict refused_status;
  refused_status.set("ec", -22406);
  refused_status.set("em", "Nope");
  vz::PlistDict refused;
  refused.set("Status", refused_status);
  vz::PlistDict refused_root;
  refused_root.set("Response", refused);
  // An empty `reply` queues nothing, and a null `change_spd` leaves the spd whole. `chain` is the
  // expected start of the joined messages, from the outermost to the cause.
  struct Case {
    const char* name;
    std::optional<FakeResponse> reply;
    std::function<void(vz::PlistDict&)> change_spd;
    std::string chain;
  } cases[] = {
      {"status 401", app_token_reply(seal(kKey, iv, record(401))), nullptr,
       "Failed to get xcode token from Apple account: App token request failed with status code 401"},
      {"empty plaintext", app_token_reply(seal(kKey, iv, "")), nullptr,
       "Failed to get xcode token from Apple account: Failed to parse decrypted app token plist"},
      {"grandslam refusal", FakeResponse{200, {}, vz::plist_to_xml(vz::Plist(refused_root)).value()}, nullptr,
       "Failed to get xcode token from Apple account: GrandSlam error during app token request: Auth error -22406: Nope"},
      {"server error", FakeResponse{503, {}, ""}, nullptr,
       "Failed to get xcode token from Apple account: Failed to send app token request: Received error response from "
       "grandslam"},
      {"no session key", std::nullopt, [](vz::PlistDict& d) { d.erase("sk"); },
       "Failed to get xcode token from Apple account: Failed to get app token: Plist missing data for key 'sk'"},
      {"short session key", app_token_reply(seal(kKey, iv, record(200))), [](vz::PlistDict& d) { d.set("sk", vz::Plist::data("short")); },
       "Failed to get xcode token from Apple account: Failed to decrypt app token: Session key is not the correct "
       "length: 5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppleWorld w;
    auto account = w.account();
    ASSERT_TRUE(account);
    // Rows sealed with kKey and an unchanged spd reach their expected error only if the fake
    // account's session_key equals kKey, so the two have to change together.
    vz::PlistDict spd = spd_of(w.apple.account());
    // Applied before the spd is copied into the account; a later change would not reach the
    // request.
    if (c.change_spd) c.change_spd(spd);
    account->spd = spd;
    if (c.reply) w.apple.queue(FakeGrandSlam::kGsPath, *c.reply);
    auto r = run(DeveloperSession::from_account(*account));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain_text().starts_with(c.chain)) << r.error().chain_text();
  }

  // A new account has no spd, which must give its own message rather than the one for a missing
  // key. The whole chain is compared here, not just its start.
  AppleWorld w;
  auto account = w.account();
  ASSERT_TRUE(account);
  auto no_spd = run(DeveloperSession::from_account(*account));
  ASSERT_FALSE(no_spd);
  EXPECT_EQ(no_spd.error().chain_text(),
            "Failed to get xcode token from Apple account: SPD data not available, cannot get app token");
}
