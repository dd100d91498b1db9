// What the team's developer account needs before an app can be signed for it:
// an App ID for every bundle that gets one, an app group shared by them, the
// app-groups feature turned on for each, and a provisioning profile each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tandril/dev/app_groups.hpp"
#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"
#include "tandril/sideload/bundle.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace tandril::sideload {

// The App ID feature that lets an App ID use app groups.
inline constexpr std::string_view kAppGroupsFeature = "APG3427HIY";

// The identifiers of the bundles that get an App ID: the main bundle first,
// then every app extension (an empty text for a bundle without one).
std::vector<std::string> app_id_bundle_identifiers(const Bundle& main);

// Registers the missing App IDs within the team's quota and answers the
// team's App IDs of these bundles, in the order Apple lists them. The App ID
// list is read from Apple right before, never taken from the session's kept
// lists.
vz::Task<vz::Result<std::vector<dev::AppId>>> register_app_ids(const dev::DeveloperSession& session,
                                                               const dev::DeveloperTeam& team, const Bundle& main);

// The quota check of register_app_ids, ahead of any change at Apple: fails
// as the registration would when Apple has fewer App IDs available than
// `identifiers` (as signing_bundle_identifiers gives them) lack.
vz::Task<vz::Status> check_app_id_quota(const dev::DeveloperSession& session, const dev::DeveloperTeam& team,
                                        const std::vector<std::string>& identifiers);

// "group." and the new main identifier; for SideStore+LiveContainer
// "group.com.SideStore.SideStore." and the team id.
std::string app_group_identifier(std::optional<SpecialApp> kind, const std::string& new_main_identifier,
                                 const std::string& team_id);

// The team's group with that identifier, added when it is missing.
vz::Task<vz::Result<dev::ApplicationGroup>> register_app_groups(const dev::DeveloperSession& session,
                                                                const dev::DeveloperTeam& team,
                                                                const std::string& name,
                                                                const std::string& identifier);

// Turns on the app-groups feature of every App ID (updating `app_ids` with
// Apple's answer), assigns the group and, when asked, the increased memory
// limit.
vz::Task<vz::Status> configure_app_ids(const dev::DeveloperSession& session, const dev::DeveloperTeam& team,
                                       std::vector<dev::AppId>& app_ids, const dev::ApplicationGroup& group,
                                       bool increased_memory);

}  // namespace tandril::sideload
