// Bounds on property lists read from outside, and our own readers that
// apply them as they build (internal).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vz/plist.hpp"

namespace vz::detail {

// Arrays and dictionaries nested deeper than this are refused.
inline constexpr int kMaxPlistDepth = 512;
// Seconds between 1970-01-01 and 2001-01-01, the property-list epoch.
inline constexpr int64_t kMacEpoch = 978307200;
// Dates the readers take, in seconds from 2001: from 0000-01-01T00:00:00Z
// to 9999-12-31T23:59:59Z (and its fraction), the years the XML form writes
// in four digits.
inline constexpr int64_t kFirstDate = -63145526400;
inline constexpr int64_t kLastDate = 252423993599;
inline bool date_in_range(double since_2001) {
  return since_2001 >= static_cast<double>(kFirstDate) && since_2001 < static_cast<double>(kLastDate + 1);
}

// What the heap hands out for a block of `n` bytes: glibc's chunk, with its
// size word, in steps of 16 bytes and never under 32; from 128 KiB, where it
// maps the block on its own, in whole pages with a second word.
constexpr uint64_t heap_block(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t chunk = std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t{15});
  return chunk < (uint64_t{128} << 10) ? chunk : (chunk + 8 + 4095) & ~uint64_t{4095};
}
// What a string of capacity `n` takes from the heap: nothing while it holds
// its text itself (15 bytes), else `n` and the terminating zero.
constexpr uint64_t text_block(uint64_t n) { return n <= 15 ? 0 : heap_block(n + 1); }
// The same for a string reserved for `n` bytes from empty: libstdc++ at
// least doubles the 15 bytes it held.
constexpr uint64_t reserved_text_block(uint64_t n) { return n <= 15 ? 0 : text_block(std::max<uint64_t>(n, 30)); }

// A dictionary's items as read, in order, a key maybe given more than once:
// each key keeps its first place and its last value. Time proportional to
// the keys' bytes (times the log of their count), whatever the keys.
void merge_repeated_keys(std::vector<std::pair<std::string, Plist>>& items);
// What merge_repeated_keys takes from the heap while it runs on `n` items.
inline constexpr uint64_t kFewKeys = 16;
constexpr uint64_t merge_scratch(uint64_t n) {
  return n <= kFewKeys ? 0 : heap_block(8 * n) + heap_block((n + 63) / 64 * 8);
}

// What one read holds on the heap, counted before it is taken, as the list's
// own or as shared (values read again), each held within its bound and both
// together within the read's limit; and what it held when it held most.
class ReadMemory {
 public:
  enum class Over { No, Bound, Limit };

  ReadMemory(PlistReadLimit limit, uint64_t own_bound, uint64_t shared_bound)
      : limit_(limit.memory), bound_{own_bound, shared_bound} {}

  Over take(uint64_t bytes, bool own = true) {
    uint64_t& held = held_[own ? 0 : 1];
    if (bytes > bound_[own ? 0 : 1] - held) return Over::Bound;
    if (bytes > limit_ - held_[0] - held_[1]) return Over::Limit;
    held += bytes;
    if (held_[0] + held_[1] > most_.own + most_.shared) most_ = {held_[0], held_[1]};
    return Over::No;
  }
  void give_back(uint64_t bytes, bool own = true) {
    uint64_t& held = held_[own ? 0 : 1];
    held -= std::min(held, bytes);
  }
  PlistReadCost most() const { return most_; }
  // The error of a read refused at its limit.
  Error over_limit() const;

 private:
  uint64_t limit_;
  uint64_t bound_[2];
  uint64_t held_[2] = {0, 0};
  PlistReadCost most_;
};

bool is_binary_plist(std::string_view bytes);
Result<Plist> parse_binary_plist(std::string_view bytes, PlistReadLimit limit, PlistReadCost* cost);
// The writers, with the top value a Plist or a dictionary, stopping once
// the text passes `max_bytes`.
Result<std::string> write_binary_plist(const Plist& p, uint64_t max_bytes);
Result<std::string> write_binary_plist(const PlistDict& top, uint64_t max_bytes);
Result<std::string> write_xml_plist(const Plist& p, uint64_t max_bytes);
Result<std::string> write_xml_plist(const PlistDict& top, uint64_t max_bytes);
// The error of a text that would pass `max_bytes`.
Error plist_too_long(uint64_t max_bytes);
std::string xml_held_text(std::string_view s);
// The XML form, refused once arrays and dictionaries nest past the limit.
Result<Plist> parse_xml_plist(std::string_view xml, PlistReadLimit limit, PlistReadCost* cost);

}  // namespace vz::detail
