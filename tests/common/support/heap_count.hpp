// Counts what operator new holds, each block as the heap hands it out, and
// the most it held; and, while `watching`, the largest block asked for. It
// replaces the global operator new and delete: include it in one file of a
// test binary of its own.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vz_test::heap {

inline std::atomic<bool> watching{false};
inline std::atomic<size_t> largest{0};
inline std::atomic<size_t> held{0};
inline std::atomic<size_t> most_held{0};

inline void raise_to(std::atomic<size_t>& most, size_t n) {
  size_t seen = most.load(std::memory_order_relaxed);
  while (n > seen && !most.compare_exchange_weak(seen, n)) {
  }
}

}  // namespace vz_test::heap

void* operator new(std::size_t n) {
  namespace heap = vz_test::heap;
  if (heap::watching.load(std::memory_order_relaxed)) heap::raise_to(heap::largest, n);
  if (void* p = std::malloc(n ? n : 1)) {
    const size_t block = malloc_usable_size(p);
    heap::raise_to(heap::most_held, heap::held.fetch_add(block, std::memory_order_relaxed) + block);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) vz_test::heap::held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
