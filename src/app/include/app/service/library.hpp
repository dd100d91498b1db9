// The window's install of one app of the user's Velto account: the command
// checks the link, the Apple ID and the phone, records the app as being made
// and runs the device-build install in the background.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/updater.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

inline constexpr std::string_view kConnectVeltoFirst = "Connect Velto Zozevadir to your Velto account first.";
inline constexpr std::string_view kSignInFirst = "Sign in with your Apple ID first.";
inline constexpr std::string_view kPlugInIphone = "Plug your iPhone into this computer, then try again.";
// What `making` shows when the install could not even begin.
inline constexpr std::string_view kNoServiceClient =
    "Zozevadir could not open its connection to Velto, so restart it and try again.";

// The command: starts the install and answers at once (also when one is
// already in progress); fails with one sentence. `env` gives the phone list
// and the clock of the job wait.
vz::Task<vz::Status> install_app(std::shared_ptr<AppState> state, std::string app_id, std::string app_name,
                                 std::string bundle_id, std::optional<std::string> udid,
                                 UpdaterEnv env = UpdaterEnv::real({}));

// The background task the command starts: the install, then the outcome in
// `making`, then the updater's wake-up.
vz::Task<void> run_library_install(std::shared_ptr<AppState> state, std::string token, std::string app_id,
                                   std::string app_name, std::string bundle_id, std::string udid,
                                   UpdaterClock clock);

}  // namespace velto_zozevadir_lib
