// The shared multi-threaded async run time and its blocking pool.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vz/async.hpp"

namespace velto_zozevadir_lib {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  vz::Executor executor() { return ctx_.get_executor(); }
  // For archive reading, unpacking and file removal.
  vz::Executor blocking() { return blocking_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }
  void stop();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace velto_zozevadir_lib
