/*
 * Sends two kinds of request, each a dictionary with an action number, to a device service and
 * judges the replies. Each client method sends one dictionary, reads one reply and hands it to a
 * parser, so the free functions hold the message format and the client holds the connection.
 * Requests and replies share that one connection, so a call should finish before the next starts.
 */
#include "ostrel/services/amfi.hpp"

#include "ostrel/services/service_connect.hpp"

namespace ostrel::services::amfi {

vz::PlistDict reveal_developer_mode_request() {
  vz::PlistDict req;
  req.set("action", 0);
  return req;
}

vz::PlistDict trust_app_signer_request(std::string profile_uuid) {
  vz::PlistDict req;
  req.set("action", 4);
  req.set("input_profile_uuid", std::move(profile_uuid));
  return req;
}

// Tests only that the key is present, so a reply with success set to false passes too.
vz::Status check_reveal_reply(const vz::PlistDict& reply) {
  if (!reply.contains("success")) {
    return unexpected_response("missing success key in reveal developer mode response");
  }
  return vz::ok();
}

// An error means the reply was malformed or success was not true; otherwise the result is the
// reply's own status, so false is a valid answer.
vz::Result<bool> parse_trust_reply(const vz::PlistDict& reply) {
  const vz::Plist* success = reply.find("success");
  if (!success || !success->is_bool() || !*success->as_bool()) {
    return unexpected_response("missing or false success key in trust app signer response");
  }
  const vz::Plist* status = reply.find("status");
  if (!status || !status->is_bool()) {
    return unexpected_response("missing status boolean in trust app signer response");
  }
  return *status->as_bool();
}

vz::Task<vz::Result<AmfiClient>> AmfiClient::connect(const OstrelProvider& provider) {
  VZ_CO_TRY(DeviceConnection conn, co_await connect_service(provider, kService));
  conn.set_message_limit(kSmallServiceMessage);
  co_return AmfiClient(std::move(conn));
}

vz::Task<vz::Status> AmfiClient::reveal_developer_mode() {
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(reveal_developer_mode_request()));
  VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
  co_return check_reveal_reply(reply);
}

vz::Task<vz::Result<bool>> AmfiClient::trust_app_signer(std::string profile_uuid) {
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(trust_app_signer_request(std::move(profile_uuid))));
  VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
  co_return parse_trust_reply(reply);
}

}  // namespace ostrel::services::amfi
