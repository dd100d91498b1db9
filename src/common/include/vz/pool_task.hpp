// Blocking work on a thread pool, awaited from a coroutine: the caller is
// resumed on its own executor, and cancelling it raises the job's flag,
// which the work polls (the caller still waits for the work to return).
#pragma once

#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vz/async.hpp"

namespace vz {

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
          auto ex = asio::get_associated_executor(handler);
          // Work counted on the caller's context until the post below has
          // returned: the caller may resume, finish and let its context run
          // out of work and be destroyed before this thread leaves the post
          // (which still signals the context's wake-up after queueing).
          auto work = asio::make_work_guard(ex);
          asio::post(ex, [handler = std::move(handler)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)();
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace vz
