/*
 * Answers HTTP requests from a web page to the program on this computer. serve_local_api binds a
 * loopback port and passes each request to local_api_answer, which checks the Origin and Host
 * headers before route picks a handler by path, and then adds the cross-origin headers. Handlers
 * with a body read it through read_json_body and text_field, whose refusals are finished answers
 * to return as they stand. An install is only started here: the page gets a job id and asks for
 * its progress with a later request. Whether the port is being served is reported through
 * set_api_status.
 */
#include "app/servers/local_api.hpp"

#include "app/app_views.hpp"
#include "app/errors.hpp"
#include "app/jobs.hpp"
#include "app/phones/devmode.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/servers/job_status.hpp"
#include "app/settings.hpp"
#include "app/snapshot_sources.hpp"
#include "app/state.hpp"
#include "app/state_json.hpp"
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

constexpr const char* kTarget = "velto_zozevadir_lib::api";
// Both limits count code points, because first_chars cuts decoded text, so a cut never splits a
// UTF-8 sequence.
constexpr size_t kAppNameChars = 80;
constexpr size_t kAppIdChars = 64;

// Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below 0x20,
// or above 0x7E. An empty value passes.
bool visible_ascii(std::string_view v) {
  for (char c : v)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

// A body that the route could not use; the answer is ready.
struct BodyRefused {
  hs::Response answer;
};

// For JSON that parsed but has the wrong shape; text that is not JSON at all gets a 400 in
// read_json_body.
hs::Response unprocessable(const std::string& detail) {
  return hs::text_answer(status::unprocessable_entity,
                         "Failed to deserialize the JSON body into the target type: " + detail);
}

// The JSON object of a body handler: the server's own 415, 413, 400 and 422.
std::variant<Json, BodyRefused> read_json_body(const hs::Incoming& in, std::initializer_list<const char*> keys) {
  // The content type is checked before the size, so an over-long body of the wrong type gets 415,
  // not 413.
  auto type = in.request.find(field::content_type);
  if (type == in.request.end() || !hs::is_json_content_type(type->value()))
    return BodyRefused{hs::text_answer(status::unsupported_media_type,
                                       "Expected request with `Content-Type: application/json`")};
  // Must come before the parse, so that an over-long body is reported as such and not as broken
  // JSON.
  if (in.body_too_large)
    return BodyRefused{hs::text_answer(status::payload_too_large,
                                       "Failed to buffer the request body: length limit exceeded")};
  auto parsed = vz::parse_json(in.request.body());
  if (!parsed)
    return BodyRefused{hs::text_answer(status::bad_request,
                                       "Failed to parse the request body as JSON: " + parsed.error().message())};
  if (!parsed->value.is_object()) return BodyRefused{unprocessable("invalid type: expected an object")};
  // Only the keys the caller lists are looked up, so a new field of a route has to be added to its
  // list as well for repeats to be refused.
  for (const char* key : keys)
    if (parsed->duplicate_keys.count(key)) return BodyRefused{unprocessable(std::string("duplicate field `") + key + "`")};
  return std::move(parsed->value);
}

// A required or optional text field; the refusal when it does not fit.
std::optional<hs::Response> text_field(const Json& o, const char* key, bool required, std::optional<std::string>& out) {
  // None as the return value means go on. An absent or null optional field leaves out untouched,
  // while a required field is sure to be set when nothing is returned, which is why callers
  // dereference it without a test.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) return unprocessable(std::string("missing field `") + key + "`");
    return std::nullopt;
  }
  if (!it->is_string()) return unprocessable(std::string("invalid type: expected a string for `") + key + "`");
  out = it->get<std::string>();
  return std::nullopt;
}

// The result can be longer than n bytes: 80 characters of two bytes each give 160 bytes.
std::string first_chars(const std::u32string& text, size_t n) {
  return utf8_encode(text.substr(0, std::min(n, text.size())));
}

// Control characters are dropped before the cut, so they do not use up any of the 80 places. A
// missing name becomes an empty string.
std::string app_name_of(const std::optional<std::string>& name) {
  if (!name) return {};
  std::u32string kept;
  for (char32_t c : utf8_decode(*name))
    if (!is_control(c)) kept.push_back(c);
  return first_chars(kept, kAppNameChars);
}

// Trimming comes before the cut, so leading white space takes none of the 64 places. An id of
// white space alone counts as not given.
std::optional<std::string> app_id_of(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::u32string trimmed = trim_white_space(utf8_decode(*id));
  if (trimmed.empty()) return std::nullopt;
  return first_chars(trimmed, kAppIdChars);
}

// Lets api_install treat a field of white space alone like an absent one instead of refusing it.
bool blank(const std::string& text) { return trim_white_space(utf8_decode(text)).empty(); }

