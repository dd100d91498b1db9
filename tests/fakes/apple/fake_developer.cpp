/*
 * Takes property-list actions and JSON PATCH requests and answers them from one shared state_.
 * handle sorts requests by path and gives a queued answer if there is one; otherwise action or
 * bundle_id_patch does the work. action checks the envelope, records the call, checks the session
 * and then runs the entry of handlers_ for that name, where the built-in actions and those added
 * by on_action sit side by side. mu_ is held while a handler runs, so a handler must not call
 * members that lock it, such as set_now, calls or with_state.
 */
#include "fake_developer.hpp"

#include <cctype>
#include <regex>

#include <nlohmann/json.hpp>

namespace fakes::apple {
namespace {

constexpr std::string_view kActionPrefix = "/services/QH65B2/";
constexpr std::string_view kBundleIdsPrefix = "/services/v1/bundleIds/";

// Null both for a missing key and for a value that is not a string, so callers cover the two cases
// with one check. The dictionary must outlive the pointer.
const std::string* text(const vz::PlistDict& d, std::string_view key) {
  const vz::Plist* v = d.find(key);
  return v ? v->as_string() : nullptr;
}

bool envelope_ok(const vz::PlistDict& d) {
  // An upper-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, A or B.
  // Lower-case ids are refused.
  static const std::regex upper_uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  const std::string* client = text(d, "clientId");
  const std::string* protocol = text(d, "protocolVersion");
  const std::string* id = text(d, "requestId");
  const vz::Plist* locale = d.find("userLocale");
  if (!client || *client != "XABBG36SBA" || !protocol || *protocol != "QH65B2") return false;
  if (!id || !std::regex_match(*id, upper_uuid)) return false;
  // Exactly one element is required, which also makes the front() below valid.
  if (!locale || !locale->as_array() || locale->as_array()->size() != 1) return false;
  const std::string* l = locale->as_array()->front().as_string();
  return l && *l == "en_US";
}

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist and be hex: "%4" at the end is refused. Without the digit check
    // std::stoi would read "4G" as 4 and throw on "ZZ".
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    // Together with the loop's own step this skips the whole escape, so the output is not decoded
    // twice: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

FakeResponse json_response(int status, const nlohmann::json& body) {
  return FakeResponse{status, {{"Content-Type", "application/vnd.api+json"}}, body.dump()};
}

}  // namespace

FakeDeveloperServices::Team* FakeDeveloperServices::State::team(const std::string& id) {
  for (Team& t : teams) {
    // Points into the teams vector, so it holds only until that vector changes.
    if (t.team_id == id) return &t;
  }
  return nullptr;
}

int64_t FakeDeveloperServices::State::available_app_ids(vz::UtcTime now) const {
  int64_t used = 0;
  // A creation stops counting exactly app_id_lifetime after it was made, the same moment its App
  // ID expires. With a limit of 10 and three creations in the last week, 7 remain. The result is
  // signed, so a limit lowered below the used count gives a negative number instead of wrapping.
  for (vz::UtcTime t : app_id_creations) used += (now - t) < app_id_lifetime ? 1 : 0;
  return static_cast<int64_t>(max_app_ids) - used;
}

FakeDeveloperServices::FakeDeveloperServices() : server_([this](const FakeRequest& r) { return handle(r); }) {
  // The State argument is ignored because these members use state_ directly, the same object that
  // action passes in.
  handlers_["listTeams"] = [this](const Call& c, State&) { return list_teams(c); };
  handlers_["listAppIds"] = [this](const Call& c, State&) { return list_app_ids(c); };
  handlers_["addAppId"] = [this](const Call& c, State&) { return add_app_id(c); };
  handlers_["updateAppId"] = [this](const Call& c, State&) { return update_app_id(c); };
}

void FakeDeveloperServices::on_action(const std::string& action, ActionHandler handler) {
  std::lock_guard lk(mu_);
  // Replaces an existing handler of that name, built-in ones included.
  handlers_[action] = std::move(handler);
}

void FakeDeveloperServices::queue_action(const std::string& action, FakeResponse response) {
  // The prefix keeps action names apart from the URL paths that queue_path puts into the same
  // store. handle gives these answers before action runs, so such a call is neither checked nor
  // listed in calls().
  scripted_.queue("action:" + action, std::move(response));
}

void FakeDeveloperServices::queue_path(const std::string& path, FakeResponse response) {
  // handle looks up plain paths only under the bundleIds prefix, and before the id is
  // percent-decoded, so the path must be given in its escaped form.
  scripted_.queue(path, std::move(response));
}

std::shared_ptr<ReplyGate> FakeDeveloperServices::hold_next(const std::string& action) {
  auto gate = std::make_shared<ReplyGate>();
  std::lock_guard lk(mu_);
  // Gates for one action are used in the order they were made. An answer from queue_action does
  // not take one, so the gate stays for the next computed reply.
  holds_[action].push_back(gate);
  return gate;
}

std::vector<FakeDeveloperServices::Call> FakeDeveloperServices::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<FakeRequest> FakeDeveloperServices::json_requests() const {
  std::lock_guard lk(mu_);
  return json_requests_;
}

void FakeDeveloperServices::set_now(vz::UtcTime t) {
  std::lock_guard lk(mu_);
  now_ = t;
}

// Takes no lock because handlers call it while action holds mu_, and a std::mutex cannot be locked
// again by its owner.
vz::UtcTime FakeDeveloperServices::now() const { return now_ ? *now_ : vz::utc_now(); }

vz::PlistDict FakeDeveloperServices::error_reply(int64_t code, const std::string& result_string,
                                                 std::optional<std::string> user_string) {
  vz::PlistDict d;
  d.set("resultCode", code);
  d.set("resultString", result_string);
  if (user_string) d.set("userString", *user_string);
  return d;
}

FakeResponse FakeDeveloperServices::plist_response(const vz::PlistDict& reply, int status) {
  return FakeResponse{status, {{"Content-Type", "text/x-xml-plist"}}, vz::plist_to_xml(vz::Plist(reply)).value()};
}

vz::PlistDict FakeDeveloperServices::app_id_dict(const AppIdRecord& a) {
  vz::PlistDict d;
  d.set("appIdId", a.app_id_id);
  d.set("name", a.name);
  d.set("appIdPlatform", "ios");
  d.set("prefix", "TEAM123456");
  d.set("identifier", a.identifier);
  d.set("isWildCard", false);
  d.set("isDuplicate", false);
  d.set("features", a.features);
  d.set("expirationDate", vz::PlistDate{a.expiration});
  return d;
}

FakeResponse FakeDeveloperServices::handle(const FakeRequest& r) {
  std::string path = r.path();
  if (path.starts_with(kBundleIdsPrefix)) {
    if (auto scripted = scripted_.take(path)) return *scripted;
    return bundle_id_patch(r, path.substr(kBundleIdsPrefix.size()));
  }
  if (!path.starts_with(kActionPrefix) || !path.ends_with(".action")) return FakeResponse{404, {}, "not found"};
  // The 7 is the length of ".action". The prefix ends in "/" and the suffix has none, so they
  // cannot overlap and the length cannot go below zero. "/services/QH65B2/ios/listAppIds.action"
  // leaves "ios/listAppIds", which splits into platform "ios" and action "listAppIds"; without a
  // slash the platform stays empty.
  std::string rest = path.substr(kActionPrefix.size(), path.size() - kActionPrefix.size() - 7);
  std::string platform;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    platform = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  // A slash that is still there means more than one segment before the action name.
  if (rest.empty() || rest.find('/') != std::string::npos) return FakeResponse{404, {}, "not found"};
  if (auto scripted = scripted_.take("action:" + rest)) return *scripted;
  return action(r, platform, rest);
}

FakeResponse FakeDeveloperServices::action(const FakeRequest& r, const std::string& platform, const std::string& name) {
  if (r.method != "POST") return FakeResponse{405, {}, "method not allowed"};
  // The search includes the "?", so clientId has to be the first query parameter.
  if (r.target.find("?clientId=XABBG36SBA") == std::string::npos) return FakeResponse{400, {}, "no clientId"};
  auto parsed = vz::parse_plist(r.body);
  if (!parsed || !parsed->as_dict() || !envelope_ok(*parsed->as_dict())) return FakeResponse{400, {}, "bad envelope"};

  std::lock_guard lk(mu_);
  Call call{name, platform, *parsed->as_dict(), r};
  // Recorded before the handler lookup and the session check, so calls() also shows unknown
  // actions and expired sessions, but not requests with a bad envelope.
  calls_.push_back(call);
  auto handler = handlers_.find(name);
  if (handler == handlers_.end()) return FakeResponse{404, {}, "unknown action"};

  // The token and identity must match the state, while the other three headers need only be
  // present. A failure is still HTTP 200, with the code inside the property list.
  bool session_ok = r.header("X-Apple-GS-Token") == state_.token &&
                    r.header("X-Apple-I-Identity-Id") == state_.adsid && !r.header("X-Apple-I-MD").empty() &&
                    !r.header("X-Apple-I-MD-M").empty() && !r.header("X-Mme-Device-Id").empty();
  vz::PlistDict reply;
  if (!session_ok) {
    reply = error_reply(kSessionExpired, "Your session has expired. Please log in.",
                        std::string("Your session has expired. Please log in."));
  } else {
    reply = handler->second(call, state_);
  }
  // Handlers that succeed can leave the code out; it is put in front so that it comes first in the
  // reply.
  if (!reply.contains("resultCode")) reply.items.insert(reply.items.begin(), {"resultCode", vz::Plist(0)});
  reply.set("protocolVersion", "QH65B2");
  // envelope_ok has already required a requestId string, so the pointer is not null here.
  reply.set("requestId", *text(call.request, "requestId"));
  FakeResponse response = plist_response(reply);
  // The reply is complete by now; the gate delays its sending, not the change to the state.
  if (auto held = holds_.find(name); held != holds_.end() && !held->second.empty()) {
    response.gate = held->second.front();
    held->second.erase(held->second.begin());
  }
  return response;
}

vz::PlistDict FakeDeveloperServices::list_teams(const Call&) {
  vz::PlistArray teams;
  for (const Team& t : state_.teams) {
    vz::PlistDict d;
    d.set("name", t.name);
    d.set("teamId", t.team_id);
    d.set("type", t.type);
    d.set("status", t.status);
    vz::PlistArray ms;
    for (const auto& m : t.memberships) {
      vz::PlistDict md;
      md.set("name", m);
      md.set("platform", "ios");
      ms.push_back(md);
    }
    d.set("memberships", ms);
    teams.push_back(d);
  }
  vz::PlistDict out;
  out.set("teams", teams);
  return out;
}

vz::PlistDict FakeDeveloperServices::list_app_ids(const Call& c) {
  const std::string* team_id = text(c.request, "teamId");
  if (!team_id) return error_reply(kMissingField, "teamId is required");
  if (!state_.team(*team_id)) return error_reply(kInvalidTeam, "No team with this teamId", std::string("Unknown team"));
  vz::UtcTime t = now();
  vz::PlistArray list;
  for (const AppIdRecord& a : state_.app_ids[*team_id]) {
    // Expired records stay in the state and are only left out of the list.
    if (a.expiration > t) list.push_back(app_id_dict(a));
  }
  vz::PlistDict out;
  out.set("appIds", list);
  out.set("maxQuantity", state_.max_app_ids);
  out.set("availableQuantity", state_.available_app_ids(t));
  return out;
}

vz::PlistDict FakeDeveloperServices::add_app_id(const Call& c) {
  const std::string* team_id = text(c.request, "teamId");
  const std::string* identifier = text(c.request, "identifier");
  const std::string* name = text(c.request, "name");
  if (!team_id || !identifier || !name) return error_reply(kMissingField, "teamId, identifier and name are required");
  if (!state_.team(*team_id)) return error_reply(kInvalidTeam, "No team with this teamId", std::string("Unknown team"));
  for (char ch : *name) {
    // The cast matters because std::isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != ' ') {
      return error_reply(kMissingField, "Invalid name", std::string("The name may contain only letters and digits."));
    }
  }
  vz::UtcTime t = now();
  auto& list = state_.app_ids[*team_id];
  for (const AppIdRecord& a : list) {
    // Checked before the quota, so repeating a live identifier reports it as unavailable even when
    // the limit is reached. An expired one can be registered again.
    if (a.identifier == *identifier && a.expiration > t) {
      return error_reply(kAppIdUnavailable, "An App ID with Identifier '" + *identifier + "' is not available.",
                         "An App ID with Identifier '" + *identifier +
                             "' is not available. Please enter a different string.");
    }
  }
  if (state_.available_app_ids(t) <= 0) {
    return error_reply(kAppIdLimit, "Maximum App ID limit reached.",
                       std::string("You have reached the maximum number of App IDs for this week."));
  }
  AppIdRecord rec;
  char id[16];
  // The counter is shared by all teams, so ids are unique across them: 1 gives "FAKEAID001".
  std::snprintf(id, sizeof id, "FAKEAID%03d", state_.next_id++);
  rec.app_id_id = id;
  rec.identifier = *identifier;
  rec.name = *name;
  // Starts switched off; an updateAppId call has to turn it on before
  // assignApplicationGroupToAppId accepts this App ID.
  rec.features.set("APG3427HIY", false);
  rec.expiration = t + state_.app_id_lifetime;
  // The quota counts these stamps and not the records, and they are not kept per team, so all
  // teams draw on one allowance.
  state_.app_id_creations.push_back(t);
  list.push_back(rec);
  vz::PlistDict out;
  out.set("appId", app_id_dict(rec));
  return out;
}

