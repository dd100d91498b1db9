// Drives a test's io_context on the test's thread: until a condition holds,
// or until a task has ended; the bound only guards against a hang. For the
// tests of every module.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vz/async.hpp"

namespace vz_test {

template <class F>
void drive(boost::asio::io_context& io, F until, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  io.restart();
  while (!until()) {
    io.run_one_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task hung");
  }
}

// The task's result; what it threw is thrown again.
template <class T>
T run_on(boost::asio::io_context& io, vz::Task<T> task, std::chrono::seconds bound) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(
      io, [&]() -> vz::Task<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  drive(io, [&] { return done; }, bound);
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace vz_test
