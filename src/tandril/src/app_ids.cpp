// App IDs and the increased-memory-limit capability.
#include "tandril/dev/app_ids.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "tandril/error.hpp"
#include "tandril/util/plist_record.hpp"
#include "vz/json.hpp"

namespace tandril::dev::app_ids {
namespace {
namespace ds = developer_session;
}

// The identifier, name, feature and id fields go through the plain accessors and expirationDate
// through an optional one, so an App ID without a date can still be read. Listing, adding and
// updating all use this function as their reader, so a field made mandatory here becomes mandatory
// in all three replies.
vz::Result<AppId> read_app_id(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "AppId"));
  AppId a;
  VZ_TRY(a.app_id_id, r.string("appIdId"));
  VZ_TRY(a.identifier, r.string("identifier"));
  VZ_TRY(a.name, r.string("name"));
  VZ_TRY(a.features, r.dict("features"));
  VZ_TRY(a.expiration_date, r.optional_date("expirationDate"));
  return a;
}

// The two quotas are optional and differ in type: maxQuantity is read as unsigned,
// availableQuantity as signed, so a negative remaining count can be represented. Each element of
// appIds passes through read_app_id.
vz::Result<ListAppIdsResponse> read_list_app_ids(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "ListAppIdsResponse"));
  ListAppIdsResponse out;
  VZ_TRY(out.app_ids, r.list<AppId>("appIds", &read_app_id));
  VZ_TRY(out.max_quantity, r.optional_unsigned("maxQuantity"));
  VZ_TRY(out.available_quantity, r.optional_signed("availableQuantity"));
  return out;
}

// Drops every byte that is not an ASCII letter or digit, so "My App 2!" becomes "MyApp2".
// Multi-byte UTF-8 characters vanish whole, since none of their bytes fall in the kept ranges. If
// nothing is left, the result is "App", so the name is never empty.
std::string sanitize_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) out.push_back(c);
  }
  return out.empty() ? std::string("App") : out;
}

// Uses the whole-reply call, not send_request_for_key, because the quotas sit beside the appIds
// list and picking out one key would lose them.
vz::Task<vz::Result<ListAppIdsResponse>> list_app_ids(const DeveloperSession& session, const DeveloperTeam& team,
                                                      std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  auto reply = co_await ds::send_developer_request(session, ds::developer_services_url(session, "listAppIds", type),
                                                   std::move(body));
  if (!reply) co_return wrap(reply.error(), "Failed to list developer app IDs");
  // The reply is kept in a named value because it is needed twice: for parsing, and as the
  // attachment when parsing fails.
  vz::Plist whole(std::move(reply).value());
  auto parsed = read_list_app_ids(whole);
  if (!parsed) {
    // The message carries only the parser's text. The reply itself travels as a separate
    // attachment, so keep its contents out of the formatted string.
    co_return attach(message(fmt::format("Failed to deserialize app id response: {}", parsed.error().message())),
                     SensitivePlistAttachment{*whole.as_dict()});
  }
  co_return std::move(parsed).value();
}

// The identifier is sent exactly as given, but the name is sanitized first, so the name registered
// can differ from the one passed in. Session and team are references held by a coroutine and must
// outlive the awaited task.
vz::Task<vz::Result<AppId>> add_app_id(const DeveloperSession& session, const DeveloperTeam& team,
                                       std::string identifier, std::string name,
                                       std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  body.set("identifier", std::move(identifier));
  body.set("name", sanitize_name(name));
  auto added = co_await ds::send_request_for_key<AppId>(session, ds::developer_services_url(session, "addAppId", type),
                                                        std::move(body), "appId", &read_app_id);
  if (!added) co_return wrap(added.error(), "Failed to add developer app ID");
  co_return std::move(added).value();
}

