// The phone's profile agent: the provisioning profiles installed on the phone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/provider.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace ostrel::services::misagent {

inline constexpr std::string_view kService = "com.apple.misagent";

vz::PlistDict copy_all_request();
// The signed profiles of a CopyAll reply, in the reply's order.
vz::Result<std::vector<std::string>> parse_copy_all_reply(vz::PlistDict reply);

class MisagentClient {
 public:
  explicit MisagentClient(DeviceConnection connection) : connection_(std::move(connection)) {}
  static vz::Task<vz::Result<MisagentClient>> connect(const OstrelProvider& provider);
  vz::Task<vz::Result<std::vector<std::string>>> copy_all();

 private:
  DeviceConnection connection_;
};

}  // namespace ostrel::services::misagent

namespace ostrel {
using services::misagent::MisagentClient;
}
