// Team provisioning profiles: the signed profile that the developer services
// hand out for one App ID of the team.
#pragma once

#include <optional>
#include <string>

#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"
#include "vz/time.hpp"

namespace tandril::dev::app_ids {

struct ProvisioningProfile {
  std::string encoded_profile;  // encodedProfile: the profile file, a CMS SignedData
  std::string filename;
  std::string provisioning_profile_id;  // provisioningProfileId
  std::string name;
  std::string status;
  std::string type;
  std::string distribution_method;                // distributionMethod
  std::optional<std::string> pro_pro_platform;    // proProPlatorm (sic)
  std::string uuid;                               // UUID
  vz::UtcTime date_expire;                        // dateExpire
  std::optional<std::string> managing_app;        // managingApp
  std::string app_id_id;                          // appIdId
  bool is_template_profile = false;               // isTemplateProfile
  std::optional<bool> is_team_profile;            // isTeamProfile
  std::optional<bool> is_free_provisioning_profile;  // isFreeProvisioningProfile
};

vz::Result<ProvisioningProfile> read_provisioning_profile(const vz::Plist& value);

// The profile bytes are not opened here; the signer's profile reader does that.
vz::Task<vz::Result<ProvisioningProfile>> download_team_provisioning_profile(
    const DeveloperSession& session, const DeveloperTeam& team, const AppId& app_id,
    std::optional<DeveloperDeviceType> type = std::nullopt);

}  // namespace tandril::dev::app_ids

namespace tandril::dev {
using app_ids::ProvisioningProfile;
}
