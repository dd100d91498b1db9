// Property lists from outside (phone and Apple replies): the reader never
// crashes, hangs or expands without bound, and what it reads writes and
// reads again.
#include <cstdint>
#include <cstdlib>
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
  (void)vz::parse_plist(vz::plist_to_xml(*parsed));
  return 0;
}
