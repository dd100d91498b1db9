// The process's memory budget: shares granted in the order asked, a
// cancelled wait that takes nothing, shares given back from other threads.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "vz/memory_budget.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A share asked for on `io`; `lease` holds it once granted.
struct Taker {
  std::optional<vz::MemoryLease> lease;
  bool ended = false;
  bool cancelled = false;
};

// If the wait ends in an exception, neither statement takes effect: the lease stays empty and the
// name is not added to the order.
vz::Task<void> take_into(vz::MemoryBudget& budget, uint64_t bytes, Taker& t, std::vector<int>* order, int name) {
  t.lease.emplace(co_await budget.take(bytes));
  if (order) order->push_back(name);
}

void start_taking(asio::io_context& io, vz::MemoryBudget& budget, uint64_t bytes, Taker& t,
                  std::vector<int>* order = nullptr, int name = 0,
                  asio::cancellation_signal* cancel = nullptr) {
  // co_spawn passes a null pointer when the task ends normally; any exception counts as cancelled
  // here.
  auto done = [&t](std::exception_ptr e) {
    t.ended = true;
    t.cancelled = e != nullptr;
  };
  auto task = take_into(budget, bytes, t, order, name);
  // The slot is bound to the completion handler, which is where co_spawn looks for it; the signal
  // must outlive the task.
  if (cancel) asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(cancel->slot(), done));
  else asio::co_spawn(io, std::move(task), done);
}

// Runs what is ready without waiting, so a task still held up by the budget stays pending and can
// be inspected. The restart is needed because a context that ran out of work stays stopped.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(MemoryBudget, SharesAreGrantedInTheOrderAskedAndNoneIsPassed) {
  asio::io_context io;
  vz::MemoryBudget budget(100);
  Taker first, large, small;
  start_taking(io, budget, 60, first);
  settle(io);
  ASSERT_TRUE(first.lease);
  std::vector<int> order;
  start_taking(io, budget, 50, large, &order, 1);
  start_taking(io, budget, 10, small, &order, 2);  // would fit, but came after the large one
  settle(io);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(budget.waiting(), 2u);
  EXPECT_EQ(budget.in_use(), 60u);

  // Frees all 100 bytes, so both waiters fit: the 60 in use afterwards is their 50 + 10, not the
  // first share.
  first.lease->reset();
  vz_test::drive(io, [&] { return large.ended && small.ended; }, 60s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.in_use(), 60u);
  // More than the whole budget is taken as the whole budget.
  Taker whole;
  large.lease->reset();
  small.lease->reset();
  start_taking(io, budget, 1000, whole);
  settle(io);
  ASSERT_TRUE(whole.lease);
  EXPECT_EQ(whole.lease->bytes(), 100u);
}

TEST(MemoryBudget, ACancelledWaitTakesNothingAndLetsThoseBehindItOn) {
  asio::io_context io;
  vz::MemoryBudget budget(100);
  Taker held, cancelled, behind;
  start_taking(io, budget, 90, held);
  asio::cancellation_signal cancel;
  start_taking(io, budget, 50, cancelled, nullptr, 0, &cancel);
  // These 5 bytes would fit beside the 90, but they queue behind the 50 that do not.
  start_taking(io, budget, 5, behind);
  settle(io);
  EXPECT_EQ(budget.waiting(), 2u);

  cancel.emit(asio::cancellation_type::terminal);
  vz_test::drive(io, [&] { return cancelled.ended && behind.ended; }, 60s);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.lease);
  ASSERT_TRUE(behind.lease);
  // 90 held plus the 5 granted once the cancelled request left the queue.
  EXPECT_EQ(budget.in_use(), 95u);
  EXPECT_EQ(budget.waiting(), 0u);
  held.lease.reset();
  behind.lease.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, GivingBackPartOfAShareLetsAWaiterOn) {
  asio::io_context io;
  vz::MemoryBudget budget(100);
  Taker all, next;
  start_taking(io, budget, 100, all);
  start_taking(io, budget, 30, next);
  settle(io);
  EXPECT_FALSE(next.lease);
  // Leaves 20 bytes free, too few for the 30 asked; shrinking to 70 then frees exactly enough.
  all.lease->shrink_to(80);
  settle(io);
  EXPECT_FALSE(next.lease);
  all.lease->shrink_to(70);
  vz_test::drive(io, [&] { return next.ended; }, 60s);
  ASSERT_TRUE(next.lease);
  EXPECT_EQ(budget.in_use(), 100u);
  vz::MemoryLease moved = std::move(*all.lease);
  // The share now belongs to `moved`, so destroying the emptied lease must give nothing back: 70 +
  // 30 stay in use.
  all.lease.reset();
  EXPECT_EQ(budget.in_use(), 100u);
  // Assigning over a lease gives back the 70 it held, leaving the waiter's 30.
  moved = vz::MemoryLease();
  EXPECT_EQ(budget.in_use(), 30u);
}

// Takers on several threads, each with its own run loop, give their shares
// back to one another: the budget is never passed and nobody waits forever.
TEST(MemoryBudget, SharesGivenBackOnOtherThreadsWakeTheWaiters) {
  constexpr uint64_t kTotal = 10 << 20;
  vz::MemoryBudget budget(kTotal);
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  // Eight takers of up to 4 MiB can ask for 32 MiB together against a total of 10, so waits are
  // likely, yet no single request exceeds the budget.
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      std::mt19937 random(t);
      bool done = false;
      // The lambda itself is handed to co_spawn, which keeps it alive while its coroutine uses the
      // captures.
      asio::co_spawn(
          io,
          [&]() -> vz::Task<void> {
            for (int i = 0; i < 200; ++i) {
              vz::MemoryLease lease = co_await budget.take(std::uniform_int_distribution<uint64_t>(1, 4 << 20)(random));
              if (budget.in_use() > kTotal) passed = true;
              // Giving back half while keeping the rest wakes waiters from a share still in use.
              if (i % 3 == 0) lease.shrink_to(lease.bytes() / 2);
              // Suspends with the lease held, so that shares overlap across threads for longer.
              if (i % 5 == 0) co_await vz::sleep_for(0ms);
            }
          },
          [&](std::exception_ptr) { done = true; });
      vz_test::drive(io, [&] { return done; }, std::chrono::seconds(600));
    });
  }
  for (auto& th : threads) th.join();
  // Each lease ends with its loop pass, so once the threads are joined nothing may remain in use
  // or waiting.
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
