// App IDs of a developer team: listing, adding, changing their features and
// the increased-memory-limit capability through Apple's JSON API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"
#include "vz/time.hpp"

namespace tandril::dev::app_ids {

struct AppId {
  std::string app_id_id;  // appIdId
  std::string identifier;
  std::string name;
  vz::PlistDict features;
  std::optional<vz::UtcTime> expiration_date;  // expirationDate
};

struct ListAppIdsResponse {
  std::vector<AppId> app_ids;                 // appIds
  std::optional<uint64_t> max_quantity;       // maxQuantity
  std::optional<int64_t> available_quantity;  // availableQuantity
};

vz::Result<AppId> read_app_id(const vz::Plist& value);
vz::Result<ListAppIdsResponse> read_list_app_ids(const vz::Plist& value);

// Only the ASCII letters and digits of a name; "App" when none are left.
std::string sanitize_name(std::string_view name);

vz::Task<vz::Result<ListAppIdsResponse>> list_app_ids(const DeveloperSession& session, const DeveloperTeam& team,
                                                      std::optional<DeveloperDeviceType> type = std::nullopt);
vz::Task<vz::Result<AppId>> add_app_id(const DeveloperSession& session, const DeveloperTeam& team,
                                       std::string identifier, std::string name,
                                       std::optional<DeveloperDeviceType> type = std::nullopt);
// Sends the team, the App ID and every feature entry in its order.
vz::Task<vz::Result<AppId>> update_app_id(const DeveloperSession& session, const DeveloperTeam& team,
                                          const AppId& app_id, vz::PlistDict features,
                                          std::optional<DeveloperDeviceType> type = std::nullopt);

// The JSON address of one App ID: base + "/services/v1/bundleIds/" + the
// appIdId percent-encoded as one path segment.
std::string bundle_id_url(std::string_view services_base, std::string_view app_id_id);
// The JSON body that turns on INCREASED_MEMORY_LIMIT.
std::string increased_memory_limit_body(const DeveloperTeam& team, const AppId& app_id);
vz::Task<vz::Status> add_increased_memory_limit(const DeveloperSession& session, const DeveloperTeam& team,
                                                const AppId& app_id);

}  // namespace tandril::dev::app_ids

namespace tandril::dev {
using app_ids::AppId;
using app_ids::ListAppIdsResponse;
}  // namespace tandril::dev
