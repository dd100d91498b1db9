// wireless.json: this computer's companion id and the phones set up for the
// service's iPhone app (their Wi-Fi state, shared key and last address).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// Reads wireless.json at start; a damaged file is kept aside and gives an
// empty value; a file that cannot be read answers the cause and stays.
vz::Result<Wireless> read_wireless(const std::filesystem::path& data_dir);
// The same; a file that cannot be read is logged and gives an empty value.
Wireless load_wireless(const std::filesystem::path& data_dir);
// Owner-only from the temporary file on; failures are logged, not returned.
void save_wireless(const std::filesystem::path& data_dir, const Wireless& w);
// Saves the state's list, unless wireless.json could not be read at start:
// the file is then never written over in this run. Failures are logged too.
vz::Status save_wireless(AppState& state, const Wireless& w);

// The first record of `udid`, added (with `name`) when there is none.
WirelessDevice& find_or_add_device(Wireless& w, const std::string& udid, const std::string& name);

std::string zozevadir_id(AppState& state);
std::optional<std::string> launcher_secret_for(AppState& state, const std::string& udid);
std::vector<std::string> wifi_enabled_phones(AppState& state);
std::vector<std::pair<std::string, std::string>> wifi_devices(AppState& state);
void mark_wifi_refused(AppState& state, const std::string& udid, const std::string& name);
void mark_wifi_enabled(AppState& state, const std::string& udid, const std::string& name);
void note_device_address(AppState& state, const std::string& udid, const boost::asio::ip::address& ip);

// Lower-case hex, two digits a byte.
std::string hex_encode(std::string_view bytes);
// Nothing for an odd length or a character other than 0-9, a-f, A-F.
std::optional<std::string> hex_decode(std::string_view text);

// The 32 key bytes of a phone's stored launcherSecret; nothing for a secret
// that is not hex or not 32 bytes long (an empty key would be one anyone can
// use).
std::optional<std::string> launcher_key_bytes(std::string_view secret);

// The first 8 characters of the companion id when they are letters, digits
// or "-" (the companion's names on the link are made from them); nothing
// otherwise.
std::optional<std::string> companion_id_label(const std::string& companion_id);
// "velto-companion-3f2a9c1e.local.": the companion's host name on the link.
std::optional<std::string> lan_host_name(const std::string& companion_id);

}  // namespace velto_zozevadir_lib
