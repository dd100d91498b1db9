// Blocking work on a thread pool, awaited from a coroutine: the caller is
// resumed on its own executor, and cancelling it raises the job's flag,
// which the work polls (the caller still waits for the work to return).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vz/async.hpp"

namespace vz {

// A blocking pool of the process, kept in static storage by whoever uses it.
// The program calls stop_process_pools() on its way out, once its run time
// no longer runs: every such pool is then stopped and its threads joined
// while the contexts they hand work back to still exist.
class ProcessPool {
 public:
  explicit ProcessPool(std::size_t threads);
  ~ProcessPool();
  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;
  asio::thread_pool& get() { return pool_; }

 private:
  asio::thread_pool pool_;
};

// Stops every process pool (work not yet started is dropped) and waits for
// the work in progress to return; pools made later start stopped.
void stop_process_pools();

namespace detail {

// Posts the completion to the caller's executor from a pool thread. The
// caller resumes only once this thread has let go of everything of the
// caller's context (its executor copies, and the post itself, which still
// signals the context after queueing): a caller may destroy its context as
// soon as it has resumed.
template <class Handler>
void complete_on_caller(Handler handler) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [handler = std::move(handler), released]() mutable {
      released->wait(false);
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)();
    });
  }
  released->store(true);
  released->notify_one();
}

}  // namespace detail

// `Job` has `std::atomic<bool> cancelled` and `void run()`. A plain function
// taking only the shared job: lambdas that capture coroutine locals by copy
// inside a co_await are miscompiled by some compilers.
template <class Job>
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, std::shared_ptr<Job> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, job](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([job](asio::cancellation_type) { job->cancelled.store(true); });
        asio::post(pool, [handler = std::move(handler), job]() mutable {
          job->run();
          // What the job holds goes with the caller, not with this thread.
          job.reset();
          detail::complete_on_caller(std::move(handler));
        });
      },
      asio::use_awaitable);
}

}  // namespace vz
