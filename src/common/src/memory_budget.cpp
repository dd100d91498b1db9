// The process's memory budget for what arrives from outside.
#include "vz/memory_budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vz {

namespace detail {

// Shared by the queue and the waiting coroutine. `granted`, not the arrival of a wake-up, decides
// whether the bytes belong to the waiter. The channel holds one message, so a wake-up sent before
// the coroutine starts to receive is kept.
struct Waiter {
  Waiter(const Executor& ex, uint64_t n) : bytes(n), wake(ex, 1) {}
  uint64_t bytes;
  bool granted = false;  // under the budget's mutex
  // Woken from whichever thread gives memory back.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

// Keeps used <= total, so total - used cannot wrap. It is held through a shared_ptr, so a lease
// may outlive its MemoryBudget.
struct BudgetState {
  explicit BudgetState(uint64_t t) : total(t) {}
  const uint64_t total;
  std::mutex mu;
  uint64_t used = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Grants the waiters at the front whose shares now fit, in order; the
  // caller wakes them once the mutex is let go.
  std::vector<std::shared_ptr<Waiter>> grant_fitting() {
    std::vector<std::shared_ptr<Waiter>> out;
    // Stops at the first waiter that does not fit, so small requests cannot starve a large one.
    // With 30 bytes free and waiters for 50 and 20, neither is granted.
    while (!waiters.empty() && total - used >= waiters.front()->bytes) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      used += w->bytes;
      w->granted = true;
      out.push_back(std::move(w));
    }
    return out;
  }

  void give_back(uint64_t bytes) {
    if (bytes == 0) return;
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mu);
      used -= std::min(bytes, used);
      woken = grant_fitting();
    }
    for (auto& w : woken) w->wake.try_send(boost::system::error_code{});
  }
};

}  // namespace detail

// The source is left with zero bytes, so the same share is not given back twice.
MemoryLease::MemoryLease(MemoryLease&& o) noexcept : state_(std::move(o.state_)), bytes_(std::exchange(o.bytes_, 0)) {}

MemoryLease& MemoryLease::operator=(MemoryLease&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

MemoryLease::~MemoryLease() { reset(); }

// Only ever lowers the share; a larger or equal size changes nothing.
void MemoryLease::shrink_to(uint64_t bytes) {
  if (!state_ || bytes >= bytes_) return;
  state_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

void MemoryLease::reset() {
  if (state_) state_->give_back(bytes_);
  state_.reset();
  bytes_ = 0;
}

MemoryBudget::MemoryBudget(uint64_t total) : state_(std::make_shared<detail::BudgetState>(total)) {}

uint64_t MemoryBudget::total() const { return state_->total; }

uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(state_->mu);
  return state_->used;
}

size_t MemoryBudget::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

Task<MemoryLease> MemoryBudget::take(uint64_t bytes) {
  // A request above the whole budget would otherwise wait forever at the front and block everyone
  // behind it.
  bytes = std::min(bytes, state_->total);
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(state_->mu);
    // A newcomer that would fit still queues behind earlier waiters.
    if (state_->waiters.empty() && state_->total - state_->used >= bytes) {
      state_->used += bytes;
      co_return MemoryLease(state_, bytes);
    }
    w = std::make_shared<detail::Waiter>(ex, bytes);
    state_->waiters.push_back(w);
  }
  // as_tuple delivers a cancelled wait as `ec` instead of throwing, so the waiter can be taken out
  // of the queue below.
  auto [ec] = co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(state_->mu);
    // Granted, even if the wait was cancelled meanwhile: the lease gives it back.
    if (w->granted) co_return MemoryLease(state_, bytes);
    auto& q = state_->waiters;
    // A waiter left in the queue would later be granted bytes that no lease gives back.
    q.erase(std::remove(q.begin(), q.end(), w), q.end());
    // Those behind it may fit now.
    woken = state_->grant_fitting();
  }
  for (auto& other : woken) other->wake.try_send(boost::system::error_code{});
  throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
}

MemoryBudget& outside_memory() {
  static MemoryBudget budget(kOutsideMemory);
  return budget;
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void limit_allocator_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace vz
