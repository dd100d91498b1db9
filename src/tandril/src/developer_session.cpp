// The developer-services request: envelope, headers, reply checks.
#include "tandril/dev/developer_session.hpp"

#include <algorithm>
#include <cctype>

#include "tandril/error.hpp"
#include "vz/log.hpp"
#include "vz/uuid.hpp"

namespace tandril::dev::developer_session {
namespace {
constexpr std::string_view kLog = "tandril::dev::developer_session";

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Apple's result code: a signed 64-bit integer, or nothing.
std::optional<int64_t> result_code(const vz::PlistDict& reply) {
  const vz::Plist* v = reply.find("resultCode");
  if (!v) return std::nullopt;
  const auto* i = std::get_if<vz::PlistInt>(&v->v);
  if (!i || i->is_unsigned) return std::nullopt;
  return i->value;
}

const std::string* text_entry(const vz::PlistDict& reply, std::string_view key) {
  const vz::Plist* v = reply.find(key);
  return v ? v->as_string() : nullptr;
}
}  // namespace

std::string_view platform_segment(std::optional<DeveloperDeviceType> type) {
  switch (type.value_or(DeveloperDeviceType::Ios)) {
    case DeveloperDeviceType::Any: return "";
    case DeveloperDeviceType::Ios: return "ios/";
    case DeveloperDeviceType::Tvos: return "tvos/";
    case DeveloperDeviceType::Watchos: return "watchos/";
  }
  return "ios/";
}

std::string developer_services_url(std::string_view services_base, std::string_view action,
                                   std::optional<DeveloperDeviceType> type) {
  std::string_view segment = action == "listTeams" ? std::string_view() : platform_segment(type);
  std::string url(services_base);
  url += "/services/";
  url += kProtocolVersion;
  url += "/";
  url += segment;
  url += action;
  url += ".action?clientId=";
  url += kClientId;
  return url;
}

vz::PlistDict request_envelope(const std::optional<vz::PlistDict>& body) {
  vz::PlistDict env;
  env.set("clientId", std::string(kClientId));
  env.set("protocolVersion", std::string(kProtocolVersion));
  env.set("requestId", upper(vz::uuid_v4()));
  env.set("userLocale", vz::PlistArray{vz::Plist("en_US")});
  if (body) {
    for (const auto& [k, v] : body->items) env.set(k, v);
  }
  return env;
}

vz::Task<vz::Result<anisette::AnisetteDataPtr>> DeveloperSession::anisette_data() const {
  auto guard = co_await anisette->refresh.lock();
  auto data = co_await anisette::get_anisette_data(anisette->part, grandslam);
  co_return data;
}

vz::Task<vz::Result<vz::http::Headers>> DeveloperSession::request_headers() const {
  auto data = co_await anisette_data();
  if (!data) co_return std::move(data).error();
  auto headers = anisette::anisette_header_map(**data);
  if (!headers) co_return std::move(headers).error();
  if (auto bad = vz::http::check_header("X-Apple-GS-Token", token.token); !bad) co_return std::move(bad).error();
  if (auto bad = vz::http::check_header("X-Apple-I-Identity-Id", adsid); !bad) co_return std::move(bad).error();
  headers->set("X-Apple-GS-Token", token.token);
  headers->set("X-Apple-I-Identity-Id", adsid);
  co_return std::move(headers).value();
}

vz::Task<vz::Result<DeveloperSession::Reply>> DeveloperSession::send_request(std::string url,
                                                                            std::optional<vz::PlistDict> body) const {
  vz::PlistDict envelope = request_envelope(body);
  auto request = grandslam->post(url);
  if (!request) co_return std::move(request).error();
  request->body = vz::plist_to_xml(vz::Plist(std::move(envelope)));
  auto headers = co_await request_headers();
  if (!headers) co_return wrap(headers.error(), "Failed to get anisette headers");
  request->headers.merge(*headers);

  auto reply = co_await grandslam->send(std::move(*request));
  if (!reply) co_return std::move(reply).error();
  if (reply->is_error_status()) {
    co_return wrap(vz::http::status_error(reply->status, url), "Developer request failed");
  }
  auto dict = auth::grandslam::parse_plist_dict(*reply);
  if (!dict) co_return wrap(dict.error(), "Failed to parse developer request plist");

  Reply out;
  out.dict = std::move(dict).value();
  auto code = result_code(out.dict);
  if (!code) {
    vz::log::warn(kLog, "No resultCode in developer request response");
  } else if (*code != 0) {
    const std::string* result_string = text_entry(out.dict, "resultString");
    const std::string* user_string = text_entry(out.dict, "userString");
    std::string fallback = result_string ? *result_string : std::string("No error message given.");
    std::string message = user_string ? *user_string : fallback;
    vz::log::error(kLog, "Developer request returned error code {}: {} ({})", *code, message, fallback);
    out.server_error = developer_error(*code, std::move(message));
  }
  co_return out;
}

vz::Task<vz::Result<vz::PlistDict>> send_developer_request(const DeveloperSession& session, std::string url,
                                                           std::optional<vz::PlistDict> body) {
  auto reply = co_await session.send_request(std::move(url), std::move(body));
  if (!reply) co_return std::move(reply).error();
  if (reply->server_error) co_return std::move(*reply->server_error);
  co_return std::move(reply->dict);
}

vz::Error extraction_failed(const vz::Error& cause) { return wrap(cause, "Failed to extract developer request result"); }

}  // namespace tandril::dev::developer_session