vz::Task<vz::Result<AppId>> update_app_id(const DeveloperSession& session, const DeveloperTeam& team,
                                          const AppId& app_id, vz::PlistDict features,
                                          std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  body.set("appIdId", app_id.app_id_id);
  // Each feature becomes a top-level field of the body, next to teamId and appIdId, not part of a
  // nested dictionary. The entries are appended straight to the item list, so feature keys must
  // not repeat those two names. Taking features by value lets its entries be moved out.
  for (auto& [k, v] : features.items) body.items.emplace_back(std::move(k), std::move(v));
  auto updated = co_await ds::send_request_for_key<AppId>(
      session, ds::developer_services_url(session, "updateAppId", type), std::move(body), "appId", &read_app_id);
  if (!updated) co_return wrap(updated.error(), "Failed to update developer app ID");
  co_return std::move(updated).value();
}

// The base is joined as it stands and the fixed path brings its own leading slash, so
// services_base should not end in one. An id of "AB/1" gives a URL ending in "bundleIds/AB%2F1".
std::string bundle_id_url(std::string_view services_base, std::string_view app_id_id) {
  // The id is Apple's, but it lands in a path: encode it whole so that a "/",
  // "?", "#" or ".." in it cannot change which resource the PATCH reaches.
  return std::string(services_base) + "/services/v1/bundleIds/" +
         boost::urls::encode(app_id_id, boost::urls::unreserved_chars);
}

// Builds the document from the inside out: the capability goes into a one-element array in the
// relationships of a bundleIds resource, which becomes the root's "data". The ordered JSON type
// keeps the keys in the order written here.
std::string increased_memory_limit_body(const DeveloperTeam& team, const AppId& app_id) {
  using J = vz::OrderedJson;
  // In these initializer lists, a list made up of pairs that start with a string turns into an
  // object. Real arrays therefore need an explicit J::array, even the empty settings list.
  J capability = {{"relationships",
                   {{"capability", {{"data", {{"id", "INCREASED_MEMORY_LIMIT"}, {"type", "capabilities"}}}}}}},
                  {"type", "bundleIdCapabilities"},
                  {"attributes", {{"settings", J::array()}, {"enabled", true}}}};
  J data = {{"relationships", {{"bundleIdCapabilities", {{"data", J::array({capability})}}}}},
            {"id", app_id.app_id_id},
            {"attributes",
             {{"hasExclusiveManagedCapabilities", false},
              {"teamId", team.team_id},
              {"bundleType", "bundle"},
              {"identifier", app_id.identifier},
              {"seedId", team.team_id},
              {"name", app_id.name}}},
            {"type", "bundleIds"}};
  J root = {{"data", std::move(data)}};
  // Indent -1 gives compact output and false leaves non-ASCII text as UTF-8. The replace handler
  // turns invalid UTF-8, for example in an App ID name, into U+FFFD; the default handler would
  // throw, and this code reports failures as values.
  return root.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Goes straight to the GrandSlam client instead of the ds helpers used above, since this is a
// PATCH with a JSON body. It therefore has to fetch the session headers, set both media types and
// check the HTTP status itself.
vz::Task<vz::Status> add_increased_memory_limit(const DeveloperSession& session, const DeveloperTeam& team,
                                                const AppId& app_id) {
  auto headers = co_await session.request_headers();
  if (!headers) co_return wrap(headers.error(), "Failed to get anisette headers");
  headers->set("Content-Type", "application/vnd.api+json");
  headers->set("Accept", "application/vnd.api+json");
  // Runs before the request is built and sent, so the change is noted even if a later step fails.
  session.note_change("updateAppId");
  auto request = session.grandslam->patch(bundle_id_url(session.services_base, app_id.app_id_id));
  if (!request) co_return std::move(request).error();
  request->headers.merge(*headers);
  request->body = increased_memory_limit_body(team, app_id);
  // Copied now because the request is moved into send, and the status error below still needs the
  // URL.
  std::string url = request->url;
  auto reply = co_await session.grandslam->send(std::move(*request));
  if (!reply) co_return wrap(reply.error(), "Failed to request increased memory entitlement");
  // A reply with an HTTP error status still counts as a successful send, so it needs its own
  // check. On success the reply body is not read.
  if (reply->is_error_status()) {
    co_return wrap(vz::http::status_error(reply->status, url), "Failed to add increased memory entitlement");
  }
  co_return vz::ok();
}

}  // namespace tandril::dev::app_ids
