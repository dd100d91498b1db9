// The phone's AMFI lockdown service: reveal the Developer Mode switch, and
// trust the developer certificate that signed an installed app.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/provider.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace ostrel::services::amfi {

inline constexpr std::string_view kService = "com.apple.amfi.lockdown";

vz::PlistDict reveal_developer_mode_request();
vz::PlistDict trust_app_signer_request(std::string profile_uuid);
// Only the presence of `success` counts.
vz::Status check_reveal_reply(const vz::PlistDict& reply);
// `success` must be true; returns `status`.
vz::Result<bool> parse_trust_reply(const vz::PlistDict& reply);

class AmfiClient {
 public:
  explicit AmfiClient(DeviceConnection connection) : connection_(std::move(connection)) {}
  static vz::Task<vz::Result<AmfiClient>> connect(const OstrelProvider& provider);
  vz::Task<vz::Status> reveal_developer_mode();
  vz::Task<vz::Result<bool>> trust_app_signer(std::string profile_uuid);

 private:
  DeviceConnection connection_;
};

}  // namespace ostrel::services::amfi

namespace ostrel {
using services::amfi::AmfiClient;
}
