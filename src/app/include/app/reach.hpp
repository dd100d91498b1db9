// Finding one known phone on the local network by its udid: candidate
// addresses (saved address, announcement, ARP table, subnet sweep), a probe
// of each one's lockdown port, confirmation by the phone's UniqueDeviceID,
// and the local-network verdict learned on the way.
#pragma once

#include <optional>
#include <string>

namespace velto_zozevadir_lib {

// "ok", "denied", or none until a reach decides.
std::optional<std::string> local_network_state();

}  // namespace velto_zozevadir_lib
