// The phone's heartbeat: over the network the phone drops the computer's
// connections unless each of its pings is answered with "Polo".
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/provider.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace ostrel::services::heartbeat {

inline constexpr std::string_view kService = "com.apple.mobile.heartbeat";
inline constexpr uint64_t kInitialInterval = 15;

// The interval a ping sets (0 is raised to 1), or the ending it names.
vz::Result<uint64_t> next_interval(const vz::PlistDict& message);
// How long to wait for the next ping: interval + 15 s, saturating instead of
// overflowing on huge intervals.
std::chrono::steady_clock::duration wait_for_interval(uint64_t interval);
vz::PlistDict polo();

class HeartbeatClient {
 public:
  explicit HeartbeatClient(DeviceConnection connection) : connection_(std::move(connection)) {}
  static vz::Task<vz::Result<HeartbeatClient>> connect(const OstrelProvider& provider);
  DeviceConnection& connection() { return connection_; }

 private:
  DeviceConnection connection_;
};

// Answers pings until the exchange ends; returns the ending error.
// `ended_sending` (when given) tells whether it ended because an answer
// could not be sent.
vz::Task<vz::Error> heartbeat_loop(HeartbeatClient& client, bool* ended_sending = nullptr);

}  // namespace ostrel::services::heartbeat

namespace ostrel {
using services::heartbeat::HeartbeatClient;
}
