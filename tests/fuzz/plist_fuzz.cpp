// Property lists from outside (phone and Apple replies, packages' Info.plist),
// in either form: the readers never crash, hang or build more than their
// bounds on memory allow, a read given less than a list needs is refused as
// past its limit having counted no more, and what they read writes and reads
// again, every date as it was read. The seeds in tests/fuzz/seeds/plist hold
// the XML spellings that once hid nesting from a check, dates of the distant
// past and future, and arrays nested over leaves read only at the bottom.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vz/plist.hpp"

namespace {

struct Dates {
  std::vector<double> seconds;  // in the order the writers write them
  bool nul = false;             // a key or text holds U+0000
};

void dates_of(const vz::Plist& p, Dates& out) {
  if (auto* d = std::get_if<vz::PlistDate>(&p.v)) out.seconds.push_back(d->seconds);
  if (auto* s = p.as_string()) out.nul = out.nul || s->find('\0') != std::string::npos;
  if (auto* a = p.as_array())
    for (const auto& item : *a) dates_of(item, out);
  if (auto* d = p.as_dict()) {
    for (const auto& [k, v] : *d) {
      out.nul = out.nul || k.find('\0') != std::string::npos;
      dates_of(v, out);
    }
  }
}

Dates dates_of(const vz::Plist& p) {
  Dates out;
  dates_of(p, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vz::PlistReadCost cost;
  auto parsed = vz::parse_plist(bytes, &cost);
  // Read or refused, a list built no more than its bounds allow.
  if (cost.own > vz::kPlistOwnMemoryPerByte * size || cost.shared > vz::kPlistSharedMemory) std::abort();
  // Given less than it held at most, a list it read is refused at that
  // limit, and any read counts no more than its limit.
  const uint64_t counted = cost.own + cost.shared;
  if (counted > 0) {
    const vz::PlistReadLimit limit{counted - 1};
    vz::PlistReadCost limited_cost;
    auto limited = vz::parse_plist(bytes, limit, &limited_cost);
    if (limited_cost.own + limited_cost.shared > limit.memory) std::abort();
    if (parsed && (limited || !limited.error().is(vz::PlistError::OverLimit))) std::abort();
  }
  if (!parsed) return 0;
  const Dates dates = dates_of(*parsed);
  // Binary form keeps every value as read (XML cannot hold every text):
  // written again, it gives the same bytes, and every date to the bit.
  const std::string written = vz::plist_to_binary(*parsed);
  auto again = vz::parse_plist(written);
  if (!again || vz::plist_to_binary(*again) != written || dates_of(*again).seconds != dates.seconds) std::abort();
  // What the XML writer writes, the XML reader reads as written: read and
  // written again, it gives the same text, every date to its second. (Text
  // XML cannot hold, U+0000 among it, is not written at all.)
  auto written_xml = vz::plist_to_xml(*parsed);
  if (!written_xml) return 0;
  if (dates.nul) std::abort();
  const std::string xml = std::move(written_xml).value();
  auto from_xml = vz::parse_plist(xml);
  if (!from_xml) std::abort();
  auto again_xml = vz::plist_to_xml(*from_xml);
  if (!again_xml || *again_xml != xml) std::abort();
  const std::vector<double> xml_dates = dates_of(*from_xml).seconds;
  if (xml_dates.size() != dates.seconds.size()) std::abort();
  for (size_t i = 0; i < xml_dates.size(); ++i)
    if (xml_dates[i] != std::floor(dates.seconds[i])) std::abort();
  return 0;
}
