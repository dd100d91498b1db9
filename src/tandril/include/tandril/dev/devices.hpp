// Registered devices of a developer team: listing them, adding one and
// making sure a phone is registered before an app is signed for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"

namespace tandril::dev::devices {

inline constexpr std::string_view kLogTarget = "tandril::dev::devices";
// Apple's answer when the device is on the team already.
inline constexpr int64_t kDeviceAlreadyRegistered = 35;

struct DeveloperDevice {
  std::optional<std::string> name;
  std::optional<std::string> device_id;  // deviceId
  std::string device_number;             // deviceNumber: the UDID
  std::optional<std::string> status;
};

vz::Result<DeveloperDevice> read_developer_device(const vz::Plist& value);

vz::Task<vz::Result<std::vector<DeveloperDevice>>> list_devices(
    const DeveloperSession& session, const DeveloperTeam& team, std::optional<DeveloperDeviceType> type = std::nullopt);
vz::Task<vz::Result<DeveloperDevice>> add_device(const DeveloperSession& session, const DeveloperTeam& team,
                                                 std::string name, std::string udid,
                                                 std::optional<DeveloperDeviceType> type = std::nullopt);
// Lists the team's devices and registers the phone when no device has
// exactly this UDID; Apple's "already registered" (35) counts as success.
vz::Task<vz::Status> ensure_device_registered(const DeveloperSession& session, const DeveloperTeam& team,
                                              std::string udid, std::string name,
                                              std::optional<DeveloperDeviceType> type = std::nullopt);

}  // namespace tandril::dev::devices

namespace tandril::dev {
using devices::DeveloperDevice;
}
