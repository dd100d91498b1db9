// Bounds on property lists read from outside, and our own readers that
// apply them as they build (internal).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vz/plist.hpp"

namespace vz::detail {

// Arrays and dictionaries nested deeper than this are refused.
inline constexpr int kMaxPlistDepth = 512;
// A binary form expands to at most this many values per object it holds,
// and to at most this many bytes of text and data per byte of the file
// (plus a little): objects may be shared, but not without bound.
inline constexpr uint64_t kNodeFactor = 32;
inline constexpr uint64_t kByteFactor = 32;

// Seconds from 1970 that a date may be, as the clock holds dates to the
// nanosecond: about the years 1685 to 2255.
inline constexpr int64_t kMaxDateSeconds = 9'000'000'000;
// The date `seconds` and `micros` after the start of 1970, or nothing when the
// clock cannot hold it.
inline std::optional<UtcTime> date_from_unix(int64_t seconds, int64_t micros) {
  if (seconds < -kMaxDateSeconds || seconds > kMaxDateSeconds) return std::nullopt;
  return UtcTime(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

bool is_binary_plist(std::string_view bytes);
Result<Plist> parse_binary_plist(std::string_view bytes);
std::string write_binary_plist(const Plist& p);
// The XML form, refused once arrays and dictionaries nest past the limit.
Result<Plist> parse_xml_plist(std::string_view xml);

}  // namespace vz::detail
