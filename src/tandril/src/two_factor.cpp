/*
 * Handles the second factor of an Apple sign-in, by trusted device or by text message. Device
 * calls use endpoints from the URL bag and verification reads a plist reply, while SMS calls send
 * JSON to paths below two_factor_base. Both need headers built from account.spd, so a password
 * sign-in has to fill that first. An accepted code does not finish the sign-in: the state returned
 * asks for a new login. Refusals the user can act on become a next state, with the service's text
 * kept in account.two_factor_note.
 */
#include <fmt/format.h>

#include "tandril/auth/apple_account.hpp"
#include "tandril/error.hpp"
#include "tandril/util/crypto.hpp"
#include "tandril/util/plist.hpp"
#include "vz/log.hpp"

namespace tandril::auth::apple_account {
namespace {
constexpr std::string_view kLog = "tandril::auth::apple_account";

vz::Task<vz::Result<anisette::AnisetteDataPtr>> anisette_for_2fa(AppleAccount& account) {
  auto data = co_await anisette::get_anisette_data(account.anisette, account.grandslam);
  if (!data) co_return wrap(data.error(), "Failed to get anisette data for 2FA");
  co_return data;
}

// A JSON request to the two-factor service with both header sets.
vz::Result<vz::http::Request> json_request(const AppleAccount& account, const anisette::AnisetteData& data,
                                           std::string method, std::string path, std::optional<vz::Json> body) {
  // Either header set can fail, and the error is then returned before a request exists.
  VZ_TRY(auto headers, account.grandslam->standard_headers(true));
  VZ_TRY(auto extra, build_2fa_headers(account, data));
  headers.merge(extra);
  vz::http::Request r;
  r.method = std::move(method);
  // Base and path are joined as they are, so callers pass a path with its leading slash, such as
  // "/auth".
  r.url = account.two_factor_base + path;
  r.headers = std::move(headers);
  if (body) r.body = body->dump();  // compact, keys in ascending order
  return r;
}

// Shared by the request for a code and its verification, so both name the phone in the same way.
// ID 2 gives {"mode":"sms","phoneNumber":{"id":2}}.
vz::Json phone_body(uint32_t phone_id) {
  vz::Json body = vz::Json::object();
  body["mode"] = "sms";
  body["phoneNumber"] = vz::Json{{"id", phone_id}};
  return body;
}

// A running text challenge that can take a code for this number.
bool usable_challenge(std::string_view text, uint32_t phone_id) {
  // Each condition must hold, and a missing or wrongly typed member counts as a no. An unfamiliar
  // reply therefore ends as an error and not as a prompt for a code that may not exist.
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return false;
  const vz::Json& v = parsed->value;
  // A missing or non-string member gives nullopt, which is unequal to any string, so the
  // comparisons below need no separate test for presence.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (str("mode") != "sms" || str("type") != "verification" || str("authenticationType") != "hsa2") return false;
  auto all = v.find("trustedPhoneNumbers");
  auto one = v.find("trustedPhoneNumber");
  auto code = v.find("securityCode");
  if (all == v.end() || one == v.end() || code == v.end()) return false;
  auto numbers = parse_trusted_numbers(*all);
  auto number = parse_trusted_number(*one);
  // The challenge must be for the phone that was asked for; one running for another number would
  // not accept this phone's code.
  if (!numbers || !number || number->id != phone_id) return false;
  bool listed = false;
  for (const auto& n : *numbers) listed |= n.id == phone_id;
  if (!listed || !code->is_object()) return false;
  auto len = code->find("length");
  // The length must be an unsigned integer equal to 6; the text "6" or the float 6.0 is refused.
  if (len == code->end() || !len->is_number_unsigned() || len->get<uint64_t>() != 6) return false;
  for (const char* flag : {"tooManyCodesSent", "tooManyCodesValidated", "securityCodeLocked", "securityCodeCooldown"}) {
    auto f = code->find(flag);
    // Each flag has to be present and false. An absent flag is not read as false.
    if (f == code->end() || !f->is_boolean() || f->get<bool>()) return false;
  }
  return true;
}

// A GET to a trusted-device endpoint of the URL bag with the two-factor headers.
vz::Task<vz::Result<vz::http::Request>> device_request(AppleAccount& account, std::string_view bag_key) {
  // Anisette data comes first because the two-factor headers are made from it. Any failing step
  // returns its error and nothing is sent.
  auto data = co_await anisette_for_2fa(account);
  if (!data) co_return std::move(data).error();
  auto url = account.grandslam->url_bag_get(bag_key);
  if (!url) co_return std::move(url).error();
  auto req = account.grandslam->get(*url);
  if (!req) co_return std::move(req).error();
  auto extra = build_2fa_headers(account, **data);
  if (!extra) co_return std::move(extra).error();
  req->headers.merge(*extra);
  co_return req;
}

// Logs the text and keeps it for the caller, replacing an earlier note. The parts "A" and "B"
// become "A - B".
void note(AppleAccount& account, const std::string& first, const std::string& second) {
  std::string text = first + " - " + second;
  vz::log::warn(kLog, "{}", text);
  account.two_factor_note = text;
}

}  // namespace

// Returns nothing for text that is not a JSON object or has no filled serviceErrors array, which
// lets callers fall back to the HTTP status. Only the first error is read.
std::optional<TwoFactorServiceError> parse_service_errors(std::string_view text) {
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  auto errors = parsed->value.find("serviceErrors");
  if (errors == parsed->value.end() || !errors->is_array() || errors->empty()) return std::nullopt;
  const vz::Json& first = (*errors)[0];
  // Only string members are taken. A code sent as a JSON number becomes "unknown" and so matches
  // none of the codes the callers compare with.
  auto text_of = [&](const char* key, const char* fallback) {
    if (first.is_object()) {
      auto it = first.find(key);
      if (it != first.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
  };
  return TwoFactorServiceError{text_of("code", "unknown"), text_of("title", "No title provided"),
                               text_of("message", "No message provided")};
}

vz::Result<vz::http::Headers> build_2fa_headers(const AppleAccount& account, const anisette::AnisetteData& data) {
  VZ_TRY(auto headers, anisette::anisette_header_map(data));
  // The SPD comes from a completed password exchange, and both parts of the identity token are
  // read from it.
  if (!account.spd) return message("SPD data not available, cannot build 2FA headers");
  auto adsid = util::plist::plist_get_str(*account.spd, "adsid");
  if (!adsid) return wrap(adsid.error(), "Failed to build 2FA headers");
  auto token = util::plist::plist_get_str(*account.spd, "GsIdmsToken");
  if (!token) return wrap(token.error(), "Failed to build 2FA headers");
  // The token is the base64 of both values joined by a colon: "a" and "b" give "a:b", encoded as
  // "YTpi".
  headers.set("X-Apple-Identity-Token", util::crypto::base64_encode(**adsid + ":" + **token));
  // Checked first, so a value that cannot stand in a header comes back as an error.
  VZ_TRY_STATUS(vz::http::check_header("X-Apple-I-MD-RINFO", data.routing_info));
  headers.set("X-Apple-I-MD-RINFO", data.routing_info);
  return headers;
}

vz::Task<vz::Result<std::vector<TrustedNumber>>> fetch_trusted_phone_numbers(AppleAccount& account) {
  auto data = co_await anisette_for_2fa(account);
  if (!data) co_return std::move(data).error();
  auto req = json_request(account, **data, "GET", "/auth", std::nullopt);
  if (!req) co_return std::move(req).error();
  auto reply = co_await account.grandslam->send(std::move(*req));
  if (!reply) co_return std::move(reply).error();
  std::string text = reply->text();
  auto parsed = vz::parse_json(text);
  const vz::Json* member = nullptr;
  // Success depends on the list being present, not on the HTTP status, so an error status that
  // still carries the numbers is accepted.
  if (parsed && parsed->value.is_object()) {
    auto it = parsed->value.find("trustedPhoneNumbers");
    if (it != parsed->value.end()) member = &*it;
  }
  if (!member) {
    co_return message(fmt::format("Failed to retrieve trusted phone numbers (status {}): {}", reply->status, mask_reply(text)));
  }
  auto numbers = parse_trusted_numbers(*member);
  if (!numbers) co_return wrap(numbers.error(), "Failed to parse trusted phone numbers");
  vz::log::debug(kLog, "Retrieved {} trusted phone numbers (status {}): {}", numbers->size(), reply->status,
                 vz::log::lazy([&] { return debug_form(*numbers); }));
  co_return numbers;
}

vz::Task<void> get_trusted_phone_numbers(AppleAccount& account) {
  // The list is fetched once per account, and an empty list counts as fetched too. After a failure
  // the member stays unset, so the next call tries again.
  if (account.trusted_numbers) co_return;
  auto numbers = co_await fetch_trusted_phone_numbers(account);
  if (!numbers) {
    vz::log::error(kLog, "Failed to retrieve trusted phone numbers:\n{}", report_text(numbers.error()));
    co_return;
  }
  account.trusted_numbers = std::move(numbers).value();
}

vz::Result<LoginState> select_trusted_number(const AppleAccount& account, uint32_t phone_id) {
  // Works from the stored list without a request. A list not yet loaded is treated as empty and
  // ends in the error below, so get_trusted_phone_numbers has to succeed first.
  std::vector<TrustedNumber> numbers = account.trusted_numbers.value_or(std::vector<TrustedNumber>{});
  for (const auto& n : numbers) {
    if (n.id == phone_id) {
      vz::log::debug(kLog, "Selected trusted number: {}", n.number_with_dial_code);
      return LoginState::needs_sms_2fa(phone_id);
    }
  }
  return message("Selected trusted number ID not found in trusted numbers");
}

vz::Task<vz::Status> request_trusted_device_2fa(AppleAccount& account) {
  vz::log::debug(kLog, "Trusted device 2FA required");
  auto req = co_await device_request(account, "trustedDeviceSecondaryAuth");
  if (!req) co_return std::move(req).error();
  auto reply = co_await account.grandslam->send(std::move(*req));
  if (!reply) co_return wrap(reply.error(), "Failed to request trusted device 2fa");
  // Only the HTTP status is judged and the body is not read. The caller gets plain success and
  // moves on to verify_trusted_device_2fa with the user's code.
  if (reply->is_error_status()) {
    co_return wrap(vz::http::status_error(reply->status, reply->url), "Trusted device 2FA request failed");
  }
  vz::log::info(kLog, "Trusted device 2FA request sent");
  co_return vz::ok();
}

vz::Task<vz::Result<LoginState>> verify_trusted_device_2fa(AppleAccount& account, std::string code) {
  auto req = co_await device_request(account, "validateCode");
  if (!req) co_return std::move(req).error();
  // An invalid code fails as a request that cannot be sent.
  req->headers.set("security-code", code);
  auto reply = co_await account.grandslam->send(std::move(*req));
  if (!reply) co_return wrap(reply.error(), "Failed to submit trusted device 2fa code");
  // Refusals come in two layers: an HTTP error status ends here, while a rejected code can arrive
  // in a normal reply and is found by the GrandSlam status check below.
  if (reply->is_error_status()) {
    co_return wrap(vz::http::status_error(reply->status, reply->url), "Trusted device 2FA code submission failed");
  }
  auto dict = grandslam::parse_plist_dict(*reply);
  if (!dict) {
    // The reply text travels with the error, so the unreadable answer can still be looked at.
    co_return attach(wrap(dict.error(), "Failed to parse trusted device response plist"), ReplyTextAttachment{reply->text()});
  }
  auto checked = grandslam::check_grandslam_status(std::move(*dict));
  if (checked) {
    vz::log::debug(kLog, "Trusted device 2FA completed, need to login again");
    co_return LoginState::needs_login();
  }
  vz::Error rejected = wrap(checked.error(), "Trusted device 2FA rejected");
  // This one code leads back to code entry with the service's text as a note. Any other rejection
  // is returned as an error.
  if (auto coded = find_coded(rejected, SideloadError::AuthWithMessage); coded && coded->first == -21669) {
    note(account, std::to_string(coded->first), coded->second);
    co_return LoginState::needs_device_2fa_verification();
  }
  co_return rejected;
}

vz::Task<vz::Result<LoginState>> request_sms_2fa(AppleAccount& account, uint32_t phone_id) {
  auto data = co_await anisette_for_2fa(account);
  if (!data) co_return std::move(data).error();
  auto req = json_request(account, **data, "PUT", "/auth/verify/phone", phone_body(phone_id));
  if (!req) co_return std::move(req).error();
  auto reply = co_await account.grandslam->send(std::move(*req));
  if (!reply) co_return wrap(reply.error(), "Failed to request SMS 2FA");
  if (reply->is_success()) {
    vz::log::info(kLog, "SMS 2FA request sent");
    co_return LoginState::needs_sms_2fa_verification(phone_id);
  }
  std::string text = reply->text();
  // The service's own error codes are tried before the HTTP status, as they decide more precisely
  // what can follow.
  if (auto e = parse_service_errors(text)) {
    if (e->code == "-28248") {
      note(account, e->title, e->message);
      // Ends the SMS route without an error: the note holds the service's text and the caller is
      // left to choose another way.
      co_return LoginState::needs_unknown_2fa();
    }
    // The request was refused, yet code entry still follows for the same phone, with the reason
    // kept in the note.
    if (e->code == "-22979" || e->code == "-22981") {
      note(account, e->title, e->message);
      co_return LoginState::needs_sms_2fa_verification(phone_id);
    }
    co_return message(fmt::format("SMS 2FA request failed (code {}): {} - {}", e->code, e->title, e->message));
  }
  // Reached only when the reply has no service errors. A 412 alone is not enough: the body must
  // also describe a challenge that takes a code for this phone.
  if (reply->status == 412 && usable_challenge(text, phone_id)) {
    vz::log::info(kLog, "SMS 2FA challenge already active, proceeding to verification");
    co_return LoginState::needs_sms_2fa_verification(phone_id);
  }
  co_return message(fmt::format("SMS 2FA request failed with http status {}: {}", reply->status, mask_reply(text)));
}

vz::Task<vz::Result<LoginState>> verify_sms_2fa(AppleAccount& account, uint32_t phone_id, std::string code) {
  auto data = co_await anisette_for_2fa(account);
  if (!data) co_return std::move(data).error();
  vz::Json body = phone_body(phone_id);
  // Adds the code to the same phone object that requested it, giving a "securityCode" member of
  // the form {"code": "123456"}.
  body["securityCode"] = vz::Json{{"code", code}};
  auto req = json_request(account, **data, "POST", "/auth/verify/phone/securitycode", std::move(body));
  if (!req) co_return std::move(req).error();
  auto reply = co_await account.grandslam->send(std::move(*req));
  if (!reply) co_return wrap(reply.error(), "Failed to submit SMS 2FA code");
  // A 2xx status means Apple took the code, whatever the body holds.
  if (reply->is_success()) {
    vz::log::debug(kLog, "SMS 2FA completed, need to login again");
    co_return LoginState::needs_login();
  }
  std::string text = reply->text();
  if (auto e = parse_service_errors(text)) {
    // Allows another try for the same phone, as the device route does for this code. Other codes
    // end the attempt with an error.
    if (e->code == "-21669") {
      note(account, e->title, e->message);
      co_return LoginState::needs_sms_2fa_verification(phone_id);
    }
    co_return message(fmt::format("SMS 2FA code submission failed (code {}): {} - {}", e->code, e->title, e->message));
  }
  co_return message(fmt::format("SMS 2FA code submission failed with http status {}: {}", reply->status, mask_reply(text)));
}

}  // namespace tandril::auth::apple_account
