// Whether this system's own device multiplexer is installed to start when a
// phone is plugged in (so that its socket is rightly absent meanwhile).
#pragma once

#include <filesystem>

namespace vz::platform {

// True when the usbmuxd program is installed together with a udev rule that
// starts it when a phone is plugged in, and no rule of the same name in /etc
// or /run masks that one. `root` is the file system's root.
bool system_mux_on_demand(const std::filesystem::path& root = "/");

}  // namespace vz::platform
