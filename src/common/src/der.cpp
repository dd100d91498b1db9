/*
 * Builds DER elements as byte strings. der_write_tlv puts the tag and the shortest length form
 * before the content, and the integer and OID encoders prepare their content and pass it there.
 */
#include "vz/der.hpp"

#include <cstdlib>
#include <vector>

namespace vz {

std::string der_write_tlv(uint8_t tag, std::string_view content) {
  std::string out;
  out.push_back(char(tag));
  size_t len = content.size();
  if (len < 128) {
    out.push_back(char(len));
  } else {
    std::string bytes;
    // Long form, most significant byte first: length 300 becomes 82 01 2C.
    for (size_t v = len; v; v >>= 8) bytes.insert(bytes.begin(), char(v & 0xff));
    out.push_back(char(0x80 | bytes.size()));
    out += bytes;
  }
  out.append(content);
  return out;
}

std::string der_encode_integer(uint64_t value) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) bytes.push_back(char((value >> (8 * i)) & 0xff));
  size_t first = 0;
  while (first < 7 && bytes[first] == 0) ++first;
  bytes.erase(0, first);
  // A set top bit would read as negative, so 128 is written as 00 80.
  if (uint8_t(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
  return der_write_tlv(0x02, bytes);
}

std::optional<std::string> der_oid_content(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  // The <= lets a trailing dot yield an empty part, which is refused.
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) dot = dotted.size();
    std::string_view part = dotted.substr(pos, dot - pos);
    // Eighteen digits always fit in 64 bits.
    if (part.empty() || part.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint64_t(c - '0');
    }
    arcs.push_back(v);
    pos = dot + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return std::nullopt;
  std::string out;
  auto put = [&out](uint64_t v) {
    std::string base128;
    base128.push_back(char(v & 0x7f));
    for (v >>= 7; v; v >>= 7) base128.insert(base128.begin(), char(0x80 | (v & 0x7f)));
    out += base128;
  };
  // The first two arcs share one number: 1.2.840 gives 2A, then 86 48.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

std::string der_encode_oid(std::string_view dotted) {
  auto content = der_oid_content(dotted);
  // Malformed text ends the process; for input that may be wrong use der_oid_content.
  if (!content) std::abort();
  return der_write_tlv(0x06, *content);
}

}  // namespace vz