hs::Response api_link(AppState& state, const hs::Incoming& in) {
  auto body = read_json_body(in, {"token", "account"});
  if (auto* refused = std::get_if<BodyRefused>(&body)) return std::move(refused->answer);
  const Json& o = std::get<Json>(body);
  std::optional<std::string> token, account;
  if (auto r = text_field(o, "token", true, token)) return std::move(*r);
  if (auto r = text_field(o, "account", true, account)) return std::move(*r);
  // Both values are present here, since text_field has already refused missing, null and
  // non-string fields.
  if (!is_device_token(*token) || !is_account_label(*account))
    return api_error(status::bad_request, "That isn't a link to a Velto account.");
  auto linked = link_velto_account(state, *token, *account);
  if (!linked) return api_error(status::internal_server_error, linked.error().message());
  return hs::empty_answer(status::no_content);
}

// Checks only the shape of the body: a wrong type or a missing ipaUrl gets a plain-text 422 here.
// What the values mean is checked in api_install, which answers in JSON.
hs::Response api_install_route(const std::shared_ptr<AppState>& state, const hs::Incoming& in) {
  auto body = read_json_body(in, {"ipaUrl", "bundleIdHint", "appName", "udid", "appId"});
  if (auto* refused = std::get_if<BodyRefused>(&body)) return std::move(refused->answer);
  const Json& o = std::get<Json>(body);
  std::optional<std::string> url;
  InstallBody install;
  if (auto r = text_field(o, "ipaUrl", true, url)) return std::move(*r);
  install.ipaUrl = *url;
  if (auto r = text_field(o, "bundleIdHint", false, install.bundleIdHint)) return std::move(*r);
  if (auto r = text_field(o, "appName", false, install.appName)) return std::move(*r);
  if (auto r = text_field(o, "udid", false, install.udid)) return std::move(*r);
  if (auto r = text_field(o, "appId", false, install.appId)) return std::move(*r);
  return api_install(state, install);
}

hs::Response api_install_status(AppState& state, const std::string& id) {
  auto job = job_by_id(state, id);
  if (!job) return api_error(status::not_found, "No install with that id.");
  return job_status_answer(*job);
}

// The routes behind the guard.
vz::Task<hs::Response> route(std::shared_ptr<AppState> state, hs::Incoming& in) {
  // The coroutine holds in by reference, so the caller must keep the request alive until the
  // answer is ready.
  auto target = hs::parse_target(in.request.target());
  if (!target) co_return hs::empty_answer(status::not_found);
  const auto& seg = target->segments;
  verb method = in.request.method();
  // Gives an answer to send when the method is not the allowed one. It is called after the path
  // has matched, so an unknown path gets the final 404 whatever its method.
  auto only = [&](verb allowed, const char* allow) { return hs::refuse_other_methods(method, allowed, allow); };
  if (seg.size() == 1 && seg[0] == "status") {
    if (auto refused = only(verb::get, "GET,OPTIONS")) co_return std::move(*refused);
    bool full_check = false;
    // Counts crashes alone: a second one is refused even when both values agree, and other keys
    // are ignored.
    int given = 0;
    for (const auto& [key, value] : hs::parse_query(target->query.value_or(""))) {
      if (key != "crashes") continue;
      if (++given > 1)
        co_return hs::text_answer(status::bad_request, "Failed to deserialize query string: duplicate field `crashes`");
      // Any other value, even an empty one, leaves the check off: crashes=TRUE turns it on,
      // crashes=yes does not.
      full_check = value == "1" || ascii_lower(value) == "true";
    }
    Json answer = co_await api_status(state, full_check);
    co_return hs::json_answer(status::ok, answer);
  }
  if (seg.size() == 1 && seg[0] == "install") {
    if (auto refused = only(verb::post, "POST,OPTIONS")) co_return std::move(*refused);
    co_return api_install_route(state, in);
  }
  // An empty second segment falls through to the 404 instead of being looked up as a job id.
  if (seg.size() == 2 && seg[0] == "install" && !seg[1].empty()) {
    if (auto refused = only(verb::get, "GET,OPTIONS")) co_return std::move(*refused);
    co_return api_install_status(*state, seg[1]);
  }
  if (seg.size() == 1 && seg[0] == "link") {
    if (auto refused = only(verb::post, "POST,OPTIONS")) co_return std::move(*refused);
    co_return api_link(*state, in);
  }
  co_return hs::empty_answer(status::not_found);
}

}  // namespace

std::string port_taken_sentence(uint16_t port) {
  return "Another program is using port " + std::to_string(port) +
         ", so quit any other copy of Velto Zozevadir and open it again.";
}

