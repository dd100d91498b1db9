// The wake-up signal: waiters kept under a lock of their own and completed on
// their own executors, a pending wake-up when nobody waits.
#include "app/wake.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>

namespace velto_zozevadir_lib {

namespace asio = boost::asio;

void WakeSignal::complete(Waiter w, boost::system::error_code ec) {
  asio::post(w.ex, asio::append(std::move(w.handler), ec));
}

void WakeSignal::start(Handler handler, vz::Executor ex) {
  std::unique_lock lock(mu_);
  if (pending_) {
    pending_ = false;
    lock.unlock();
    complete(Waiter{0, std::move(handler), std::move(ex)}, {});
    return;
  }
  uint64_t id = ++next_id_;
  // The erased handler's own slot: the caller's slot already carries the
  // erased handler's forwarder. A cancellation that comes after a wake-up
  // took the waiter finds no waiter with this id and does nothing.
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
  waiters_.push_back(Waiter{id, std::move(handler), std::move(ex)});
}

void WakeSignal::cancel(uint64_t id) {
  std::unique_lock lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id != id) continue;
    Waiter w = std::move(*it);
    waiters_.erase(it);
    lock.unlock();
    complete(std::move(w), asio::error::operation_aborted);
    return;
  }
}

void WakeSignal::wake() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    pending_ = true;
    return;
  }
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  complete(std::move(w), {});
}

vz::Task<void> WakeSignal::wait() {
  boost::system::error_code ec;
  co_await async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

vz::Task<bool> WakeSignal::woken() {
  boost::system::error_code ec;
  co_await async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

vz::Task<bool> WakeSignal::wait_or(vz::Task<void> sleep) {
  auto ex = co_await asio::this_coro::executor;
  // Whichever ends first, by success or failure, cancels the other; the
  // awaitable operators would wait on for the other after a failure.
  auto [order, slept_failure, wake_failure, woke] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(sleep), asio::deferred),
                                                      asio::co_spawn(ex, woken(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)order;
  if (!wake_failure && woke) co_return true;
  if (slept_failure) std::rethrow_exception(slept_failure);
  co_return false;
}

}  // namespace velto_zozevadir_lib
