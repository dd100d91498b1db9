// A read-write lock for coroutines: waiters wait without blocking a thread.
// Waiters are served in arrival order; a granted lock is handed over whole.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "vz/async.hpp"

namespace tandril::util {

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* l, bool exclusive) : l_(l), exclusive_(exclusive) {}
    Guard(Guard&& o) noexcept : l_(o.l_), exclusive_(o.exclusive_) { o.l_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = o.l_;
        exclusive_ = o.exclusive_;
        o.l_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (l_) l_->release(exclusive_);
      l_ = nullptr;
    }

   private:
    AsyncRwLock* l_ = nullptr;
    bool exclusive_ = false;
  };

  vz::Task<Guard> lock_shared() { return acquire(false); }
  vz::Task<Guard> lock() { return acquire(true); }

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    bool exclusive;
    std::shared_ptr<Signal> signal;
  };

  vz::Task<Guard> acquire(bool exclusive) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lk(mu_);
      bool free = !writer_ && queue_.empty() && (!exclusive || readers_ == 0);
      if (free) {
        if (exclusive) {
          writer_ = true;
        } else {
          ++readers_;
        }
        co_return Guard(this, exclusive);
      }
      signal = std::make_shared<Signal>(co_await vz::asio::this_coro::executor, 1);
      queue_.push_back(Waiter{exclusive, signal});
    }
    boost::system::error_code ec;
    co_await signal->async_receive(vz::asio::redirect_error(vz::asio::use_awaitable, ec));
    // A wait cancelled before the lock was handed over is withdrawn; one
    // cancelled after the hand-over keeps the lock it was given.
    if (ec && withdraw(signal)) throw boost::system::system_error(ec);
    co_return Guard(this, exclusive);
  }

  bool withdraw(const std::shared_ptr<Signal>& signal) {
    std::lock_guard lk(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->signal == signal) {
        queue_.erase(it);
        hand_over();
        return true;
      }
    }
    return false;
  }

  void release(bool exclusive) {
    std::lock_guard lk(mu_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    hand_over();
  }

  // Grants the lock to the waiters at the front that can have it now.
  void hand_over() {
    while (!queue_.empty() && !writer_) {
      Waiter& w = queue_.front();
      if (w.exclusive) {
        if (readers_ != 0) break;
        writer_ = true;
      } else {
        ++readers_;
      }
      w.signal->try_send(boost::system::error_code{});
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

}  // namespace tandril::util
