// The registry of the process's blocking pools, stopped together at exit.
#include "vz/pool_task.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vz {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<asio::thread_pool*> pools;
  bool stopped = false;
};

// Made by the first pool, so it outlives every pool.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ProcessPool::ProcessPool(std::size_t threads) : pool_(threads) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.pools.push_back(&pool_);
  if (r.stopped) pool_.stop();
}

ProcessPool::~ProcessPool() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    std::erase(r.pools, &pool_);
  }
  pool_.stop();
  pool_.join();
}

void stop_process_pools() {
  Registry& r = registry();
  std::vector<asio::thread_pool*> pools;
  {
    std::lock_guard lock(r.mutex);
    r.stopped = true;
    pools = r.pools;
  }
  // Each is stopped before any is joined, so the waits overlap.
  for (auto* p : pools) p->stop();
  for (auto* p : pools) p->join();
}

}  // namespace vz