// Covers each listen failure other than an address already in use, which has its own sentence.
std::string cannot_listen_sentence(uint16_t port) {
  return "Velto Zozevadir could not open port " + std::to_string(port) +
         " on this computer, so quit it and open it again.";
}

std::string serving_ended_sentence(const std::string& site_host, const std::string& error) {
  return site_host + " cannot reach Zozevadir: " + error;
}

// Puts the sentence under the error key of a JSON object, unlike the plain-text refusals of the
// body reader.
hs::Response api_error(status st, std::string message) {
  Json body = Json::object();
  body["error"] = std::move(message);
  return hs::json_answer(st, body);
}

// Checks characters and length, not layout: any mix of 1 to 64 hex digits and dashes passes.
bool is_udid_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

// Each field is checked before the Apple ID is, so a malformed request gets 400 even when nobody
// is signed in, and no job starts until all the checks have passed.
hs::Response api_install(const std::shared_ptr<AppState>& state, const InstallBody& body) {
  auto url = check_ipa_url(body.ipaUrl);
  if (!url) return api_error(status::bad_request, url.error().message());
  std::optional<std::string> hint;
  if (body.bundleIdHint && !blank(*body.bundleIdHint)) {
    // The check hands back the id to use, not a yes or no, and that returned id is what goes into
    // the request.
    hint = is_valid_bundle_id(*body.bundleIdHint);
    if (!hint) return api_error(status::bad_request, "bundleIdHint must be a reverse-DNS id such as one.velto.myapp.");
  }
  std::optional<std::string> udid;
  if (body.udid && !blank(*body.udid)) {
    // The phone's identifier goes on to the install pipeline and its logs.
    if (!is_udid_text(*body.udid))
      return api_error(status::bad_request, "udid must be an iPhone's identifier: up to 64 hex digits and dashes.");
    udid = body.udid;
  }
  if (!apple_id_email(*state)) {
    // A remembered Apple ID behind a locked or stopped keyring needs no new
    // sign-in.
    if (auto kept = apple_id_kept_away(*state)) return api_error(status::conflict, *kept);
    // Both sign-in refusals are a 409, but only this one carries needsSignIn, so the page can tell
    // a missing sign-in from an Apple ID that is out of reach for now.
    Json answer = Json::object();
    answer["error"] = "Sign in with your Apple ID in Velto Zozevadir first.";
    answer["needsSignIn"] = true;
    return hs::json_answer(status::conflict, answer);
  }
  InstallRequest request;
  // The address returned by check_ipa_url is used in both places, not the text the page sent.
  request.ipaUrl = url->href;
  request.source = IpaSource{IpaSource::Download{url->href}};
  request.appName = app_name_of(body.appName);
  request.bundleId = hint;
  request.udid = udid;
  request.appId = app_id_of(body.appId);
  std::string id = start_install_job(state, std::move(request));
  // The same id goes out under two keys. The state is a fixed first value, not read from the job,
  // and the status is 202 because the install is still to be done.
  Json answer = Json::object();
  answer["id"] = id;
  answer["installId"] = id;
  answer["state"] = "downloading";
  return hs::json_answer(status::accepted, answer);
}

vz::Task<Json> api_status(std::shared_ptr<AppState> state, bool full_check) {
  // The reference stays valid across the co_await because the coroutine owns its own shared
  // pointer.
  AppState& s = *state;
  snapshot_doctor_watch(s);
  if (full_check) snapshot_doctor_full_check(s);
  PhoneList phones = co_await current_phones_within(s, kAnswerPatience);
  // Taken after the wait for the phones, and used for devices, installs and the current job alike,
  // so their times agree within one answer.
  SnapshotClock now = SnapshotClock::now();
  Json j = Json::object();
  j["app"] = "velto-companion";
  j["version"] = VZ_VERSION;
  auto apple_id = apple_id_email(s);
  // Here and below a value that is not there is sent as null, so the key itself is still in the
  // answer.
  j["appleId"] = apple_id ? Json(*apple_id) : Json(nullptr);
  SignInStatus sign_in = sign_in_status(s);
  j["signInState"] = sign_in.state;
  j["usbDriver"] = phones.second ? "ok" : "missing";
  // One copy serves both devices and setUpDevices, so an install recorded meanwhile cannot show in
  // one and not in the other.
  std::vector<InstallRecord> records = s.install_records.copy();
  j["devices"] = snapshot_devices(s, phones.first, records, now.utc);
  j["installs"] = snapshot_installs(s, now.utc);
  Wireless wireless = s.wireless_list.copy();
  j["pairedDevices"] = snapshot_paired(wireless);
  j["setUpDevices"] = snapshot_set_up(wireless, records, SetUpFrom::SetUpTimeOrWifi);
  Settings settings = Settings::load(s.data_dir);
  auto label = shown_link_label(settings);
  j["veltoAccount"] = label ? Json(*label) : Json(nullptr);
  // A setting that was never stored counts as on.
  j["autoUpdate"] = settings.autoUpdate.value_or(true);
  j["wifiScan"] = snapshot_wifi_scan(s);
  j["zozevadirId"] = zozevadir_id(s);
  auto wifi = snapshot_wifi_name();
  j["wifiName"] = wifi ? Json(*wifi) : Json(nullptr);
  j["restartingDevices"] = snapshot_restarting(s, phones.first);
  j["computer"] = snapshot_computer_facts();
  j["apple"] = snapshot_apple(s, sign_in);
  auto job = current_job(all_jobs(s), now.utc);
  j["job"] = job ? short_job_json(*job) : Json(nullptr);
  auto problem = snapshot_problem(s);
  j["problem"] = problem ? Json(*problem) : Json(nullptr);
  co_return j;
}

