// The one async run time: Boost.Asio with C++20 coroutines.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// Sleeps on the current coroutine's executor.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs `op` with a time limit: its result, or nothing when the limit passed
// first (the operation is then cancelled). The timer's wait completes with an
// error code rather than an exception when `op` wins: a thrown cancellation
// per completed operation costs more than many small socket operations.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(limit);
  auto r = co_await (std::move(op) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

inline Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(limit);
  auto r = co_await (std::move(op) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}

}  // namespace vz
