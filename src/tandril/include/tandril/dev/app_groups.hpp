// Application groups of a developer team: listing them, adding one and
// allowing an App ID to use one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"

namespace tandril::dev::app_groups {

struct ApplicationGroup {
  std::optional<std::string> name;
  std::string identifier;         // "group." and a reverse-DNS name
  std::string application_group;  // applicationGroup: the services' id, sent when assigning
};

vz::Result<ApplicationGroup> read_application_group(const vz::Plist& value);

vz::Task<vz::Result<std::vector<ApplicationGroup>>> list_application_groups(
    const DeveloperSession& session, const DeveloperTeam& team, std::optional<DeveloperDeviceType> type = std::nullopt);
// The name is sent as sanitize_name of it; the identifier unchanged.
vz::Task<vz::Result<ApplicationGroup>> add_application_group(const DeveloperSession& session,
                                                             const DeveloperTeam& team, std::string name,
                                                             std::string identifier,
                                                             std::optional<DeveloperDeviceType> type = std::nullopt);
// Sends the group's applicationGroup id (one string) with the App ID's appIdId.
vz::Task<vz::Status> assign_application_group_to_app_id(const DeveloperSession& session, const DeveloperTeam& team,
                                                        const ApplicationGroup& group, const AppId& app_id,
                                                        std::optional<DeveloperDeviceType> type = std::nullopt);

}  // namespace tandril::dev::app_groups

namespace tandril::dev {
using app_groups::ApplicationGroup;
}
