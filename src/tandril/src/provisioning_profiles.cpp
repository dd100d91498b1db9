// Team provisioning profiles.
#include "tandril/dev/provisioning_profiles.hpp"

#include "tandril/error.hpp"
#include "tandril/util/plist_record.hpp"

namespace tandril::dev::app_ids {
namespace ds = developer_session;

vz::Result<ProvisioningProfile> read_provisioning_profile(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "ProvisioningProfile"));
  ProvisioningProfile p;
  VZ_TRY(p.encoded_profile, r.data("encodedProfile"));
  VZ_TRY(p.filename, r.string("filename"));
  VZ_TRY(p.provisioning_profile_id, r.string("provisioningProfileId"));
  VZ_TRY(p.name, r.string("name"));
  VZ_TRY(p.status, r.string("status"));
  VZ_TRY(p.type, r.string("type"));
  VZ_TRY(p.distribution_method, r.string("distributionMethod"));
  VZ_TRY(p.pro_pro_platform, r.optional_string("proProPlatorm"));
  VZ_TRY(p.uuid, r.string("UUID"));
  VZ_TRY(p.date_expire, r.date("dateExpire"));
  VZ_TRY(p.managing_app, r.optional_string("managingApp"));
  VZ_TRY(p.app_id_id, r.string("appIdId"));
  VZ_TRY(p.is_template_profile, r.boolean("isTemplateProfile"));
  VZ_TRY(p.is_team_profile, r.optional_bool("isTeamProfile"));
  VZ_TRY(p.is_free_provisioning_profile, r.optional_bool("isFreeProvisioningProfile"));
  return p;
}

vz::Task<vz::Result<ProvisioningProfile>> download_team_provisioning_profile(const DeveloperSession& session,
                                                                             const DeveloperTeam& team,
                                                                             const AppId& app_id,
                                                                             std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  body.set("appIdId", app_id.app_id_id);
  auto profile = co_await ds::send_request_for_key<ProvisioningProfile>(
      session, ds::developer_services_url(session, "downloadTeamProvisioningProfile", type), std::move(body),
      "provisioningProfile", &read_provisioning_profile);
  if (!profile) co_return wrap(profile.error(), "Failed to download provisioning profile");
  co_return std::move(profile).value();
}

}  // namespace tandril::dev::app_ids
