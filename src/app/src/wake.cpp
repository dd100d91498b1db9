// The wake-up signal: waiters kept under a lock of their own and completed on
// their own executors, a pending wake-up when nobody waits.
#include "app/wake.hpp"

#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace velto_zozevadir_lib {

namespace asio = boost::asio;

// The signals of one execution context. Its shutdown takes the waits still
// open out of every signal and destroys them, as the context does with its
// own pending operations: a waiting task holds what owns the signal, so
// nothing else would ever free them.
class WakeSignal::Service : public asio::execution_context::service {
 public:
  using key_type = Service;
  static inline asio::execution_context::id id;

  explicit Service(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(WakeSignal* s) {
    std::lock_guard lock(registry_mu());
    signals_.push_back(s);
    s->service_ = this;
  }

  // Called with registry_mu() held.
  void remove(WakeSignal* s) { std::erase(signals_, s); }

  void shutdown() override {
    std::deque<Waiter> abandoned;
    {
      std::lock_guard lock(registry_mu());
      for (WakeSignal* s : signals_) {
        std::lock_guard signal_lock(s->mu_);
        for (auto& w : s->waiters_) abandoned.push_back(std::move(w));
        s->waiters_.clear();
        s->service_ = nullptr;
      }
      signals_.clear();
    }
    // Outside the locks: a destroyed task may destroy signals.
    abandoned.clear();
  }

  // One lock for every registry: a signal's destructor and a shutdown meet
  // on it, whichever comes first.
  static std::mutex& registry_mu() {
    static std::mutex mu;
    return mu;
  }

 private:
  std::vector<WakeSignal*> signals_;
};

WakeSignal::WakeSignal(vz::Executor ex) : ex_(std::move(ex)) {
  asio::use_service<Service>(asio::query(ex_, asio::execution::context)).add(this);
}

WakeSignal::~WakeSignal() {
  std::lock_guard lock(Service::registry_mu());
  if (service_) service_->remove(this);
}

void WakeSignal::complete(Waiter w, boost::system::error_code ec) {
  asio::post(w.ex, asio::append(std::move(w.handler), ec));
}

void WakeSignal::start(Handler handler, vz::Executor ex) {
  std::unique_lock lock(mu_);
  if (!service_) {
    // The run time has shut down: the wait is handed to it, which abandons it.
    lock.unlock();
    complete(Waiter{0, std::move(handler), std::move(ex)}, asio::error::operation_aborted);
    return;
  }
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
