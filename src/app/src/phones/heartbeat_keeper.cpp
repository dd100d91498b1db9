/*
 * Keeps a heartbeat going with a phone that is reached directly, and hands the caller a guard to
 * stop it. start_heartbeat connects, spawns keep_heartbeat on a strand and returns a guard that
 * shares state with that coroutine. HeartbeatGuard::abort cancels the loop through the same
 * strand, and the loop sets ended when it returns.
 */
#include "app/phones/heartbeat_keeper.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/clock.hpp"
#include "ostrel/services/heartbeat.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "velto_zozevadir_lib::devices";
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kSettle = std::chrono::milliseconds(500);

vz::Task<void> keep_heartbeat(std::shared_ptr<ostrel::HeartbeatClient> client,
                              std::shared_ptr<HeartbeatGuard::Shared> shared) {
  bool sending = false;
  vz::Error ending = co_await ostrel::services::heartbeat::heartbeat_loop(*client, &sending);
  shared->ended = true;
  if (!sending && !shared->aborted) vz::log::info(kTarget, "the iPhone's heartbeat ended: {}", ending.message());
}

}  // namespace

void HeartbeatGuard::abort() {
  if (!shared_) return;
  // The flag is set before the cancellation is posted, so a wanted stop is not logged as a lost
  // heartbeat. The signal is emitted on the strand because cancellation signals are not
  // thread-safe, and the captured pointer keeps it alive after the reset.
  shared_->aborted = true;
  asio::post(shared_->strand, [shared = shared_] { shared->signal.emit(asio::cancellation_type::terminal); });
  shared_.reset();
}

vz::Task<std::optional<HeartbeatGuard>> start_heartbeat(const PhoneProvider& provider) {
  if (!provider.is_direct()) co_return std::nullopt;
  auto client = co_await ostrel::with_limit(ostrel::HeartbeatClient::connect(provider), phone_clock::scaled(kStartLimit));
  if (!client) {
    vz::log::warn(kTarget, "could not start the iPhone's heartbeat over the Wi-Fi: {}", client.error().message());
    co_return std::nullopt;
  }
  auto shared = std::make_shared<HeartbeatGuard::Shared>(co_await asio::this_coro::executor);
  auto owned = std::make_shared<ostrel::HeartbeatClient>(std::move(*client));
  // The coroutine holds its own pointers to client and state, so both outlive this function.
  asio::co_spawn(shared->strand, keep_heartbeat(owned, shared),
                 asio::bind_cancellation_slot(shared->signal.slot(), asio::detached));
  co_await vz::sleep_for(phone_clock::scaled(kSettle));
  co_return HeartbeatGuard(shared);
}

}  // namespace velto_zozevadir_lib
