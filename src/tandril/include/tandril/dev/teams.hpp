// The developer teams of the signed-in account.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tandril/dev/developer_session.hpp"

namespace tandril::dev::teams {

struct DeveloperTeam {
  std::optional<std::string> name;
  std::string team_id;  // teamId
  std::optional<std::string> type;
  std::optional<std::string> status;
  bool operator==(const DeveloperTeam&) const = default;
};

vz::Result<DeveloperTeam> read_team(const vz::Plist& value);
vz::Result<std::vector<DeveloperTeam>> read_teams(const vz::Plist& value);

// `whole`, when given, receives the whole listTeams reply (the teams'
// memberships are read from it).
vz::Task<vz::Result<std::vector<DeveloperTeam>>> list_teams(const DeveloperSession& session,
                                                            vz::PlistDict* whole = nullptr);

// The `name` texts of a team's raw `memberships` entries, in order; elements
// that are not dictionaries with a text `name` are skipped.
std::vector<std::string> membership_names(const vz::PlistArray& memberships);

}  // namespace tandril::dev::teams

namespace tandril::dev {
using teams::DeveloperTeam;
}
