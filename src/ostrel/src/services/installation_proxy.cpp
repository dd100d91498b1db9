/*
 * Looks up installed apps and installs packages through a device service. Free functions build the
 * requests and read the replies, while the client moves them over its connection. A lookup is one
 * request and one reply, but an install is one request followed by a stream of replies that must
 * be read until one reports completion or an error.
 */
#include "ostrel/services/installation_proxy.hpp"

#include <algorithm>

#include "ostrel/services/service_connect.hpp"

namespace ostrel::services::installation_proxy {

// Without a type, "Any" is sent. Absent bundle_ids leave the BundleIDs key out, while an empty
// list still sends an empty array.
vz::PlistDict lookup_request(std::optional<std::string> application_type,
                             std::optional<std::vector<std::string>> bundle_ids) {
  vz::PlistDict options;
  options.set("ApplicationType", application_type.value_or("Any"));
  if (bundle_ids) {
    vz::PlistArray ids;
    for (auto& id : *bundle_ids) ids.emplace_back(std::move(id));
    options.set("BundleIDs", std::move(ids));
  }
  vz::PlistDict req;
  req.set("Command", "Lookup");
  req.set("ClientOptions", std::move(options));
  return req;
}

// Takes the reply by value so that the entries can be moved out of it instead of copied.
vz::Result<LookupResult> parse_lookup_reply(vz::PlistDict reply) {
  vz::Plist* found = reply.find("LookupResult");
  if (!found || !found->as_dict()) return unexpected_response("missing LookupResult dictionary in response");
  LookupResult out;
  for (auto& [id, attributes] : found->as_dict()->items) out.emplace(std::move(id), std::move(attributes));
  return out;
}

vz::PlistDict install_request(std::string package_path) {
  vz::PlistDict options;
  options.set("PackageType", "Developer");
  vz::PlistDict req;
  req.set("Command", "Install");
  req.set("ClientOptions", std::move(options));
  req.set("PackagePath", std::move(package_path));
  return req;
}

// An error description is checked first and overrides any progress in the same reply. A reply with
// neither PercentComplete nor Status is still accepted as an update that changes nothing, so the
// install loop simply reads on.
vz::Result<InstallUpdate> parse_install_reply(const vz::PlistDict& reply) {
  if (const vz::Plist* desc = reply.find("ErrorDescription"); desc && desc->as_string()) {
    return installation_proxy_error(InstallationProxyError::OperationFailed, *desc->as_string());
  }
  InstallUpdate update;
  if (const vz::Plist* pc = reply.find("PercentComplete")) update.percent = pc->as_uint();
  if (const vz::Plist* status = reply.find("Status"); status && status->as_string()) {
    update.complete = *status->as_string() == "Complete";
  }
  return update;
}

// Maps an install percentage onto the last 30 percent of a larger job, in whole hundredths: 55
// gives 70 + 165 / 10 = 86, returned as 0.86. Clamping to 100 first caps the result at 1.0 and
// keeps the multiplication from overflowing.
double install_job_progress(uint64_t percent) {
  uint64_t p = std::min<uint64_t>(percent, 100);
  uint64_t whole = 70 + (3 * p) / 10;
  return static_cast<double>(whole) / 100.0;
}

vz::Task<vz::Result<InstallationProxyClient>> InstallationProxyClient::connect(const OstrelProvider& provider) {
  VZ_CO_TRY(DeviceConnection conn, co_await connect_service(provider, kService));
  co_return InstallationProxyClient(std::move(conn));
}

vz::Task<vz::Result<LookupResult>> InstallationProxyClient::lookup(
    std::optional<std::string> application_type, std::optional<std::vector<std::string>> bundle_ids) {
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(lookup_request(std::move(application_type), std::move(bundle_ids))));
  VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
  co_return parse_lookup_reply(std::move(reply));
}

vz::Task<vz::Status> InstallationProxyClient::install(std::string package_path,
                                                      const std::function<void(uint64_t)>& progress) {
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(install_request(std::move(package_path))));
  for (;;) {
    VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
    VZ_CO_TRY(InstallUpdate update, parse_install_reply(reply));
    // Runs before the completion check, so a percentage in the final reply is reported too. The
    // first test is for presence, so 0 percent is also passed on.
    if (update.percent && progress) progress(*update.percent);
    if (update.complete) co_return vz::ok();
  }
}

}  // namespace ostrel::services::installation_proxy
