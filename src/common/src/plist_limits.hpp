// Bounds on property lists read from outside, and our own readers that
// apply them as they build (internal).
#pragma once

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

// A dictionary's items as read, in order, a key maybe given more than once:
// each key keeps its first place and its last value. Time proportional to
// the keys' bytes (times the log of their count), whatever the keys.
void merge_repeated_keys(std::vector<std::pair<std::string, Plist>>& items);

bool is_binary_plist(std::string_view bytes);
Result<Plist> parse_binary_plist(std::string_view bytes, PlistReadCost* cost = nullptr);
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
Result<Plist> parse_xml_plist(std::string_view xml);

}  // namespace vz::detail
