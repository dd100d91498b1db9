// The window's commands that start install jobs: the service's own iPhone
// app, and an app installed before, again from its kept package.
#pragma once

#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "app/command_result.hpp"
#include "vz/async.hpp"

namespace velto_zozevadir_lib {

// Asks the service for a build of its app for a trusted phone (the one with
// `udid` when given) and starts the job; answers the job id.
vz::Task<CommandResult> install_velto_app(AppHandle app, std::optional<std::string> udid);
// Starts a job for the recorded app on that phone from its kept package;
// answers the job id.
vz::Task<CommandResult> reinstall(AppHandle app, std::string bundle_id, std::string udid);

}  // namespace velto_zozevadir_lib
