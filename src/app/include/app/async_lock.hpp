// An asynchronous lock with one permit: a waiting task is suspended (not its
// thread), waiters are served in arrival order, and the holder may wait on
// the network or a phone while holding it. Safe to use from any thread.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "vz/async.hpp"

namespace velto_zozevadir_lib {

class AsyncLock {
 public:
  explicit AsyncLock(vz::Executor ex) : ch_(ex, 1) {}

  // Waits for the permit.
  vz::Task<void> lock() {
    co_await ch_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  }
  // Takes the permit when it is free; never waits.
  bool try_lock() { return ch_.try_send(boost::system::error_code{}); }
  void unlock() {
    ch_.try_receive([](boost::system::error_code) {});
  }

 private:
  // Tasks on different strands take and give back the one permit.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Releases the permit when it goes out of scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncLock& l) : l_(&l) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (l_) l_->unlock();
  }

 private:
  AsyncLock* l_;
};

}  // namespace velto_zozevadir_lib
