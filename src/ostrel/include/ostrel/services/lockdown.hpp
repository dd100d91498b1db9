// The phone's lockdown service (port 62078): values, the TLS session and
// the start of the phone's other services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/pairing_file.hpp"
#include "ostrel/provider.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace ostrel::services::lockdown {

inline constexpr uint16_t kLockdownPort = 62078;

struct StartedService {
  uint16_t port = 0;
  bool tls = false;  // EnableServiceSSL
  bool operator==(const StartedService&) const = default;
};

// Largest lockdown message before a session: its answers there (a value, a
// pairing's answer) take a few hundred bytes.
inline constexpr uint32_t kLockdownBeforeSession = 64 * 1024;

class LockdownClient {
 public:
  // Takes messages of kLockdownBeforeSession bytes at most before a session
  // and of kSmallServiceMessage in one.
  explicit LockdownClient(DeviceConnection connection);

  // A plain (no session) client on port 62078 of the provider's phone.
  static vz::Task<vz::Result<LockdownClient>> connect(const OstrelProvider& provider);

  // GetValue: the reply's `Value`.
  vz::Task<vz::Result<vz::Plist>> get_value(std::optional<std::string> key,
                                            std::optional<std::string> domain = std::nullopt);
  vz::Task<vz::Status> set_value(std::string key, vz::Plist value,
                                 std::optional<std::string> domain = std::nullopt);
  // StartSession with the record's host id and BUID, then TLS; returns the
  // legacy flag (iOS major version below 5).
  vz::Task<vz::Result<bool>> start_session(const PairingFile& pairing);
  // StartService: the port (1..65535) and whether the service wants TLS.
  vz::Task<vz::Result<StartedService>> start_service(std::string service);

  DeviceConnection& connection() { return connection_; }
  const DeviceConnection& connection() const { return connection_; }
  DeviceConnection take_connection() && { return std::move(connection_); }

 private:
  DeviceConnection connection_;
};

// Reads a ProductVersion value as the legacy-session decision does.
bool is_legacy_version(const vz::Plist* product_version);

}  // namespace ostrel::services::lockdown

namespace ostrel {
using services::lockdown::LockdownClient;
using services::lockdown::kLockdownBeforeSession;
}
