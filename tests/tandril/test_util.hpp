// Runs a coroutine to its end on a fresh io_context.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vz/async.hpp"

namespace tandril_test {

// io.run() returns once no work is left, so the result slot is filled by then unless the task
// threw, and that exception is rethrown first. The optional spares T a default constructor.
template <class T>
T run(vz::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // Captures nothing and takes the task and slot as parameters, which live in the coroutine frame.
  auto body = [](vz::Task<T> t, std::optional<T>* slot) -> vz::Task<void> {
    T v = co_await std::move(t);
    slot->emplace(std::move(v));
  };
  boost::asio::co_spawn(io, body(std::move(task), &out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(vz::Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer, not a copy, so the name must outlive this object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was unset before, which differs from set to an empty
    // string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tandril_test
