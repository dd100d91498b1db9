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

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Apple's result code: a signed 64-bit integer, or nothing.
std::optional<int64_t> result_code(const vz::PlistDict& reply) {
  const vz::Plist* v = reply.find("resultCode");
  if (!v) return std::nullopt;
  const auto* i = std::get_if<vz::PlistInt>(&v->v);
  // An entry that is missing, of another type or stored as unsigned gives nullopt, not an error.
  // send_request then logs a warning and treats the reply as a success.
  if (!i || i->is_unsigned) return std::nullopt;
  return i->value;
}

const std::string* text_entry(const vz::PlistDict& reply, std::string_view key) {
  const vz::Plist* v = reply.find(key);
  return v ? v->as_string() : nullptr;
}
}  // namespace

// No type and Any are not the same: nullopt puts "ios/" into the URL, Any puts nothing there. The
// segments carry their own slash because developer_services_url joins them directly to the action.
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
  // listTeams goes out without a platform, whatever type says. With "listDevices" and Tvos the
  // path ends in "/tvos/listDevices.action".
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

// requestId is new on each call, so two envelopes for the same body differ. That is why
// send_request builds its cache key from the body and not from the envelope.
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
  // The guard lives until the coroutine returns, so it also covers the wait below: callers that
  // share this anisette fetch their data one after another.
  auto guard = co_await anisette->refresh.lock();
  auto data = co_await anisette::get_anisette_data(anisette->part, grandslam);
  co_return data;
}

vz::Task<vz::Result<vz::http::Headers>> DeveloperSession::request_headers() const {
  auto data = co_await anisette_data();
  if (!data) co_return std::move(data).error();
  auto headers = anisette::anisette_header_map(**data);
  if (!headers) co_return std::move(headers).error();
  // Both values are checked before either is set, so one that cannot stand in a header ends the
  // call with an error. The status is true for a good value, hence the negation.
  if (auto bad = vz::http::check_header("X-Apple-GS-Token", token.token); !bad) co_return std::move(bad).error();
  if (auto bad = vz::http::check_header("X-Apple-I-Identity-Id", adsid); !bad) co_return std::move(bad).error();
  headers->set("X-Apple-GS-Token", token.token);
  headers->set("X-Apple-I-Identity-Id", adsid);
  co_return std::move(headers).value();
}

namespace {

// "listAppIds" of ".../services/QH65B2/ios/listAppIds.action?clientId=...".
std::string_view action_of(std::string_view url) {
  // The query goes first, since a slash inside it would mislead the rfind below. Each later step
  // is skipped when its mark is absent, so a bare "addDevice" comes back unchanged.
  size_t query = url.find('?');
  if (query != std::string_view::npos) url = url.substr(0, query);
  size_t slash = url.rfind('/');
  if (slash != std::string_view::npos) url = url.substr(slash + 1);
  if (url.ends_with(".action")) url.remove_suffix(std::string_view(".action").size());
  return url;
}

// What each change may change of the lists.
struct ChangeOf {
  std::string_view action;
  std::initializer_list<std::string_view> lists;
};
constexpr std::string_view kAppIds = "listAppIds", kGroups = "listApplicationGroups", kDevices = "listDevices",
                           kCertificates = "listAllDevelopmentCerts";
// An action without a row makes changed_by empty the whole cache, which costs extra requests. A
// row that names too few lists is worse: old replies stay in use.
const ChangeOf kChanges[] = {
    {"addAppId", {kAppIds}},
    {"updateAppId", {kAppIds}},
    {"deleteAppId", {kAppIds}},
    {"assignApplicationGroupToAppId", {kAppIds, kGroups}},
    {"addApplicationGroup", {kGroups}},
    {"addDevice", {kDevices}},
    {"submitDevelopmentCSR", {kCertificates}},
    {"revokeDevelopmentCert", {kCertificates}},
};

}  // namespace

std::optional<vz::PlistDict> ListCache::find(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  // Returns a copy, because a reference into kept_ would be unprotected once mu_ is released.
  return it->second.reply;
}

