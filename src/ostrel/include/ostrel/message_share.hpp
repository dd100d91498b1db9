// What a message read from a phone or the multiplexer holds of the process's
// memory budget: its bytes while they are read, what reading them may build,
// and then what that built, until the connection reads its next message or
// ends. Reads past the budget wait their turn.
#pragma once

#include <cstdint>

#include "vz/async.hpp"
#include "vz/memory_budget.hpp"
#include "vz/plist.hpp"

namespace ostrel {

// What reading a list may build beyond its bytes: this much, and this much
// for each of its bytes, within the budget. A list of a few hundred bytes
// needs a few kilobytes; the largest ordinary ones (a phone's apps) about
// five times their size.
inline constexpr uint64_t kListMemoryFloor = uint64_t{1} << 20;
inline constexpr uint64_t kListMemoryPerByte = 16;
// A list's share is at most this part of the budget: a task that holds one
// share (of a connection it still uses) and asks for another is not kept
// waiting for what it holds itself.
inline constexpr uint64_t kLargestShareOf = 2;
// Memory is handed back to the system after a message whose share was at
// least this large.
inline constexpr uint64_t kGiveBackAfter = uint64_t{4} << 20;

class MessageShare {
 public:
  MessageShare() = default;
  MessageShare(MessageShare&&) noexcept = default;
  MessageShare& operator=(MessageShare&& o) noexcept;
  ~MessageShare();

  // The share of a property list of `length` bytes: its bytes (twice over
  // while the buffer grows) and then what reading them may build.
  static vz::Task<MessageShare> for_list(uint64_t length);
  // The share of `length` raw bytes.
  static vz::Task<MessageShare> for_bytes(uint64_t length);

  // What reading the list may build.
  vz::PlistReadLimit list_limit() const { return {lease_.bytes() > length_ ? lease_.bytes() - length_ : 0}; }
  // Reads the list of `body` within list_limit(), then lets its bytes go and
  // keeps of the share what the list built.
  vz::Result<vz::Plist> parse(std::string body);
  void reset();

 private:
  // The list was read (or refused) and its bytes are gone: keeps what it built.
  void keep_built(const vz::PlistReadCost& cost);

  vz::MemoryLease lease_;
  uint64_t length_ = 0;
  // The most the message held at once, as far as it is known.
  uint64_t peak_ = 0;
};

// The share `wait` gives. A read given up while it waits for its share
// leaves half a message in the stream, which cannot be resumed: then
// `connection` is closed.
template <class Connection>
vz::Task<MessageShare> share_or_close(Connection& connection, vz::Task<MessageShare> wait) {
  struct CloseUnlessTaken {
    Connection* connection;
    ~CloseUnlessTaken() {
      if (connection) connection->close();
    }
  } guard{&connection};
  MessageShare share = co_await std::move(wait);
  guard.connection = nullptr;
  co_return share;
}

}  // namespace ostrel
