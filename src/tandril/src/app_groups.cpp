// Application groups.
#include "tandril/dev/app_groups.hpp"

#include "tandril/error.hpp"
#include "tandril/util/plist_record.hpp"

namespace tandril::dev::app_groups {
namespace {
namespace ds = developer_session;

// Fits the list reader to the signature send_request_for_key expects, applying
// read_application_group to the elements.
vz::Result<std::vector<ApplicationGroup>> read_groups(const vz::Plist& value) {
  return util::plist::read_list<ApplicationGroup>(value, &read_application_group);
}

}  // namespace

// The identifier and applicationGroup fields are required, and reading stops with an error at the
// first one that fails. The name may be absent. The same reader serves list replies and the single
// group returned by an add.
vz::Result<ApplicationGroup> read_application_group(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "ApplicationGroup"));
  ApplicationGroup g;
  VZ_TRY(g.name, r.optional_string("name"));
  VZ_TRY(g.identifier, r.string("identifier"));
  VZ_TRY(g.application_group, r.string("applicationGroup"));
  return g;
}

// The session and team are held by reference, so both must stay alive until the task finishes.
vz::Task<vz::Result<std::vector<ApplicationGroup>>> list_application_groups(const DeveloperSession& session,
                                                                            const DeveloperTeam& team,
                                                                            std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  // The group list is taken from "applicationGroupList" in the reply and parsed by read_groups.
  auto groups = co_await ds::send_request_for_key<std::vector<ApplicationGroup>>(
      session, ds::developer_services_url(session, "listApplicationGroups", type), std::move(body),
      "applicationGroupList", &read_groups);
  if (!groups) co_return wrap(groups.error(), "Failed to list developer app groups");
  co_return std::move(groups).value();
}

// The name and identifier are taken by value so that the coroutine owns them while it is
// suspended.
vz::Task<vz::Result<ApplicationGroup>> add_application_group(const DeveloperSession& session,
                                                             const DeveloperTeam& team, std::string name,
                                                             std::string identifier,
                                                             std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  // The name sent is the sanitized form, so the created group's name can differ from the argument.
  // The identifier goes out unchanged.
  body.set("name", app_ids::sanitize_name(name));
  body.set("identifier", std::move(identifier));
  // Returns the group as the service describes it, including the applicationGroup value that
  // assign_application_group_to_app_id needs.
  auto group = co_await ds::send_request_for_key<ApplicationGroup>(
      session, ds::developer_services_url(session, "addApplicationGroup", type), std::move(body), "applicationGroup",
      &read_application_group);
  if (!group) co_return wrap(group.error(), "Failed to add developer app group");
  co_return std::move(group).value();
}

vz::Task<vz::Status> assign_application_group_to_app_id(const DeveloperSession& session, const DeveloperTeam& team,
                                                        const ApplicationGroup& group, const AppId& app_id,
                                                        std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  // Assignment refers to the group by its applicationGroup value, not by its identifier, and to
  // the app by app_id_id. A group therefore has to come from a list or add reply first.
  body.set("applicationGroups", group.application_group);
  body.set("appIdId", app_id.app_id_id);
  auto reply = co_await ds::send_developer_request(
      session, ds::developer_services_url(session, "assignApplicationGroupToAppId", type), std::move(body));
  // Only success or failure matters here; the contents of a successful reply are dropped.
  if (!reply) co_return wrap(reply.error(), "Failed to assign developer app group");
  co_return vz::ok();
}

}  // namespace tandril::dev::app_groups
