/*
 * Signs in to Apple's GrandSlam service with a password, in two requests. login_srp sends the
 * public value A, derives a key from the password with the salt and iteration count in the reply,
 * and sends back the proof M1. Once the server's own proof M2 matches, the session key decrypts
 * the SPD, which is stored in the account. next_state then reads the Status of the second reply to
 * tell the caller whether the sign-in is done or a second factor is due.
 */
#include <fmt/format.h>

#include "tandril/auth/apple_account.hpp"
#include "tandril/auth/srp.hpp"
#include "tandril/error.hpp"
#include "tandril/util/crypto.hpp"
#include "tandril/util/plist.hpp"
#include "vz/log.hpp"
#include "vz/uuid.hpp"

namespace tandril::auth::apple_account {
namespace {
constexpr std::string_view kLog = "tandril::auth::apple_account";
namespace pl = util::plist;

vz::PlistDict init_request(const AppleAccount& account, const vz::PlistDict& cpd, const std::string& A) {
  vz::PlistDict r;
  r.set("A2k", vz::Plist::data(A));
  r.set("cpd", cpd);
  r.set("o", "init");
  // Offers both password schemes. The server names its choice in "sp", and login_srp accepts just
  // these two.
  r.set("ps", vz::PlistArray{vz::Plist("s2k"), vz::Plist("s2k_fo")});
  r.set("u", account.email);
  return grandslam::request_envelope(std::move(r));
}

// The state Apple asks for next, from the complete reply's Status.
vz::Task<LoginState> next_state(AppleAccount& account, const vz::PlistDict& status) {
  // A string in "au" decides the state by itself, and "hsc" is not looked at. A missing or
  // non-string "au" falls through to the numeric code.
  if (const vz::Plist* au = status.find("au"); au && au->as_string()) {
    const std::string& s = *au->as_string();
    if (s == "trustedDeviceSecondaryAuth") co_return LoginState::needs_device_2fa();
    // The reply is not searched for a phone, so phone ID 1 is passed on.
    if (s == "secondaryAuth") co_return LoginState::needs_sms_2fa(1);
    if (s == "repair") co_return LoginState::logged_in();
    // An unfamiliar step is handed to the caller by name instead of being taken for a finished
    // sign-in.
    co_return LoginState::needs_extra_step(s);
  }
  const vz::Plist* hsc = status.find("hsc");
  const auto* hi = hsc ? std::get_if<vz::PlistInt>(&hsc->v) : nullptr;
  // With no integer "hsc" there is nothing further to ask for, so the sign-in counts as complete.
  if (!hi) co_return LoginState::logged_in();
  // Rendered only for the lines that show it, not for every sign-in.
  auto shown = vz::log::lazy([&] { return render_plist(vz::Plist(status)); });
  if (hi->is_unsigned) {
    vz::log::warn(kLog, "Unknown status code (invalid integer): {}", shown);
    co_return LoginState::logged_in();
  }
  if (hi->value == 200) co_return LoginState::logged_in();
  if (hi->value == 409) {
    vz::log::info(kLog, "2FA code already sent");
    // A failed fetch is logged inside the call and not returned, so the code prompt is reached
    // with or without the phone list.
    co_await get_trusted_phone_numbers(account);
    co_return LoginState::needs_device_2fa_verification();
  }
  vz::log::warn(kLog, "Unknown status code {}: {}", hi->value, shown);
  co_return LoginState::logged_in();
}

}  // namespace

// Derives key and IV from the same K by using two different labels. HMAC-SHA256 yields 32 bytes,
// which fits an AES-256 key as it is; the IV is cut to 16, the AES block size.
vz::Result<std::string> decrypt_spd(std::string_view K, std::string_view spd) {
  std::string key = util::crypto::hmac_sha256(K, "extra data key:");
  std::string iv = util::crypto::hmac_sha256(K, "extra data iv:").substr(0, 16);
  auto plain = util::crypto::aes256_cbc_decrypt(key, iv, spd);
  if (!plain) return message("invalid SPD length or padding");
  return std::move(*plain);
}

vz::Task<vz::Result<vz::PlistDict>> send_login_init(AppleAccount& account, const std::string& url,
                                                    const vz::PlistDict& cpd, const std::string& A) {
  vz::log::debug(kLog, "Sending initial login request");
  auto reply = co_await account.grandslam->plist_request(url, init_request(account, cpd, A), std::nullopt,
                                                         account.retry_429);
  if (!reply) co_return wrap(reply.error(), "Failed to send initial login request");
  co_return reply;
}

// Every failure before the server proof matches returns without touching account.spd. The steps
// depend on each other: the init reply supplies the inputs of the proof, and the proof supplies
// the key for the SPD.
vz::Task<vz::Result<LoginState>> login_srp(AppleAccount& account, const std::string& password) {
  auto data = co_await anisette::get_anisette_data(account.anisette, account.grandslam);
  if (!data) co_return wrap(data.error(), "Failed to get anisette data for login");
  auto url = account.grandslam->url_bag_get("gsService");
  if (!url) co_return std::move(url).error();
  vz::log::debug(kLog, "GrandSlam service URL: {}", *url);
  vz::PlistDict cpd = anisette::client_provided_data(**data);

  // This secret must live until apple_proof runs, since the proof needs the same exponent that
  // produced the A already sent.
  std::string a(32, '\0');
  vz::os_random(a.data(), a.size());
  std::string A = srp::compute_A(srp::group_2048(), a);

  auto init = co_await send_login_init(account, *url, cpd, A);
  if (!init) co_return std::move(init).error();

  // Apple may ask once for an anisette resync before it answers.
  if (const vz::Plist* st = init->find("Status"); st && st->as_dict()) {
    const vz::PlistDict& status = *st->as_dict();
    const vz::Plist* hsc = status.find("hsc");
    const vz::Plist* sync = status.find("X-Apple-I-MD-DATA");
    bool is434 = hsc && hsc->as_int() && *hsc->as_int() == 434;
    // Without usable sync data the 434 reply is left as it is, and the status check below deals
    // with it.
    if (is434 && sync && (sync->as_string() || sync->as_data())) {
      vz::log::debug(kLog, "Anisette resync required (hsc 434); syncing then retrying init");
      // Text is passed on unchanged and raw bytes are encoded, so the provider gets a string in
      // both cases.
      std::string resync = sync->as_string() ? *sync->as_string() : util::crypto::base64_encode(*sync->as_data());
      // Declared outside the block because the result is needed after the guard is gone; the
      // starting error is overwritten inside.
      vz::Result<anisette::HeadersOutcome> outcome = message("");
      {
        // The guard lives only as long as the provider call, so it is not held while the init
        // request is sent again.
        auto guard = co_await account.anisette.provider->lock.lock_shared();
        outcome = co_await account.anisette.provider->provider->get_anisette_headers_for(resync);
      }
      if (!outcome) co_return wrap(outcome.error(), "Anisette resync failed");
      auto* fresh = std::get_if<anisette::AnisetteDataPtr>(&*outcome);
      if (!fresh) co_return message("Anisette provider failed to provide data for resync, needs provisioning");
      account.anisette.cache = *fresh;
      vz::PlistDict resynced_cpd = anisette::client_provided_data(**fresh);
      // The retry sends the same A, which keeps the secret exponent valid for the proof.
      auto again = co_await send_login_init(account, *url, resynced_cpd, A);
      if (!again) co_return wrap(again.error(), "Failed to send resynced init request");
      // The new reply takes the place of the old one. There is no loop, so a second 434 gets no
      // further resync and goes to the status check.
      init = std::move(again);
    }
  }

  auto checked = grandslam::check_grandslam_status(std::move(*init));
  if (!checked) co_return wrap(checked.error(), "GrandSlam error during initial login request");
  vz::log::debug(kLog, "Login step 1 completed");
  const vz::PlistDict& reply = *checked;
  auto s = pl::plist_get_data(reply, "s");
  if (!s) co_return wrap(s.error(), "Failed to parse initial login response");
  auto B = pl::plist_get_data(reply, "B");
  if (!B) co_return wrap(B.error(), "Failed to parse initial login response");
  auto iterations = pl::plist_get_signed_integer(reply, "i");
  if (!iterations) co_return wrap(iterations.error(), "Failed to parse initial login response");
  auto c = pl::plist_get_string(reply, "c");
  if (!c) co_return wrap(c.error(), "Failed to parse initial login response");
  auto sp = pl::plist_get_string(reply, "sp");
  if (!sp) co_return wrap(sp.error(), "Failed to parse initial login response");
  vz::log::debug(kLog, "Selected SRP protocol: {}, iterations: {}", *sp, *iterations);
  if (*sp != "s2k" && *sp != "s2k_fo") co_return message(fmt::format("Unsupported SRP protocol selected: {}", *sp));
  // A count of 0 would derive nothing and a huge one would hold the sign-in
  // for hours: both are refused.
  if (*iterations < 1 || *iterations > kMaxSrpIterations) {
    co_return wrap(message(fmt::format("SRP iteration count {} is outside 1 to {}", *iterations, kMaxSrpIterations)),
                   "Failed to parse initial login response");
  }

  std::string digest = util::crypto::sha256(password);
  // s2k feeds the 32 raw digest bytes to PBKDF2, while s2k_fo feeds their hex text of 64
  // characters. Mixing them up gives another key and a failed proof.
  std::string input = *sp == "s2k" ? digest : util::crypto::to_hex(digest);
  // The cast relies on the range check above, which has already refused a negative count that
  // would wrap to a huge one.
  std::string P = util::crypto::pbkdf2_sha256(input, **s, static_cast<uint32_t>(*iterations), 32);
  auto proof = srp::apple_proof(a, account.email, P, **s, **B);
  if (!proof) co_return wrap(proof.error(), "Failed to compute SRP proof");

  vz::PlistDict complete;
  complete.set("M1", vz::Plist::data(proof->M1));
  // The "c" value of the first reply goes back unchanged.
  complete.set("c", *c);
  complete.set("cpd", cpd);
  complete.set("o", "complete");
  complete.set("u", account.email);
  vz::http::Headers close;
  close.add("Connection", "close");
  vz::log::debug(kLog, "Sending proof login request");
  auto done = co_await account.grandslam->plist_request(*url, grandslam::request_envelope(std::move(complete)), close,
                                                        account.retry_429);
  if (!done) co_return wrap(done.error(), "Failed to send proof login request");
  auto ok = grandslam::check_grandslam_status(std::move(*done));
  if (!ok) co_return wrap(ok.error(), "GrandSlam error during proof login request");
  vz::log::debug(kLog, "Login step 2 response received, verifying server proof");
  const vz::PlistDict& second = *ok;
  auto M2 = pl::plist_get_data(second, "M2");
  if (!M2) co_return wrap(M2.error(), "Failed to parse proof login response");
  // Only a side that derived the same K can produce M2, so this check comes before anything in the
  // reply is decrypted or stored. The comparison takes constant time so that its duration does not
  // show where the bytes differ.
  if (!util::crypto::constant_time_equal(**M2, proof->M2)) {
    co_return message("Negotiation failed, server proof mismatch: bad_record_mac: incorrect 'server' proof");
  }
  vz::log::debug(kLog, "Server proof verified");
  auto spd = pl::plist_get_data(second, "spd");
  if (!spd) co_return wrap(spd.error(), "Failed to get SPD from login response");
  auto plain = decrypt_spd(proof->K, **spd);
  if (!plain) co_return wrap(plain.error(), "Failed to decrypt SPD from login response");
  auto parsed = vz::parse_plist(*plain);
  if (!parsed || !parsed->as_dict()) {
    // Two failures meet here: text that does not parse keeps the parser's error, and a plist of
    // another type gets an error of its own.
    co_return wrap(parsed ? plist_parse_error("the SPD is not a dictionary") : parsed.error(),
                   "Failed to parse decrypted SPD plist");
  }
  // Must be stored before next_state runs: on code 409 that function fetches the phone numbers,
  // and the headers of that request are built from account.spd.
  account.spd = std::move(*parsed->as_dict());
  auto status = pl::plist_get_dict(second, "Status");
  if (!status) co_return wrap(status.error(), "Failed to parse proof login response");
  vz::log::debug(kLog, "Login step 2 completed");
  LoginState next = co_await next_state(account, **status);
  co_return next;
}

}  // namespace tandril::auth::apple_account
