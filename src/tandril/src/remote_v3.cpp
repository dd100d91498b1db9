#include "tandril/anisette/remote_v3.hpp"

#include <algorithm>

#include "tandril/auth/grandslam.hpp"
#include "tandril/error.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"
#include "vz/utf8.hpp"

namespace tandril::anisette::remote_v3 {
namespace {
constexpr std::string_view kLog = "tandril::anisette::remote_v3";
enum class AnisetteReplyError { Invalid };

// The listed keys of a parsed reply must be strings.
vz::Status require_strings(const vz::Json& obj, std::initializer_list<const char*> required) {
  for (const char* key : required) {
    auto it = obj.find(key);
    if (it == obj.end()) return vz::Error(AnisetteReplyError::Invalid, std::string("missing field `") + key + "`");
    if (!it->is_string())
      return vz::Error(AnisetteReplyError::Invalid, std::string("invalid type for `") + key + "`, expected a string");
  }
  return vz::ok();
}

// A JSON object reply whose listed keys must be strings; no key may repeat.
vz::Result<vz::Json> parse_object(std::string_view text, std::initializer_list<const char*> required) {
  auto parsed = vz::parse_json(text);
  if (!parsed) {
    // The parser quotes the last token it read, which may be a piece of the
    // anisette values: keep only its description of the fault.
    std::string what = parsed.error().message();
    what.resize(std::min(what.size(), what.find("; last read")));
    return vz::Error(vz::JsonError::Syntax, std::move(what));
  }
  if (!parsed->value.is_object()) return vz::Error(AnisetteReplyError::Invalid, "invalid type: expected an object");
  if (!parsed->duplicate_keys.empty())
    return vz::Error(AnisetteReplyError::Invalid, "duplicate field `" + *parsed->duplicate_keys.begin() + "`");
  VZ_TRY_STATUS(require_strings(parsed->value, required));
  return std::move(parsed->value);
}
}  // namespace

std::string device_id_text(std::string_view identifier) {
  std::string hex = util::crypto::to_hex(identifier);
  if (hex.size() != 32) return hex;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string local_user_digest(std::string_view identifier) {
  return util::crypto::to_hex(util::crypto::sha256(identifier));
}

vz::Result<vz::http::Headers> local_anisette_headers(const AnisetteState& s) {
  vz::http::Headers h;
  std::string lu = local_user_digest(s.keychain_identifier);
  std::string id = device_id_text(s.keychain_identifier);
  VZ_TRY_STATUS(vz::http::check_header("X-Apple-I-MD-LU", lu));
  VZ_TRY_STATUS(vz::http::check_header("X-Mme-Device-Id", id));
  h.add("X-Apple-I-MD-LU", std::move(lu));
  h.add("X-Mme-Device-Id", std::move(id));
  return h;
}

RemoteV3AnisetteProvider::RemoteV3AnisetteProvider(std::string server_url,
                                                   std::unique_ptr<util::storage::Storage> storage,
                                                   std::shared_ptr<vz::http::Client> http,
                                                   vz::ws::ClientOptions socket_options)
    : server_url_(std::move(server_url)),
      storage_(std::move(storage)),
      http_(std::move(http)),
      socket_options_(std::move(socket_options)) {}

vz::Result<std::unique_ptr<RemoteV3AnisetteProvider>> RemoteV3AnisetteProvider::make_default() {
  vz::http::ClientOptions options;
  options.max_body_bytes = auth::grandslam::kMaxReplyBytes;
  auto http = vz::http::Client::create(std::move(options));
  if (!http) return std::move(http).error();
  auto storage = std::make_unique<util::keyring_storage::KeyringStorage>(util::keyring_storage::KeyringStorage::make_default());
  return std::make_unique<RemoteV3AnisetteProvider>(std::string(kDefaultServerUrl), std::move(storage), *http);
}

void RemoteV3AnisetteProvider::set_state(std::optional<AnisetteState> s) {
  std::lock_guard lk(state_mu_);
  state_ = std::move(s);
}

std::optional<AnisetteState> RemoteV3AnisetteProvider::state() const {
  std::lock_guard lk(state_mu_);
  return state_;
}

vz::Task<vz::Result<AnisetteClientInfo>> RemoteV3AnisetteProvider::get_client_info() {
  if (auto unsafe = check_anisette_url(server_url_); !unsafe) {
    co_return wrap(unsafe.error(), "Failed to request /v3/client_info from anisette server");
  }
  vz::http::Request req;
  req.url = server_url_ + "/v3/client_info";
  auto reply = co_await http_->send(req);
  if (!reply) co_return wrap(reply.error(), "Failed to request /v3/client_info from anisette server");
  if (reply->is_error_status()) {
    co_return wrap(vz::http::status_error(reply->status, reply->url), "anisette server returned an error for /v3/client_info");
  }
  auto obj = parse_object(reply->text(), {"client_info", "user_agent"});
  if (!obj) co_return wrap(obj.error(), "Failed to parse /v3/client_info response");
  co_return AnisetteClientInfo{(*obj)["client_info"].get<std::string>(), (*obj)["user_agent"].get<std::string>()};
}

vz::Task<vz::Result<HeadersOutcome>> RemoteV3AnisetteProvider::get_anisette_headers() {
  auto outcome = co_await fetch_headers(std::nullopt);
  co_return outcome;
}

vz::Task<vz::Result<HeadersOutcome>> RemoteV3AnisetteProvider::get_anisette_headers_for(std::string resync) {
  std::optional<std::string> sim(std::move(resync));
  auto outcome = co_await fetch_headers(std::move(sim));
  co_return outcome;
}

vz::Task<vz::Result<HeadersOutcome>> RemoteV3AnisetteProvider::fetch_headers(std::optional<std::string> resync) {
  std::optional<AnisetteState> s = state();
  if (!s || !s->is_provisioned()) co_return HeadersOutcome(NeedsProvisioning{false});
  auto info = co_await get_client_info();
  if (!info) co_return std::move(info).error();

  vz::Json body = vz::Json::object();
  body["identifier"] = util::crypto::base64_encode(s->keychain_identifier);
  body["adi_pb"] = util::crypto::base64_encode(*s->adi_pb);
  if (resync) {
    // The value is Apple's text, put into JSON as it is; bytes that are not
    // UTF-8 cannot be, and are refused rather than sent altered.
    if (!vz::is_valid_utf8(*resync))
      co_return vz::Error(vz::JsonError::InvalidUtf8, "the anisette resync value is not valid UTF-8");
    body["sim"] = *resync;
    body["device_id"] = device_id_text(s->keychain_identifier);
    body["md_lu"] = local_user_digest(s->keychain_identifier);
  }
  vz::http::Request req;
  req.method = "POST";
  req.url = server_url_ + "/v3/get_headers";
  req.headers.add("Content-Type", "application/json");
  req.body = body.dump();
  auto reply = co_await http_->send(req);
  if (!reply) co_return std::move(reply).error();
  if (reply->is_error_status()) co_return vz::http::status_error(reply->status, reply->url);

  auto obj = parse_object(reply->text(), {"result"});
  if (!obj) co_return std::move(obj).error();
  std::string result = (*obj)["result"].get<std::string>();
  if (result == "GetHeadersError") {
    if (auto bad = require_strings(*obj, {"message"}); !bad) co_return std::move(bad).error();
    std::string msg = (*obj)["message"].get<std::string>();
    if (msg.find("-45061") != std::string::npos) {
      vz::log::warn(kLog, "Server says anisette not provisioned");
      co_return HeadersOutcome(NeedsProvisioning{true});
    }
    co_return attach(message("Failed to get anisette headers"), ReplyTextAttachment{msg});
  }
  if (result != "Headers") {
    co_return vz::Error(AnisetteReplyError::Invalid, "unknown variant `" + result + "`, expected `GetHeadersError` or `Headers`");
  }
  if (auto bad = require_strings(*obj, {"X-Apple-I-MD-M", "X-Apple-I-MD", "X-Apple-I-MD-RINFO"}); !bad)
    co_return std::move(bad).error();
  const vz::Json& headers = *obj;
  auto data = std::make_shared<AnisetteData>();
  data->machine_id = headers["X-Apple-I-MD-M"].get<std::string>();
  data->one_time_password = headers["X-Apple-I-MD"].get<std::string>();
  data->routing_info = headers["X-Apple-I-MD-RINFO"].get<std::string>();
  data->client_info = info->client_info;
  data->device_id = device_id_text(s->keychain_identifier);
  data->local_user = local_user_digest(s->keychain_identifier);
  data->created = vz::utc_now();
  co_return HeadersOutcome(AnisetteDataPtr(std::move(data)));
}


}  // namespace tandril::anisette::remote_v3
