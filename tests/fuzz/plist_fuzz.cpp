// Property lists from outside (phone and Apple replies, packages' Info.plist),
// in either form: the readers never crash, hang or expand without bound, and
// what they read writes and reads again. The seeds in tests/fuzz/seeds/plist
// hold the XML spellings that once hid nesting from a check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vz/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = vz::parse_plist(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  // Binary form keeps every value as read (XML cannot hold every text):
  // written again, it gives the same bytes.
  const std::string written = vz::plist_to_binary(*parsed);
  auto again = vz::parse_plist(written);
  if (!again || vz::plist_to_binary(*again) != written) std::abort();
  // What the XML writer writes, the XML reader reads as written: read and
  // written again, it gives the same text.
  const std::string xml = vz::plist_to_xml(*parsed);
  auto from_xml = vz::parse_plist(xml);
  if (!from_xml || vz::plist_to_xml(*from_xml) != xml) std::abort();
  return 0;
}
