// Opening any phone service other than lockdown: lockdown starts it and names
// a port, and a second connection through the same provider reaches it.
#pragma once

#include <string_view>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/provider.hpp"
#include "vz/async.hpp"

namespace ostrel::services {

// Lockdown connect, pairing record, StartSession, UniqueDeviceID (its failure
// only leaves the udid unknown), StartService, the provider's connect to the
// named port and TLS when the service asks for it.
vz::Task<vz::Result<DeviceConnection>> connect_service(const OstrelProvider& provider,
                                                       std::string_view service);

}  // namespace ostrel::services

namespace ostrel {
using services::connect_service;
}
