// Bounds on property lists read from outside, and the checks that apply
// them before anything is expanded (internal).
#pragma once

#include <cstdint>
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

bool is_binary_plist(std::string_view bytes);
Result<Plist> parse_binary_plist(std::string_view bytes);
std::string write_binary_plist(const Plist& p);
enum class XmlShape {
  Fine,        // read as the XML reader will, nested no deeper than the limit
  TooDeep,     // arrays and dictionaries nest deeper than the limit
  Unreadable,  // not a property list this check can read with certainty
};
// How an XML property list nests, before the XML reader builds it.
XmlShape check_xml_shape(std::string_view xml, int limit);

}  // namespace vz::detail