// config and in are references held across a co_await, so both must outlive the returned task;
// serve_local_api sees to the config with a shared copy.
vz::Task<hs::Response> local_api_answer(std::shared_ptr<AppState> state, const LocalApiConfig& config,
                                        uint16_t port, hs::Incoming& in) {
  const auto& req = in.request;
  std::optional<std::string> origin;
  // An origin counts only when it equals a configured one exactly, with case, scheme and port.
  // Without the header the request is refused below.
  if (auto it = req.find(field::origin); it != req.end()) {
    std::string value(it->value());
    if (visible_ascii(value) && std::find(config.origins.begin(), config.origins.end(), value) != config.origins.end())
      origin = value;
  }
  bool host_ok = false;
  if (auto it = req.find(field::host); it != req.end()) {
    std::string value(it->value());
    std::string p = std::to_string(port);
    host_ok = visible_ascii(value) && (value == "127.0.0.1:" + p || value == "localhost:" + p);
  }
  // This answer leaves without access-control-allow-origin, so a browser does not let the page
  // read it.
  if (!origin || !host_ok)
    co_return api_error(status::forbidden, "Only " + config.site_host + " may talk to Velto Zozevadir.");

  hs::Response res;
  // A preflight is answered here for any path and never reaches route. Browsers may keep the
  // result for 600 seconds, which is ten minutes.
  if (req.method() == verb::options) {
    res = hs::empty_answer(status::no_content);
    res.set("access-control-allow-methods", "GET, POST, OPTIONS");
    res.set("access-control-allow-headers", "content-type");
    res.set("access-control-max-age", "600");
    res.set("access-control-allow-private-network", "true");
  } else {
    res = co_await route(state, in);
  }
  // Set on error answers too, or the page could not read why a request failed. As the value
  // depends on the request, Vary keeps a cache from giving one origin's answer to another.
  res.set("access-control-allow-origin", *origin);
  res.set(field::vary, "Origin");
  res.set(field::cache_control, "no-store");
  co_return res;
}

// Finishes only when listening fails or the server stops. on_listening is called only after the
// port is open.
vz::Task<void> serve_local_api(std::shared_ptr<AppState> state, LocalApiConfig config,
                               std::function<void(uint16_t)> on_listening) {
  hs::tcp::acceptor acceptor(state->executor);
  hs::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), config.port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure. The option
  // must precede the bind to have an effect on it.
  if (!ec) acceptor.set_option(hs::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    vz::log::warn(kTarget, "the local API could not listen on 127.0.0.1:{}: {}", config.port, ec.message());
    set_api_status(*state, ec == boost::asio::error::address_in_use ? port_taken_sentence(config.port)
                                                                    : cannot_listen_sentence(config.port));
    co_return;
  }
  // Read back from the socket because a configured port of 0 lets the system choose one, and the
  // Host check needs the real number.
  uint16_t port = acceptor.local_endpoint().port();
  set_api_status(*state, std::nullopt);
  vz::log::info(kTarget, "local API listening on 127.0.0.1:{}", port);
  if (on_listening) on_listening(port);
  // The handler shares ownership of this copy, which keeps the reference held by each running
  // local_api_answer valid.
  auto cfg = std::make_shared<LocalApiConfig>(config);
  // A named handler: a lambda turned into a temporary inside the co_await
  // expression is destroyed twice by some compilers.
  hs::Handler handler = [state, cfg, port](hs::Incoming& in) { return local_api_answer(state, *cfg, port, in); };
  ec = co_await hs::serve(acceptor, config.limits, handler);
  // An end without an error is still reported, because the page can no longer reach the program
  // either way.
  std::string why = ec ? ec.message() : "the server stopped";
  vz::log::warn(kTarget, "the local API stopped: {}", why);
  set_api_status(*state, serving_ended_sentence(config.site_host, why));
}

}  // namespace velto_zozevadir_lib
