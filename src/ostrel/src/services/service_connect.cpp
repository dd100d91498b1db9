/*
 * Opens a connection to a named device service: it asks lockdown to start the service inside a
 * paired session, dials the port that comes back through the same provider, and adds TLS when the
 * reply calls for it.
 */
#include "ostrel/services/service_connect.hpp"

#include <string>

#include "ostrel/services/lockdown.hpp"
#include "vz/log.hpp"

namespace ostrel::services {

vz::Task<vz::Result<DeviceConnection>> connect_service(const OstrelProvider& provider,
                                                       std::string_view service) {
  VZ_CO_TRY(LockdownClient lockdown, co_await LockdownClient::connect(provider));
  VZ_CO_TRY(PairingFile pairing, co_await provider.load_pairing_file());
  VZ_CO_TRY(bool legacy, co_await lockdown.start_session(pairing));

  std::optional<std::string> udid;
  auto id = co_await lockdown.get_value(std::string("UniqueDeviceID"));
  // The UDID is optional here: a failed query or a value that is not a string leaves it unset, and
  // the connection is still made.
  if (id && id->as_string()) udid = *id->as_string();

  VZ_CO_TRY(lockdown::StartedService started, co_await lockdown.start_service(std::string(service)));
  VZ_CO_TRY(DeviceConnection conn, co_await provider.connect(started.port));
  if (started.tls) {
    VZ_CO_TRY(PairingFile again, co_await provider.load_pairing_file());
    VZ_CO_TRY_STATUS(co_await conn.start_tls(again, legacy));
  }
  if (udid) conn.set_udid(std::move(udid));
  co_return std::move(conn);
}

}  // namespace ostrel::services
