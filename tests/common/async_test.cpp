// Time limits of the async run time: results, the limit passing, and no
// exception raised for an operation that completes in time.
#include <atomic>
#include <dlfcn.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vz/async.hpp"

namespace {

std::atomic<unsigned long> g_raised{0};

}  // namespace

// Every C++ throw and rethrow goes through here; counting it shows whether a
// path raises exceptions internally even when none reaches the caller.
extern "C" int _Unwind_RaiseException(void* e) {
  using Fn = int (*)(void*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  g_raised.fetch_add(1);
  return real(e);
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, vz::Task<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

vz::Task<int> answer() { co_return 42; }
vz::Task<void> nothing() { co_return; }
vz::Task<int> never() {
  co_await vz::sleep_for(1h);
  co_return 0;
}

TEST(WithTimeout, GivesTheResultOrNothingWhenTheLimitPasses) {
  asio::io_context io;
  EXPECT_EQ(run(io, vz::with_timeout(answer(), 1h)), std::optional<int>(42));
  EXPECT_TRUE(run(io, vz::with_timeout(nothing(), 1h)));
  EXPECT_EQ(run(io, vz::with_timeout(never(), 1ms)), std::nullopt);
}

TEST(WithTimeout, OperationsThatCompleteInTimeRaiseNoException) {
  asio::io_context io;
  // The interposer must see throws at all, or the check below means nothing.
  unsigned long before = g_raised.load();
  try {
    throw 1;
  } catch (int) {
  }
  ASSERT_GT(g_raised.load(), before);

  before = g_raised.load();
  auto many = [&]() -> vz::Task<int> {
    int sum = 0;
    for (int i = 0; i < 200; ++i) {
      sum += (co_await vz::with_timeout(answer(), 1h)).value_or(0);
      co_await vz::with_timeout(nothing(), 1h);
    }
    co_return sum;
  };
  EXPECT_EQ(run(io, many()), 200 * 42);
  EXPECT_EQ(g_raised.load() - before, 0u);
}

}  // namespace