// The caller holds mu_. Both counters only grow, so the sum moves whenever this list or the whole
// cache is forgotten: with all_forgotten_ at 2 and one forget of listDevices, its version is 3.
uint64_t ListCache::version_locked(std::string_view action) const {
  auto it = forgotten_.find(action);
  return all_forgotten_ + (it == forgotten_.end() ? 0 : it->second);
}

uint64_t ListCache::version(std::string_view action) const {
  std::lock_guard lk(mu_);
  return version_locked(action);
}

void ListCache::keep(std::string action, std::string key, vz::PlistDict reply, uint64_t asked_at) {
  std::lock_guard lk(mu_);
  // Drops a reply whose list was forgotten after asked_at was read. If listDevices is asked at
  // version 3 and addDevice starts meanwhile, the version is 4 and the reply, which may lack the
  // new device, is not stored.
  if (version_locked(action) != asked_at) return;
  kept_.insert_or_assign(std::move(key), Kept{std::move(action), std::move(reply)});
}

void ListCache::forget_locked(std::string_view list_action) {
  std::erase_if(kept_, [&](const auto& entry) { return entry.second.action == list_action; });
  auto it = forgotten_.find(list_action);
  if (it == forgotten_.end()) it = forgotten_.emplace(std::string(list_action), 0).first;
  // Counts even when no entry was erased: a request for this list may be under way, and keep has
  // to notice.
  ++it->second;
}

void ListCache::forget(std::string_view list_action) {
  std::lock_guard lk(mu_);
  forget_locked(list_action);
}

void ListCache::changed_by(std::string_view action) {
  std::lock_guard lk(mu_);
  for (const ChangeOf& c : kChanges) {
    if (c.action != action) continue;
    for (std::string_view list : c.lists) forget_locked(list);
    return;
  }
  // An action without a row may have changed any list. The counters in forgotten_ stay as they
  // are, since clearing them could bring a version back to an earlier value.
  kept_.clear();
  ++all_forgotten_;
}

size_t ListCache::size() const {
  std::lock_guard lk(mu_);
  return kept_.size();
}

vz::Task<vz::Result<DeveloperSession::Reply>> DeveloperSession::send_request(std::string url,
                                                                            std::optional<vz::PlistDict> body) const {
  const std::string action(action_of(url));
  // The name alone decides: an action that does not start with "list" counts as a change and drops
  // cached replies, even if it only reads.
  const bool is_list = action.starts_with("list");
  std::string key;
  uint64_t asked_at = 0;
  if (lists) {
    if (is_list) {
      // URL and body together form the key, so another platform or another teamId gets an entry of
      // its own.
      key = url + "\n";
      if (body) {
        auto text = vz::plist_to_xml(vz::Plist(*body));
        if (!text) co_return wrap(text.error(), "Failed to write developer request plist");
        key += *text;
      }
      // Must be read before the request goes out. Read after the reply, it would hide a change
      // made in between.
      asked_at = lists->version(action);
      if (auto kept = lists->find(key)) co_return Reply{std::move(*kept), std::nullopt};
    } else {
      // Forgotten before it goes out: a request that fails on the way may
      // still have reached Apple.
      lists->changed_by(action);
    }
  }
  vz::PlistDict envelope = request_envelope(body);
  auto request = grandslam->post(url);
  if (!request) co_return std::move(request).error();
  auto text = vz::plist_to_xml(vz::Plist(std::move(envelope)));
  if (!text) co_return wrap(text.error(), "Failed to write developer request plist");
  request->body = std::move(text).value();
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
    // userString is preferred as the message; resultString stands in for it and is logged beside
    // it.
    std::string fallback = result_string ? *result_string : std::string("No error message given.");
    std::string message = user_string ? *user_string : fallback;
    vz::log::error(kLog, "Developer request returned error code {}: {} ({})", *code, message, fallback);
    // The server's error travels inside a successful Reply, so callers can still read dict.
    // send_developer_request turns it into a plain error.
    out.server_error = developer_error(*code, std::move(message));
  }
  // Replies with a server error are not kept, so a cache hit can return an empty server_error. The
  // dictionary is copied because out is still to be returned.
  if (lists && is_list && !out.server_error) lists->keep(action, std::move(key), out.dict, asked_at);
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
