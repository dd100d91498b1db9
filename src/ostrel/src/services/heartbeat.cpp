/*
 * Keeps a device's heartbeat going: waits for a message, takes the next interval from it, answers
 * with Polo and waits again. The loop has no successful end; it runs until a wait, a read, a
 * message or a send fails, and returns that error. The interval from one message sets how long the
 * loop waits for the next.
 */
#include "ostrel/services/heartbeat.hpp"

#include <limits>

#include <fmt/format.h>

#include "ostrel/services/service_connect.hpp"

namespace ostrel::services::heartbeat {

// A usable Interval wins over Command; one that is not an integer is passed over and Command is
// tried. Zero becomes 1.
vz::Result<uint64_t> next_interval(const vz::PlistDict& message) {
  if (const vz::Plist* interval = message.find("Interval"); interval && interval->is_int()) {
    auto value = interval->as_uint();
    if (!value) return unexpected_response("heartbeat Interval is not a valid unsigned integer");
    return *value == 0 ? uint64_t{1} : *value;
  }
  if (const vz::Plist* command = message.find("Command"); command && command->as_string()) {
    if (*command->as_string() == "SleepyTime") return heartbeat_error(HeartbeatError::SleepyTime);
    return unexpected_response(fmt::format("unexpected heartbeat Command: {}", *command->as_string()));
  }
  return unexpected_response("heartbeat response missing both Interval and Command");
}

std::chrono::steady_clock::duration wait_for_interval(uint64_t interval) {
  using Clock = std::chrono::steady_clock;
  // Far beyond any real interval, and still safe to add to the clock's now.
  constexpr uint64_t kCeiling =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 4);
  // Adds 15 seconds of grace, so an interval of 10 waits 25 seconds. Comparing with kCeiling - 15
  // before adding keeps a huge interval from wrapping round to a short wait.
  uint64_t seconds = interval > kCeiling - 15 ? kCeiling : interval + 15;
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

vz::PlistDict polo() {
  vz::PlistDict d;
  d.set("Command", "Polo");
  return d;
}

vz::Task<vz::Result<HeartbeatClient>> HeartbeatClient::connect(const OstrelProvider& provider) {
  VZ_CO_TRY(DeviceConnection conn, co_await connect_service(provider, kService));
  conn.set_message_limit(kSmallServiceMessage);
  co_return HeartbeatClient(std::move(conn));
}

// Sets ended_sending to true when a send fails and never writes false, so the caller must
// initialise it.
vz::Task<vz::Error> heartbeat_loop(HeartbeatClient& client, bool* ended_sending) {
  DeviceConnection& conn = client.connection();
  const auto io_limit = conn.io_limit();
  uint64_t interval = kInitialInterval;
  for (;;) {
    const auto wait = wait_for_interval(interval);
    // The connection's own read limit must not end the wait early.
    conn.set_io_limit(wait + std::chrono::seconds(5));
    auto message = co_await vz::with_timeout(conn.read_plist(), wait);
    // Restored before any result is checked, so every exit, and the Polo send, has the original
    // limit.
    conn.set_io_limit(io_limit);
    if (!message) co_return heartbeat_error(HeartbeatError::Timeout);
    if (!*message) co_return std::move(*message).error();
    auto next = next_interval(**message);
    // The next interval or error is already extracted, so the message can be freed before the loop
    // goes on to another long wait.
    message.reset();
    conn.release_last_message();
    if (!next) co_return std::move(next).error();
    interval = *next;
    auto sent = co_await conn.send_plist(polo());
    if (!sent) {
      if (ended_sending) *ended_sending = true;
      co_return std::move(sent).error();
    }
  }
}

}  // namespace ostrel::services::heartbeat
