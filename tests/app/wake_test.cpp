// The wake-up signal: a pending wake-up is kept for the next wait, several
// collapse into one, and a wait that lost to its sleep or was ended by the
// sleep's failure leaves the signal working.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/wake.hpp"

namespace vzl = velto_zozevadir_lib;
namespace asio = boost::asio;

namespace {

// A sleep that ends only when cancelled.
vz::Task<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A sleep that ends after a turn of the run time.
vz::Task<void> short_sleep() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

vz::Task<void> failing_sleep() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("stop");
}

template <class T>
T run(asio::io_context& io, vz::Task<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

}  // namespace

TEST(WakeSignal, APendingWakeUpEndsTheNextWaitAndSeveralCountAsOne) {
  asio::io_context io;
  vzl::WakeSignal wake(io.get_executor());
  wake.wake();
  wake.wake();
  EXPECT_TRUE(run(io, wake.wait_or(never())));
  EXPECT_FALSE(run(io, wake.wait_or(short_sleep())));
}

TEST(WakeSignal, AWaitThatLostToItsSleepKeepsLaterWakeUps) {
  asio::io_context io;
  vzl::WakeSignal wake(io.get_executor());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(io, wake.wait_or(short_sleep())));
  wake.wake();  // nobody waits now
  EXPECT_TRUE(run(io, wake.wait_or(never())));
}

TEST(WakeSignal, ASleepThatFailsEndsTheWait) {
  asio::io_context io;
  vzl::WakeSignal wake(io.get_executor());
  EXPECT_THROW(run(io, wake.wait_or(failing_sleep())), std::runtime_error);
  wake.wake();
  EXPECT_TRUE(run(io, wake.wait_or(never())));
}

TEST(WakeSignal, AWakeUpFromAnotherThreadEndsAWaitOnThePool) {
  asio::thread_pool pool(4);
  vzl::WakeSignal wake(pool.get_executor());
  for (int i = 0; i < 200; ++i) {
    auto f = asio::co_spawn(pool, wake.wait_or(never()), asio::use_future);
    std::thread t([&] { wake.wake(); });
    t.join();
    EXPECT_TRUE(f.get()) << i;
  }
  // The plain wait too.
  auto f = asio::co_spawn(pool, wake.wait(), asio::use_future);
  wake.wake();
  f.get();
  pool.join();
}

// A task that waits on a signal its own state owns, when the run time shuts
// down: the wait is abandoned, the task destroyed and the state freed.
TEST(WakeSignal, ARunTimeThatShutsDownAbandonsTheOpenWaits) {
  struct Owner {
    explicit Owner(vz::Executor ex) : wake(std::move(ex)) {}
    vzl::WakeSignal wake;
  };
  auto waiter = [](std::shared_ptr<Owner> owner, bool* woke) -> vz::Task<void> {
    co_await owner->wake.wait();
    *woke = true;
  };
  for (bool with_sleep : {false, true}) {
    SCOPED_TRACE(with_sleep ? "wait_or" : "wait");
    std::weak_ptr<Owner> left;
    bool woke = false;
    {
      asio::io_context io;
      auto owner = std::make_shared<Owner>(io.get_executor());
      left = owner;
      if (with_sleep) {
        asio::co_spawn(io, [](std::shared_ptr<Owner> o) -> vz::Task<void> { co_await o->wake.wait_or(never()); }(owner),
                       asio::detached);
      } else {
        asio::co_spawn(io, waiter(owner, &woke), asio::detached);
      }
      owner.reset();
      io.poll();
      ASSERT_FALSE(left.expired()) << "the task does not wait";
    }
    EXPECT_TRUE(left.expired());
    EXPECT_FALSE(woke);
  }
}
