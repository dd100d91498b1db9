// Several tasks side by side on the one async run time.
#pragma once

#include <exception>
#include <iterator>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "vz/async.hpp"

namespace vz {

// Runs `tasks` side by side on the current executor (the caller's strand); their results in the
// order of the list once every one has ended.
template <class T>
Task<std::vector<T>> all_of(std::vector<Task<T>> tasks) {
  if (tasks.empty()) co_return std::vector<T>{};
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<T>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  co_return std::vector<T>(std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
}

// The same for tasks without a result: returns once every one has ended,
// with the first failure thrown then.
inline Task<void> all_of(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace vz
