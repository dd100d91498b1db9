/*
 * Runs one io_context on several threads beside a blocking pool, until stop() ends and joins both.
 */
#include "app/runtime.hpp"

#include <algorithm>

namespace velto_zozevadir_lib {

Runtime::Runtime(unsigned threads)
    : guard_(boost::asio::make_work_guard(ctx_)), blocking_(4) {
  // An unknown core count of 0 gives 2 threads, and 24 cores give 16.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  ctx_.stop();
  blocking_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.join();
}

}  // namespace velto_zozevadir_lib
