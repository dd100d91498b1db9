// App tokens: the GrandSlam "apptokens" request and its encrypted reply, and
// the developer session made from the Xcode token.
#include <fmt/format.h>

#include "tandril/auth/apple_account.hpp"
#include "tandril/dev/developer_session.hpp"
#include "tandril/error.hpp"
#include "tandril/util/crypto.hpp"
#include "tandril/util/plist.hpp"
#include "vz/log.hpp"
#include "vz/utf8.hpp"

namespace tandril::auth::apple_account {
namespace {
constexpr std::string_view kLog = "tandril::auth::apple_account";
namespace pl = util::plist;
}  // namespace

// Looks for the prefix anywhere in the name, not just at the start. "xcode.auth" becomes
// "com.apple.gs.xcode.auth", while a name that already contains the prefix is returned unchanged.
std::string full_app_name(std::string_view name) {
  if (name.find("com.apple.gs.") != std::string_view::npos) return std::string(name);
  return "com.apple.gs." + std::string(name);
}

// The key is sk and the message is "apptokens", adsid and the full name, joined without
// separators, so their order is part of the result. It returns 32 raw bytes, not hex, and the
// request sends them as plist data. The leading word matches the request's "o" field.
std::string app_token_checksum(std::string_view sk, std::string_view adsid, std::string_view full_name) {
  std::string input = "apptokens";
  input += adsid;
  input += full_name;
  return util::crypto::hmac_sha256(sk, input);
}

// The blob is laid out as a 3-byte marker, a 16-byte IV, the ciphertext and a 16-byte tag. For 100
// bytes, the ciphertext is the 65 bytes from offset 19 and the tag starts at offset 84.
vz::Result<std::string> decrypt_gcm(std::string_view blob, std::string_view sk) {
  // The fixed parts add up to 3 + 16 + 16 = 35 bytes, so exactly 35 means an empty ciphertext.
  // This check must come first: with a shorter blob the unsigned size - 35 below would wrap
  // around.
  if (blob.size() < 35) return message(fmt::format("Encrypted token is too short to be valid (only {} bytes)", blob.size()));
  if (blob.substr(0, 3) != "XYZ") {
    return message(fmt::format("Encrypted token is in an unknown format: {}", vz::lossy_utf8(blob.substr(0, 3))));
  }
  if (sk.size() != 32) return message(fmt::format("Session key is not the correct length: {} bytes", sk.size()));
  vz::log::debug(kLog, "Decrypting GCM data with key of length {} and IV of length {}", 32, 16);
  vz::log::debug(kLog, "GCM key created successfully");
  vz::log::debug(kLog, "GCM cipher initialized successfully");
  std::string_view iv = blob.substr(3, 16);
  vz::log::debug(kLog, "GCM nonce created successfully");
  std::string_view ciphertext = blob.substr(19, blob.size() - 35);
  std::string_view tag = blob.substr(blob.size() - 16);
  // The marker is passed as additional authenticated data, so the tag covers it even though it is
  // not encrypted. Leaving it out would make the tag check fail.
  auto plain = util::crypto::aes256_gcm_decrypt(sk, iv, blob.substr(0, 3), ciphertext, tag);
  if (!plain) return message("Failed to decrypt gcm: aead::Error (authentication tag mismatch)");
  vz::log::debug(kLog, "GCM decryption successful");
  return std::move(*plain);
}

// Signs a request with the account's session key, sends it, then decrypts the reply with the same
// key. The account must already hold its spd dictionary. The full name is used in the checksum, in
// the request and as the lookup key in the reply, so all three must use the same string.
vz::Task<vz::Result<AppToken>> get_app_token(AppleAccount& account, std::string app_name) {
  std::string full_name = full_app_name(app_name);
  auto data = co_await anisette::get_anisette_data(account.anisette, account.grandslam);
  if (!data) co_return wrap(data.error(), "Failed to get anisette data for login");
  if (!account.spd) co_return message("SPD data not available, cannot get app token");
  const vz::PlistDict& spd = *account.spd;

  // These four lookups share one outer message; the wrapped error is what tells them apart.
  auto adsid = pl::plist_get_string(spd, "adsid");
  if (!adsid) co_return wrap(adsid.error(), "Failed to get app token");
  auto idms = pl::plist_get_string(spd, "GsIdmsToken");
  if (!idms) co_return wrap(idms.error(), "Failed to get app token");
  auto sk = pl::plist_get_data(spd, "sk");
  if (!sk) co_return wrap(sk.error(), "Failed to get app token");
  auto c = pl::plist_get_data(spd, "c");
  if (!c) co_return wrap(c.error(), "Failed to get app token");

  // The key has two uses: it signs the request here and decrypts the "et" field of the reply
  // further down.
  std::string checksum = app_token_checksum(**sk, *adsid, full_name);
  auto url = account.grandslam->url_bag_get("gsService");
  if (!url) co_return std::move(url).error();

  vz::PlistDict request;
  // The name goes out as a one-element array, and the reply's "t" dictionary is later searched by
  // that same name.
  request.set("app", vz::PlistArray{vz::Plist(full_name)});
  request.set("c", vz::Plist::data(**c));
  request.set("checksum", vz::Plist::data(checksum));
  request.set("cpd", anisette::client_provided_data(**data));
  request.set("o", "apptokens");
  request.set("u", *adsid);
  request.set("t", *idms);
  auto reply = co_await account.grandslam->plist_request(*url, grandslam::request_envelope(std::move(request)),
                                                         std::nullopt, account.retry_429);
  if (!reply) co_return wrap(reply.error(), "Failed to send app token request");
  // This checks the outer, unencrypted reply. The decrypted plist has a status-code of its own,
  // which is tested separately below.
  auto checked = grandslam::check_grandslam_status(std::move(reply).value());
  if (!checked) co_return wrap(checked.error(), "GrandSlam error during app token request");

  auto et = pl::plist_get_data(*checked, "et");
  if (!et) co_return wrap(et.error(), "Failed to get encrypted token");
  vz::log::debug(kLog, "Acquired encrypted token for {}", full_name);
  auto plain = decrypt_gcm(**et, **sk);
  if (!plain) co_return wrap(plain.error(), "Failed to decrypt app token");
  vz::log::debug(kLog, "Decrypted app token for {}", full_name);

  auto parsed = vz::parse_plist(*plain);
  // A property list may parse correctly and still have a root that is not a dictionary. Turning
  // that case into an error here is what makes the as_dict() dereference below valid.
  if (parsed && !parsed->is_dict()) parsed = plist_parse_error("the property list is not a dictionary");
  if (!parsed) co_return wrap(parsed.error(), "Failed to parse decrypted app token plist");
  const vz::PlistDict& record = *parsed->as_dict();

  auto status = pl::plist_get_signed_integer(record, "status-code");
  if (!status) co_return wrap(status.error(), "Failed to get status code from app token");
  // Any value other than 200 ends the call before the token dictionary is looked at.
  if (*status != 200) co_return message(fmt::format("App token request failed with status code {}", *status));
  auto tokens = pl::plist_get_dict(record, "t");
  if (!tokens) co_return wrap(tokens.error(), "Failed to get token dictionary from app token");
  auto entry = pl::plist_get_dict(**tokens, full_name);
  if (!entry) co_return wrap(entry.error(), "Failed to get app token string");
  auto token = pl::plist_get_string(**entry, "token");
  if (!token) co_return wrap(token.error(), "Failed to get app token string");
  auto duration = pl::plist_get_signed_integer(**entry, "duration");
  if (!duration) co_return wrap(duration.error(), "Failed to get app token duration");
  auto expiry = pl::plist_get_signed_integer(**entry, "expiry");
  if (!expiry) co_return wrap(expiry.error(), "Failed to get app token expiry");

  vz::log::info(kLog, "Successfully retrieved app token for {}", full_name);
  // Duration and expiry are handed on as the signed integers received, with no conversion or
  // comparison against the clock.
  co_return AppToken{std::move(token).value(), *duration, *expiry};
}

}  // namespace tandril::auth::apple_account

namespace tandril::dev::developer_session {

// Requests the token for "xcode.auth" and combines it with the account's adsid. The account is not
// used up: the session shares its GrandSlam client and builds its own SharedAnisette from the
// account's anisette member.
vz::Task<vz::Result<DeveloperSession>> DeveloperSession::from_account(auth::apple_account::AppleAccount& account,
                                                                      std::string services_base) {
  auto token = co_await auth::apple_account::get_app_token(account, "xcode.auth");
  if (!token) co_return wrap(token.error(), "Failed to get xcode token from Apple account");
  // get_app_token already fails without spd, but the dictionary is dereferenced again here, so it
  // is tested again first.
  if (!account.spd) co_return message("SPD not available, cannot get adsid");
  auto adsid = util::plist::plist_get_string(*account.spd, "adsid");
  if (!adsid) co_return std::move(adsid).error();
  DeveloperSession session;
  session.token = std::move(token).value();
  session.adsid = std::move(adsid).value();
  session.grandslam = account.grandslam;
  session.anisette = std::make_shared<SharedAnisette>(account.anisette);
  session.services_base = std::move(services_base);
  co_return session;
}

}  // namespace tandril::dev::developer_session
