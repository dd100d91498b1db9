// wireless.json: this computer's companion id and the phones set up for the
// service's iPhone app (their Wi-Fi state, shared key and last address).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vz/result.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct AppState;

struct WirelessDevice {
  std::string udid;
  std::string name;
  std::optional<vz::UtcTime> wifiEnabledAt;
  std::optional<std::string> launcherSecret;
  std::optional<vz::UtcTime> wifiRefusedAt;
  std::optional<std::string> lastIp;
  std::optional<vz::UtcTime> setUpAt;

  bool operator==(const WirelessDevice&) const = default;
};

struct Wireless {
  std::string zozevadirId;
  std::vector<WirelessDevice> devices;

  bool operator==(const Wireless&) const = default;
};

std::string wireless_text(const Wireless& w);
std::optional<Wireless> parse_wireless(std::string_view text);
// Reads wireless.json at start; a damaged file is kept aside and gives an empty value.
Wireless load_wireless(const std::filesystem::path& data_dir);
// Owner-only from the temporary file on; failures are logged, not returned.
void save_wireless(const std::filesystem::path& data_dir, const Wireless& w);

// The first record of `udid`, added (with `name`) when there is none.
WirelessDevice& find_or_add_device(Wireless& w, const std::string& udid, const std::string& name);

std::string zozevadir_id(AppState& state);
std::optional<std::string> launcher_secret_for(AppState& state, const std::string& udid);
std::vector<std::string> wifi_enabled_phones(AppState& state);
std::vector<std::pair<std::string, std::string>> wifi_devices(AppState& state);
void mark_wifi_refused(AppState& state, const std::string& udid, const std::string& name);
void mark_wifi_enabled(AppState& state, const std::string& udid, const std::string& name);
void note_device_address(AppState& state, const std::string& udid, const boost::asio::ip::address& ip);

}  // namespace velto_zozevadir_lib
