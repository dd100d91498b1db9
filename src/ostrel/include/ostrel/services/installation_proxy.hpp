// The phone's installation proxy: which apps are installed (Lookup) and the
// install of an app that has been copied to the staging area (Install).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/provider.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace ostrel::services::installation_proxy {

inline constexpr std::string_view kService = "com.apple.mobile.installation_proxy";

using LookupResult = std::map<std::string, vz::Plist>;

vz::PlistDict lookup_request(std::optional<std::string> application_type,
                             std::optional<std::vector<std::string>> bundle_ids);
vz::Result<LookupResult> parse_lookup_reply(vz::PlistDict reply);

vz::PlistDict install_request(std::string package_path);

// What one reply of the Install stream says.
struct InstallUpdate {
  std::optional<uint64_t> percent;
  bool complete = false;
};
// An `ErrorDescription` fails the install (before any percentage is taken).
vz::Result<InstallUpdate> parse_install_reply(const vz::PlistDict& reply);

// The job progress of an install at `percent`: (70 + 0.3 p, fraction cut off) / 100.
double install_job_progress(uint64_t percent);

class InstallationProxyClient {
 public:
  explicit InstallationProxyClient(DeviceConnection connection) : connection_(std::move(connection)) {}
  static vz::Task<vz::Result<InstallationProxyClient>> connect(const OstrelProvider& provider);

  vz::Task<vz::Result<LookupResult>> lookup(std::optional<std::string> application_type = std::nullopt,
                                            std::optional<std::vector<std::string>> bundle_ids = std::nullopt);
  // Returns when the phone reports "Complete"; `progress` gets each percentage.
  vz::Task<vz::Status> install(std::string package_path, const std::function<void(uint64_t)>& progress);

  DeviceConnection& connection() { return connection_; }

 private:
  DeviceConnection connection_;
};

}  // namespace ostrel::services::installation_proxy

namespace ostrel {
using services::installation_proxy::InstallationProxyClient;
}
