// The Velto service's API client: base address, device token, error kinds
// and the calls that other parts of the companion make to the service.
#include "app/service/velto.hpp"

#include <cstdlib>
#include <mutex>

#include "app/settings.hpp"
#include "app/text.hpp"
#include "keychain_secret.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"
#include "vz/utf8.hpp"

namespace velto_zozevadir_lib {

namespace {

// Calls to the service go through service_request, which joins the base address and a path, adds
// the token if one is given and turns a failed send into Unavailable. Callers that need the
// outcome then map the HTTP status with service_status, and read a body only after that. Two reads
// of the token differ: read_device_token tells what the store holds, read_link_token what may be
// sent. The trust anchors and the token store are process-wide and are copied out under one mutex
// at each use, so a change affects later calls only.
constexpr const char* kTokenService = "one.velto.zozevadir.velto-account";
constexpr const char* kTokenAccount = "device-token";

// Guards the two variables below. It is held just long enough to copy or replace them, never
// across a keychain access or a request.
std::mutex g_config_mu;
std::vector<std::string> g_anchors;
DeviceTokenStore g_token_store;

DeviceTokenStore keychain_store() {
  namespace keychain = vz::platform::keychain;
  return DeviceTokenStore{
      [] { return keychain::get_password(kTokenService, kTokenAccount); },
      [](const std::string& token) { return keychain::set_password(kTokenService, kTokenAccount, token); },
      [] { return keychain::delete_password(kTokenService, kTokenAccount); },
  };
}

}  // namespace

DeviceTokenStore device_token_store() {
  std::lock_guard lock(g_config_mu);
  // An empty read function means no store was set, so the keychain is used. Only read is tested: a
  // store that is set must bring write and remove too.
  if (!g_token_store.read) return keychain_store();
  return g_token_store;
}

// ---- errors -------------------------------------------------------------------

vz::Error service_error(ServiceError kind, uint16_t status) {
  vz::Error e(kind, kind == ServiceError::Unlinked      ? "Unlinked"
                    : kind == ServiceError::Unavailable ? "Unavailable"
                                                        : "Refused(" + std::to_string(status) + ")");
  // Stored as uint16_t, the exact type refused_status casts back to; with another type the cast
  // would fail and the status would read as 0.
  if (kind == ServiceError::Refused) e.with_detail(status);
  return e;
}

ServiceError service_error_kind(const vz::Error& e) {
  // An error of some other kind counts as Unavailable.
  return e.kind<ServiceError>().value_or(ServiceError::Unavailable);
}

// Gives 0 for every error that is not Refused, so callers can compare the result with a status
// such as 404 without checking the kind first.
uint16_t refused_status(const vz::Error& e) {
  if (!e.is(ServiceError::Refused)) return 0;
  const auto* status = std::any_cast<uint16_t>(&e.detail());
  return status ? *status : 0;
}

std::string service_error_text(const vz::Error& e) {
  switch (service_error_kind(e)) {
    case ServiceError::Unlinked: return "Unlinked";
    case ServiceError::Unavailable: return "Unavailable";
    case ServiceError::Refused: return "Refused(" + std::to_string(refused_status(e)) + ")";
  }
  return "Unavailable";
}

// Order matters only in that Refused takes what is left: 204 is ok, 401 is Unlinked, 429 and 503
// are Unavailable, 404 becomes Refused(404).
vz::Status service_status(uint16_t status) {
  if (status >= 200 && status <= 299) return vz::ok();
  if (status == 401) return service_error(ServiceError::Unlinked);
  if (status == 429 || (status >= 500 && status <= 599)) return service_error(ServiceError::Unavailable);
  return service_error(ServiceError::Refused, status);
}

// ---- client, base address, token ------------------------------------------------

void set_service_trust_anchors(std::vector<std::string> pem) {
  std::lock_guard lock(g_config_mu);
  g_anchors = std::move(pem);
}

// Makes a new client on each call, or none when creation fails. Anchors set later do not reach
// clients already made.
std::optional<std::shared_ptr<vz::http::Client>> http_client() {
  vz::http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = std::chrono::seconds(60);
  // The authorization header must never reach another address.
  options.max_redirects = 0;
  {
    std::lock_guard lock(g_config_mu);
    options.extra_anchors = g_anchors;
  }
  auto client = vz::http::Client::create(std::move(options));
  if (!client) return std::nullopt;
  return *client;
}

std::string api_base() {
  const char* env = std::getenv("VELTO_ZOZEVADIR_API");
  if (!env || !vz::is_valid_utf8(env)) return std::string(kBuiltinApiBase);
  std::string trimmed = trim(env);
  auto parsed = parse_web_url(trimmed);
  // An override without https or without a host is ignored and the built-in address used, so the
  // token is not sent in the clear. Trailing slashes are then cut because request paths begin with
  // one: a base ending in `/v2//` ends in `/v2`.
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) return std::string(kBuiltinApiBase);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

void set_device_token_store(DeviceTokenStore store) {
  std::lock_guard lock(g_config_mu);
  g_token_store = std::move(store);
}

// Exactly 64 lowercase hex digits; uppercase ones are refused, not converted.
bool is_device_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

vz::Result<std::optional<std::string>> read_device_token() {
  auto stored = device_token_store().read();
  if (!stored) return std::move(stored).error();
  // An entry that does not have the form of a token reads as none, while a store that cannot be
  // read is an error. Callers rely on the difference to tell "no token" from "unknown".
  if (!stored->has_value() || !is_device_token(**stored)) return std::optional<std::string>();
  return std::move(*stored);
}

vz::Result<std::optional<std::string>> read_link_token(const std::filesystem::path& data_dir) {
  // The last installation's token is never sent: while the keychain has not
  // forgotten it, no token is.
  if (finish_reset_forget(data_dir).deviceToken) return std::optional<std::string>();
  // A token without a shown label is withheld even if the keychain still holds it. This lets a
  // forget take effect as soon as the label is cleared, before the token is deleted.
  if (!shown_link_label(Settings::load(data_dir))) return std::optional<std::string>();
  return read_device_token();
}

vz::Status delete_device_token() {
  auto removed = device_token_store().remove();
  // The failure is logged and still returned, so the caller can react to it.
  if (!removed)
    vz::log::warn("velto_zozevadir_lib::state", "could not delete the device token from the keychain: {}",
                  removed.error().chain_text());
  return removed;
}

// ---- requests ---------------------------------------------------------------------

vz::Task<vz::Result<vz::http::Response>> service_request(const vz::http::Client& client, std::string method,
                                                         std::string_view path, std::optional<std::string> body,
                                                         const std::optional<std::string>& token,
                                                         std::optional<std::chrono::milliseconds> timeout,
                                                         bool keep_body) {
  // The client, path and token come in by reference or view, so they must stay alive until the
  // caller's co_await is done.
  vz::http::Request request;
  request.method = std::move(method);
  request.url = api_base() + std::string(path);
  if (body) request.headers.add("content-type", "application/json");
  if (token) request.headers.add("authorization", "Zozevadir " + *token);
  request.body = std::move(body);
  request.timeout = timeout;
  request.max_body = kMaxServiceAnswer;
  request.keep_body = keep_body;
  auto answer = co_await client.send(std::move(request));
  // The cause of a failed send is dropped. An HTTP error status is not a failure here: it comes
  // back as a normal response for the caller to judge.
  if (!answer) co_return service_error(ServiceError::Unavailable);
  co_return std::move(answer).value();
}

// Does not look at the status, so check that first. A body that is not a JSON object counts as
// Unavailable.
vz::Result<vz::Json> parse_service_json(const vz::http::Response& response) {
  auto parsed = vz::parse_json(response.body);
  if (!parsed || !parsed->value.is_object()) return service_error(ServiceError::Unavailable);
  return std::move(parsed->value);
}

namespace {

// An optional text key: absent or null is none; another type is a fault.
bool read_optional_string(const vz::Json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// No whitespace, non-ASCII text kept as it is, and invalid UTF-8 replaced; the default handler
// would throw on such bytes.
std::string compact(const vz::OrderedJson& j) { return j.dump(-1, ' ', false, vz::Json::error_handler_t::replace); }

}  // namespace

vz::Result<DeviceBuild> parse_device_build(const vz::http::Response& response) {
  VZ_TRY(vz::Json o, parse_service_json(response));
  DeviceBuild build;
  auto url = o.find("ipaUrl");
  // ipaUrl is the one required key. The two ids may be absent or null, but a wrong type in either
  // discards the whole answer.
  if (url == o.end() || !url->is_string()) return service_error(ServiceError::Unavailable);
  build.ipaUrl = url->get<std::string>();
  if (!read_optional_string(o, "buildId", build.buildId) || !read_optional_string(o, "bundleId", build.bundleId))
    return service_error(ServiceError::Unavailable);
  return build;
}

// Passes its own limit of 900 seconds, against the 60 that http_client sets as a client's total.
vz::Task<vz::Result<DeviceBuild>> request_velto_app_build(const vz::http::Client& client, const std::string& token) {
  auto answer = co_await service_request(client, "POST", "/api/zozevadir/velto-app/device-build", "{}", token,
                                         std::chrono::seconds(900));
  if (!answer) co_return std::move(answer).error();
  if (auto st = service_status(static_cast<uint16_t>(answer->status)); !st) co_return std::move(st).error();
  co_return parse_device_build(*answer);
}

std::string install_report_body(const InstallReport& report) {
  vz::OrderedJson j = vz::OrderedJson::object();
  j["udid"] = report.udid;
  j["appId"] = report.appId;
  j["bundleId"] = report.bundleId;
  // The key is written even without an expiry, as null, whereas buildId is left out entirely when
  // there is none.
  j["expiresAt"] = report.expiresAt ? vz::OrderedJson(vz::format_rfc3339(*report.expiresAt)) : vz::OrderedJson();
  if (report.buildId) j["buildId"] = *report.buildId;
  return compact(j);
}

vz::Task<vz::Status> report_install(const vz::http::Client& client, const std::string& token,
                                    const InstallReport& report) {
  // The last argument, false, asks for the body not to be kept: only the status is used.
  auto answer = co_await service_request(client, "POST", "/api/zozevadir/installs", install_report_body(report),
                                         token, {}, false);
  if (!answer) co_return std::move(answer).error();
  co_return service_status(static_cast<uint16_t>(answer->status));
}

// Best effort: a failed send and a refusal by the service are both ignored, so the caller learns
// nothing of either.
vz::Task<void> report_request_failed(const vz::http::Client& client, const std::string& token,
                                     const std::string& udid, const std::string& app_id,
                                     const std::string& message) {
  vz::OrderedJson j = vz::OrderedJson::object();
  j["appId"] = app_id;
  j["message"] = message;
  j["udid"] = udid;
  (void)co_await service_request(client, "POST", "/api/zozevadir/install-requests/failed", compact(j), token, {}, false);
}

}  // namespace velto_zozevadir_lib
