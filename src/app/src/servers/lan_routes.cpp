// The LAN routes for the service's iPhone app: /hello, /update and
// /update/{id}, each behind the signed-request check.
#include "app/errors.hpp"
#include "app/jobs.hpp"
#include "app/servers/job_status.hpp"
#include "app/servers/lan.hpp"
#include "app/service/velto.hpp"
#include "app/state.hpp"
#include "app/text.hpp"
#include "app/wireless.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace hs = http_server;
using hs::http::field;
using hs::http::status;
using hs::http::verb;
using vz::Json;

// Counted in decoded characters, not in bytes.
constexpr size_t kAppNameChars = 80;
// The closing dot matters: one.velto.notes passes, one.veltonotes does not.
constexpr std::string_view kServicePrefix = "one.velto.";

// The /update body once read.
struct UpdateBody {
  std::optional<std::string> appId;
  std::optional<std::string> appName;
  std::string ipaUrl;
  std::string bundleId;
};

// A text field: absent and null give none; another type fails.
bool read_optional(const Json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Gives nothing unless the text is a JSON object with string ipaUrl and bundleId; appId and
// appName may be absent or null. Other keys are ignored.
std::optional<UpdateBody> read_update_body(std::string_view text) {
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  // A repeated key would leave it open which value counts, so a body that repeats one of these
  // four is refused whole.
  for (const char* key : {"appId", "appName", "ipaUrl", "bundleId"})
    if (parsed->duplicate_keys.count(key)) return std::nullopt;
  const Json& o = parsed->value;
  UpdateBody body;
  if (!read_optional(o, "appId", body.appId) || !read_optional(o, "appName", body.appName)) return std::nullopt;
  auto url = o.find("ipaUrl");
  auto bundle = o.find("bundleId");
  if (url == o.end() || !url->is_string() || bundle == o.end() || !bundle->is_string()) return std::nullopt;
  body.ipaUrl = url->get<std::string>();
  body.bundleId = bundle->get<std::string>();
  return body;
}

// Cuts on decoded characters, so a multi-byte one is never split: with n = 1, "éa" gives "é",
// which is two bytes.
std::string first_chars(const std::string& text, size_t n) {
  std::u32string chars = utf8_decode(text);
  if (chars.size() > n) chars.resize(n);
  return utf8_encode(chars);
}

hs::Response refused(const SignedCheck& check) { return lan_error(status::unauthorized, check.refusal); }

// Tells a phone what it is talking to. The answer says only whether an Apple ID is signed in, not
// which one.
hs::Response lan_hello(AppState& state, const LanClock& clock, const hs::Incoming& in, std::string_view path) {
  SignedCheck check = check_signed_request(state, "GET", path, in.request, "", clock);
  if (!check.udid) return refused(check);
  // Runs only once the check has yielded a udid, so a refused request leaves no address behind.
  // lan_server.cpp matches peers against the addresses kept for phones.
  note_device_address(state, *check.udid, in.peer.address());
  auto enabled = wifi_enabled_phones(state);
  Json answer = Json::object();
  answer["app"] = "velto-companion";
  answer["zozevadirId"] = zozevadir_id(state);
  answer["signedIn"] = apple_id_email(state).has_value();
  answer["version"] = VZ_VERSION;
  // True only when the phone that signed this request is itself in the enabled list.
  answer["wifiUpdates"] = std::find(enabled.begin(), enabled.end(), *check.udid) != enabled.end();
  return hs::json_answer(status::ok, answer);
}

// Starts an install on the phone that signed the request. The order is size, signature, body, URL,
// bundle id, then Apple ID, and the first failure decides the answer.
hs::Response lan_update(const std::shared_ptr<AppState>& state, const LanClock& clock, const hs::Incoming& in,
                        std::string_view path) {
  // Comes before the signature check, which needs the complete body.
  if (in.body_too_large)
    return hs::text_answer(status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  // The check gets the body exactly as received, and the same bytes are parsed afterwards, so what
  // was signed is what is acted on.
  const std::string& raw = in.request.body();
  SignedCheck check = check_signed_request(*state, "POST", path, in.request, raw, clock);
  if (!check.udid) return refused(check);
  note_device_address(*state, *check.udid, in.peer.address());
  auto body = read_update_body(raw);
  if (!body) return lan_error(status::bad_request, kLanBadRequest);
  auto url = check_ipa_url(body->ipaUrl);
  if (!url) return lan_error(status::bad_request, url.error().message());
  // From here on the value returned by the validation is used, not the text from the body.
  auto bundle_id = is_valid_bundle_id(body->bundleId);
  if (!bundle_id || !bundle_id->starts_with(kServicePrefix)) return lan_error(status::bad_request, kLanOnlyVeltoApps);
  // Both cases answer 409, but needsSignIn is set only when apple_id_kept_away gives no sentence
  // of its own.
  if (!apple_id_email(*state)) {
    if (auto kept = apple_id_kept_away(*state)) return lan_error(status::conflict, *kept);
    Json answer = Json::object();
    answer["error"] = kLanSignedOut;
    answer["needsSignIn"] = true;
    return hs::json_answer(status::conflict, answer);
  }
  vz::log::info(kLanTarget, "update over Wi-Fi requested for {}", *bundle_id);
  InstallRequest request;
  request.ipaUrl = url->href;
  request.source = IpaSource{IpaSource::Download{url->href}};
  request.appName = body->appName ? first_chars(*body->appName, kAppNameChars) : std::string();
  request.bundleId = *bundle_id;
  // The target phone comes from the signature check, never from the body, so a phone can request
  // updates only for itself.
  request.udid = *check.udid;
  // Copied rather than moved, because the answer below still reads body->appId.
  request.appId = body->appId;
  std::string id = start_install_job(state, std::move(request));
  Json answer = Json::object();
  answer["appId"] = body->appId ? Json(*body->appId) : Json(nullptr);
  answer["id"] = id;
  // A fixed text, not read back from the job; the phone follows later progress through
  // /update/{id} with the id above.
  answer["state"] = "downloading";
  return hs::json_answer(status::accepted, answer);
}

// The id is part of the signed path. A job with no deviceUdid is also answered as not found, since
// it cannot be tied to the caller.
hs::Response lan_update_status(AppState& state, const LanClock& clock, const hs::Incoming& in, std::string_view path,
                               const std::string& id) {
  SignedCheck check = check_signed_request(state, "GET", path, in.request, "", clock);
  if (!check.udid) return refused(check);
  auto job = job_by_id(state, id);
  // Another phone's job is answered as one that does not exist.
  if (!job || !job->deviceUdid || *job->deviceUdid != *check.udid)
    return lan_error(status::not_found, kLanNoSuchUpdate);
  return job_status_answer(*job);
}

}  // namespace

// Routes on the decoded segments but hands the handlers the raw path for the signature check. A
// wrong method on a known path is answered before any signature is checked.
vz::Task<hs::Response> lan_route(std::shared_ptr<AppState> state, LanClock clock, hs::Incoming& in) {
  // A view into the request, as is the path cut from it, so both hold only while the request is
  // alive and unchanged.
  std::string_view target = in.request.target();
  // The signed path: the target as received, without its query.
  std::string_view path = target.substr(0, target.find('?'));
  auto parsed = hs::parse_target(target);
  if (!parsed) co_return hs::empty_answer(status::not_found);
  const auto& seg = parsed->segments;
  verb method = in.request.method();
  // Yields an answer only when the method is not the allowed one; an empty result lets the route
  // go on.
  auto only = [&](verb allowed, const char* allow) { return hs::refuse_other_methods(method, allowed, allow); };
  if (seg.size() == 1 && seg[0] == "hello") {
    if (auto no = only(verb::get, "GET")) co_return std::move(*no);
    co_return lan_hello(*state, clock, in, path);
  }
  if (seg.size() == 1 && seg[0] == "update") {
    if (auto no = only(verb::post, "POST")) co_return std::move(*no);
    co_return lan_update(state, clock, in, path);
  }
  // An empty id, as in /update/, falls through to the 404 below.
  if (seg.size() == 2 && seg[0] == "update" && !seg[1].empty()) {
    if (auto no = only(verb::get, "GET")) co_return std::move(*no);
    co_return lan_update_status(*state, clock, in, path, seg[1]);
  }
  co_return hs::empty_answer(status::not_found);
}

}  // namespace velto_zozevadir_lib