vz::PlistDict FakeDeveloperServices::update_app_id(const Call& c) {
  const std::string* team_id = text(c.request, "teamId");
  const std::string* app_id_id = text(c.request, "appIdId");
  if (!team_id || !app_id_id) return error_reply(kMissingField, "teamId and appIdId are required");
  if (!state_.team(*team_id)) return error_reply(kInvalidTeam, "No team with this teamId", std::string("Unknown team"));
  for (AppIdRecord& a : state_.app_ids[*team_id]) {
    if (a.app_id_id != *app_id_id) continue;
    for (const auto& [k, v] : c.request.items) {
      // Whatever is not envelope or addressing is taken as a feature and stored with the value
      // that was sent, with no list of known keys.
      if (k == "clientId" || k == "protocolVersion" || k == "requestId" || k == "userLocale" || k == "teamId" ||
          k == "appIdId")
        continue;
      a.features.set(k, v);
    }
    vz::PlistDict out;
    out.set("appId", app_id_dict(a));
    return out;
  }
  return error_reply(kNoSuchAppId, "There is no App ID with this id.", std::string("The App ID could not be found."));
}

FakeResponse FakeDeveloperServices::bundle_id_patch(const FakeRequest& r, const std::string& raw_id) {
  std::lock_guard lk(mu_);
  // Recorded before the checks, so tests also see refused requests.
  json_requests_.push_back(r);
  if (r.method != "PATCH") return FakeResponse{405, {}, ""};
  // One path segment: a raw "/" means some other resource.
  auto id = percent_decode(raw_id);
  if (raw_id.empty() || raw_id.find('/') != std::string::npos || !id) return json_response(404, {{"errors", "not found"}});
  if (r.header("Content-Type") != "application/vnd.api+json" || r.header("Accept") != "application/vnd.api+json") {
    return json_response(415, {{"errors", "unsupported media type"}});
  }
  if (r.header("X-Apple-GS-Token") != state_.token || r.header("X-Apple-I-Identity-Id") != state_.adsid) {
    return json_response(401, {{"errors", "unauthorized"}});
  }
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.contains("data") || !body["data"].is_object()) {
    return json_response(400, {{"errors", "bad body"}});
  }
  const auto& data = body["data"];
  if (data.value("id", "") != *id || data.value("type", "") != "bundleIds") return json_response(409, {{"errors", "id mismatch"}});
  // Without attributes the team is empty and the request ends in the 404 at the bottom.
  std::string team = data.contains("attributes") ? data["attributes"].value("teamId", "") : "";
  for (AppIdRecord& a : state_.app_ids[team]) {
    if (a.app_id_id != *id) continue;
    try {
      // at() throws on a missing key and get on a wrong type, and the catch turns both into a 400.
      // Names are added to those from earlier requests, not put in their place.
      for (const auto& cap : data.at("relationships").at("bundleIdCapabilities").at("data")) {
        a.capabilities.push_back(cap.at("relationships").at("capability").at("data").at("id").get<std::string>());
      }
    } catch (const nlohmann::json::exception&) {
      return json_response(400, {{"errors", "bad capabilities"}});
    }
    return json_response(200, {{"data", {{"id", *id}, {"type", "bundleIds"}}}});
  }
  return json_response(404, {{"errors", "no such bundle id"}});
}

}  // namespace fakes::apple
