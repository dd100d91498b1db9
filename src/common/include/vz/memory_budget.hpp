// A budget of memory shared by the whole process for what arrives from
// outside: each read takes its share before it reads, in turn with the others,
// and gives it back when what it built is gone.
#pragma once

#include <cstdint>
#include <memory>

#include "vz/async.hpp"

namespace vz {

namespace detail {
struct BudgetState;
}

// A share of a budget; given back when it ends.
class MemoryLease {
 public:
  MemoryLease() = default;
  MemoryLease(MemoryLease&& o) noexcept;
  MemoryLease& operator=(MemoryLease&& o) noexcept;
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;
  ~MemoryLease();

  uint64_t bytes() const { return bytes_; }
  // Keeps `bytes` of the share at most, giving the rest back.
  void shrink_to(uint64_t bytes);
  // Gives the whole share back.
  void reset();

 private:
  friend class MemoryBudget;
  MemoryLease(std::shared_ptr<detail::BudgetState> state, uint64_t bytes) : state_(std::move(state)), bytes_(bytes) {}
  std::shared_ptr<detail::BudgetState> state_;
  uint64_t bytes_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t total() const;
  // What the leases hold now.
  uint64_t in_use() const;
  // How many wait for their share now.
  size_t waiting() const;

  // Waits until `bytes` fit (more than the total is taken as the total), in
  // the order the takers came: a large share is not passed by smaller ones
  // that came after it. Cancelling the wait takes nothing.
  Task<MemoryLease> take(uint64_t bytes);

 private:
  std::shared_ptr<detail::BudgetState> state_;
};

// The budget of every message read from a phone, the multiplexer or a host
// that answers at a phone's address: the message's bytes and what reading
// it builds, until the connection reads its next message or ends.
inline constexpr uint64_t kOutsideMemory = uint64_t{128} << 20;
MemoryBudget& outside_memory();

// Hands memory the process freed back to the system, from every allocator
// arena (a large message read on one thread leaves free pages there that
// another thread's reads cannot use).
void give_back_free_memory();

// The allocator keeps this many arenas at most. Each thread that meets a
// busy arena would otherwise get one of its own, and each arena keeps the
// free top of its heap, up to twice the largest block freed, so that what a
// large message once took stays taken once per thread that read one.
inline constexpr int kAllocatorArenas = 2;
// Sets that at start, before any thread is made.
void limit_allocator_arenas();

}  // namespace vz
