/*
 * Builds, sends and unpacks the property-list requests of the GrandSlam service. get, post and
 * patch start from the same standard headers; plist_request adds the body, sends it, repeats it on
 * status 429 if the caller allows, and returns the "Response" dictionary. Everything it sends goes
 * through GrandSlam::send, which can redirect a request through a forwarding prefix. The service's
 * own status code is not looked at on the way: callers pass the dictionary to
 * check_grandslam_status for that.
 */
#include "tandril/auth/grandslam.hpp"

#include <cctype>
#include <charconv>

#include "tandril/error.hpp"
#include "tandril/util/plist.hpp"
#include "vz/log.hpp"

namespace tandril::auth::grandslam {
namespace {
constexpr std::string_view kLog = "tandril::auth::grandslam";
constexpr std::chrono::seconds kMaxPause{30};
}  // namespace

vz::Result<vz::http::Headers> standard_headers(std::string_view client_info, std::string_view user_agent, bool json) {
  std::string type = json ? "application/json" : "text/x-xml-plist";
  // Only these two values come from the caller, so they are checked before any header is added;
  // the rest are constants.
  VZ_TRY_STATUS(vz::http::check_header("X-Mme-Client-Info", client_info));
  VZ_TRY_STATUS(vz::http::check_header("User-Agent", user_agent));
  vz::http::Headers h;
  h.add("Content-Type", type);
  h.add("Accept", type);
  h.add("X-Mme-Client-Info", std::string(client_info));
  h.add("User-Agent", std::string(user_agent));
  h.add("X-Xcode-Version", std::string(kXcodeVersion));
  h.add("X-Apple-App-Info", std::string(kAppInfo));
  h.add("Connection", "close");
  return h;
}

vz::Result<vz::http::Headers> GrandSlam::standard_headers(bool json) const {
  return grandslam::standard_headers(client_info, user_agent, json);
}

namespace {
vz::Result<vz::http::Request> build(const GrandSlam& gs, std::string method, std::string url) {
  VZ_TRY(auto headers, gs.standard_headers(false));
  vz::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}
}  // namespace

vz::Result<vz::http::Request> GrandSlam::get(std::string url) const { return build(*this, "GET", std::move(url)); }
vz::Result<vz::http::Request> GrandSlam::post(std::string url) const { return build(*this, "POST", std::move(url)); }
vz::Result<vz::http::Request> GrandSlam::patch(std::string url) const { return build(*this, "PATCH", std::move(url)); }

// A Retry-After made up of digits alone wins over the computed pause. Otherwise the pause doubles
// with each attempt, counted from 0: 1, 2, 4, 8 and 16 seconds, then 30.
std::chrono::milliseconds retry_pause(const std::optional<std::string>& retry_after, unsigned attempt) {
  if (retry_after) {
    unsigned long long secs = 0;
    const char* b = retry_after->data();
    const char* e = b + retry_after->size();
    auto [p, ec] = std::from_chars(b, e, secs);
    // The number must fill the whole text. A date, a sign or a value too large for the type falls
    // through to the doubling pause.
    if (ec == std::errc() && p == e) {
      // Limits the seconds before multiplying, so a huge value cannot overflow: "120" gives 30000
      // ms.
      return std::chrono::milliseconds(std::min<unsigned long long>(secs, kMaxPause.count()) * 1000);
    }
  }
  // Also keeps the shift below within the width of the type, however high attempt climbs.
  if (attempt >= 5) return kMaxPause;
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1u << attempt), kMaxPause);
}

vz::PlistDict request_envelope(vz::PlistDict request) {
  vz::PlistDict header;
  header.set("Version", "1.0.1");
  vz::PlistDict env;
  env.set("Header", std::move(header));
  env.set("Request", std::move(request));
  return env;
}

vz::Result<vz::PlistDict> parse_plist_dict(const vz::http::Response& response) {
  // Binary property lists begin with "bplist00", and their bytes must reach the parser unchanged;
  // other bodies go through text().
  std::string text = response.body.starts_with("bplist00") ? response.body : response.text();
  auto parsed = vz::parse_plist(text);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_dict()) return plist_parse_error("the property list is not a dictionary");
  return std::move(*parsed->as_dict());
}

