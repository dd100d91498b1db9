// Parallel loops over the process-wide oneTBB pool that stop at the first
// failure and keep their results in input order.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "vz/parallel.hpp"
#include "vz/result.hpp"

namespace sealtide {

// Runs fn(i) for i in [0, n) on the pool. The first error recorded is
// returned; items not yet started when it is recorded are skipped.
template <class Fn>
vz::Status parallel_try_for(size_t n, Fn&& fn) {
  std::atomic<bool> stop{false};
  std::mutex slot_mutex;
  std::optional<vz::Error> first;
  vz::parallel_for(size_t{0}, n, [&](size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    vz::Status s = fn(i);
    if (!s) {
      std::lock_guard lock(slot_mutex);
      if (!first) first = std::move(s).error();
      stop.store(true);
    }
  });
  if (first) return std::move(*first);
  return vz::ok();
}

// Maps fn over [0, n) in parallel; results in index order.
template <class T, class Fn>
vz::Result<std::vector<T>> parallel_try_map(size_t n, Fn&& fn) {
  std::vector<std::optional<T>> slots(n);
  VZ_TRY_STATUS(parallel_try_for(n, [&](size_t i) -> vz::Status {
    vz::Result<T> r = fn(i);
    if (!r) return std::move(r).error();
    slots[i] = std::move(r).value();
    return vz::ok();
  }));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace sealtide
