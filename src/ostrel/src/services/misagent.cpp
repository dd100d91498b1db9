/*
 * Fetches all provisioning profiles from a device as raw bytes, one string per profile. copy_all
 * sends a single request, reads a single reply and leaves its checking to the parser. The profile
 * contents are not interpreted.
 */
#include "ostrel/services/misagent.hpp"

#include "ostrel/services/service_connect.hpp"
#include "vz/log.hpp"

namespace ostrel::services::misagent {

constexpr std::string_view kTarget = "ostrel::services::misagent";

vz::PlistDict copy_all_request() {
  vz::PlistDict req;
  req.set("MessageType", "CopyAll");
  req.set("ProfileType", "Provisioning");
  return req;
}

// The result is all or nothing: one entry that is not data fails the whole call, even if earlier
// entries were good. An empty array succeeds with an empty list.
vz::Result<std::vector<std::string>> parse_copy_all_reply(vz::PlistDict reply) {
  vz::Plist* payload = reply.find("Payload");
  if (!payload || !payload->as_array()) {
    vz::log::warn(kTarget, "Did not get a payload of provisioning profiles as an array");
    return unexpected_response("missing Payload array in CopyAll response");
  }
  std::vector<std::string> profiles;
  for (vz::Plist& item : *payload->as_array()) {
    auto* data = std::get_if<vz::PlistData>(&item.v);
    if (!data) {
      vz::log::warn(kTarget, "Misagent CopyAll did not return data plists");
      return unexpected_response("CopyAll Payload array contains non-data entry");
    }
    // The bytes are moved out of the reply, which this function owns because it takes it by value.
    profiles.push_back(std::move(data->bytes));
  }
  return profiles;
}

vz::Task<vz::Result<MisagentClient>> MisagentClient::connect(const OstrelProvider& provider) {
  VZ_CO_TRY(DeviceConnection conn, co_await connect_service(provider, kService));
  co_return MisagentClient(std::move(conn));
}

vz::Task<vz::Result<std::vector<std::string>>> MisagentClient::copy_all() {
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(copy_all_request()));
  VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
  co_return parse_copy_all_reply(std::move(reply));
}

}  // namespace ostrel::services::misagent