vz::Task<vz::Result<vz::PlistDict>> GrandSlam::plist_request(std::string url, const vz::PlistDict& body,
                                                            std::optional<vz::http::Headers> extra_headers,
                                                            std::optional<uint32_t> retries) const {
  auto request = post(url);
  if (!request) co_return std::move(request).error();
  if (extra_headers) request->headers.merge(*extra_headers);
  auto text = vz::plist_to_xml(vz::Plist(body));
  if (!text) co_return wrap(text.error(), "Failed to write grandslam request plist");
  request->body = std::move(text).value();

  vz::http::Response reply;
  for (unsigned attempt = 0;; ++attempt) {
    // Sends a copy, because the same request is needed again after a 429.
    auto sent = co_await send(*request);
    if (!sent) co_return wrap(sent.error(), "Failed to send grandslam request");
    reply = std::move(sent).value();
    // Without retries a 429 leaves the loop and is reported below like other error statuses. With
    // retries at 2 the request goes out up to three times; at 0 the first 429 ends the call.
    if (!retries || reply.status != 429) break;
    if (*retries == 0) co_return message("Received 429 Too Many Requests, no retries left");
    vz::log::warn(kLog, "Received 429 Too Many Requests, retrying request ({} retries left)", *retries);
    --*retries;
    co_await vz::sleep_for(retry_pause(reply.headers.get("Retry-After"), attempt));
  }
  if (reply.is_error_status()) {
    co_return wrap(vz::http::status_error(reply.status, url), "Received error response from grandslam");
  }
  auto dict = parse_plist_dict(reply);
  if (!dict) {
    // The reply is attached as received; masking happens when the attachment is displayed.
    co_return attach(wrap(dict.error(), "Failed to parse grandslam response plist"), ReplyTextAttachment{reply.text()});
  }
  const vz::Plist* resp = dict->find("Response");
  if (!resp || !resp->as_dict()) {
    co_return attach(message("grandslam response missing 'Response'"), SensitivePlistAttachment{*dict});
  }
  co_return *resp->as_dict();
}

vz::Task<vz::Result<vz::http::Response>> GrandSlam::send(vz::http::Request request) const {
  if (forwarding_prefix) {
    std::string url = middleware::forwarded_url(*forwarding_prefix, request.url);
    // forwarded_url encodes the "://" of the target as "%3A%2F%2F", so a plain "://" can only come
    // from the prefix. A prefix without one yields no usable URL.
    if (url.find("://") == std::string::npos) {
      co_return vz::Error(vz::http::HttpError::InvalidUrl, "invalid URL: the forwarded address is not a URL");
    }
    request.url = std::move(url);
  }
  auto reply = co_await http->send(std::move(request));
  co_return reply;
}

vz::Result<std::string> GrandSlam::url_bag_get(std::string_view key) const {
  auto v = util::plist::plist_get_string(url_bag, key);
  if (!v) return wrap(v.error(), "Unable to find key in URL bag");
  return std::move(v).value();
}

vz::Result<vz::PlistDict> check_grandslam_status(vz::PlistDict response) {
  const vz::PlistDict* status = &response;
  // The code may sit in a "Status" dictionary or directly in the response. status points into
  // response, so response must stay in place until both entries are read.
  if (const vz::Plist* s = response.find("Status"); s && s->as_dict()) status = s->as_dict();
  auto ec = util::plist::plist_get_signed_integer(*status, "ec");
  // An "ec" that is missing or not readable as a signed integer counts as success, just like 0.
  if (!ec || *ec == 0) return response;
  auto em = util::plist::plist_get_str(*status, "em");
  return auth_error(*ec, em ? **em : std::string("Unknown error"));
}

}  // namespace tandril::auth::grandslam

namespace tandril::auth::middleware {
// Percent-encodes everything but letters, digits and "-._~", so the target becomes one piece of
// text behind the prefix: "a/b" turns into "a%2Fb".
std::string forwarded_url(std::string_view prefix, std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out(prefix);
  // Unsigned bytes keep the hex index between 0 and 15 and meet the requirement of std::isalnum; a
  // negative char would break both.
  for (unsigned char c : url) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}
}  // namespace tandril::auth::middleware
