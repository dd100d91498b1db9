// Developer teams.
#include "tandril/dev/teams.hpp"

#include "tandril/error.hpp"
#include "tandril/util/plist_record.hpp"

namespace tandril::dev::teams {

// Only teamId is required. A team without a name, type or status is still read, while a missing
// teamId fails the record.
vz::Result<DeveloperTeam> read_team(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "DeveloperTeam"));
  DeveloperTeam t;
  VZ_TRY(t.name, r.optional_string("name"));
  VZ_TRY(t.team_id, r.string("teamId"));
  VZ_TRY(t.type, r.optional_string("type"));
  VZ_TRY(t.status, r.optional_string("status"));
  return t;
}

vz::Result<std::vector<DeveloperTeam>> read_teams(const vz::Plist& value) {
  return util::plist::read_list<DeveloperTeam>(value, &read_team);
}

vz::Task<vz::Result<std::vector<DeveloperTeam>>> list_teams(const DeveloperSession& session, vz::PlistDict* whole) {
  std::string url = developer_services_url(session, "listTeams", DeveloperDeviceType::Any);
  // read_teams converts what the reply holds under "teams", and a failure comes back with the
  // context added below.
  auto teams = co_await developer_session::send_request_for_key<std::vector<DeveloperTeam>>(
      session, std::move(url), std::nullopt, "teams", &read_teams, whole);
  if (!teams) co_return wrap(teams.error(), "Failed to list developer teams");
  co_return std::move(teams).value();
}

std::vector<std::string> membership_names(const vz::PlistArray& memberships) {
  std::vector<std::string> out;
  // Entries without a string name are skipped, while order and duplicates are kept. The result can
  // be shorter than the input, so its positions do not match those of the memberships.
  for (const vz::Plist& m : memberships) {
    const vz::Plist* name = m.get("name");
    if (name && name->as_string()) out.push_back(*name->as_string());
  }
  return out;
}

}  // namespace tandril::dev::teams
