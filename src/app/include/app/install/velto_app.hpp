// The service's own iPhone app: its per-phone key and this computer's id
// written into its Info.plist before signing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/install/install.hpp"
#include "app/phone.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// The bundle identifier of the service's own iPhone app.
inline constexpr std::string_view kVeltoBundleId = "one.velto.ios";

// Writes VeltoDeviceUDID, VeltoZozevadirSecret and VeltoZozevadirId into the
// app's Info.plist. The error is one user sentence.
vz::Status prepare_velto_app(const std::filesystem::path& app_dir, const std::string& udid, const std::string& key,
                             const std::string& companion_id);

// Whether the unpacked app is the service's own: the package itself carries
// the id (a request cannot make another package the service app) and keeps it.
bool is_velto_app_package(const UnpackedApp& app);

// The key step: the phone's key (made once, kept in the wireless list) and
// the Info.plist changes. The error is one user sentence.
vz::Status velto_app_key_step(AppState& state, const Phone& phone, const std::filesystem::path& app_dir);

}  // namespace velto_zozevadir_lib
