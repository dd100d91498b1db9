// Bounded logs of the requests the simulated phone and multiplexer saw.
#include "fakes/phone/request_log.hpp"

#include <algorithm>

namespace fakes::phone {
namespace {

vz::PlistDict trimmed_entries(const vz::PlistDict& d, size_t& budget);

// What one more dictionary entry costs beyond its value: the key's own
// object and its text.
size_t entry_bytes(const std::string& key) { return sizeof(std::string) + key.size(); }

size_t bytes_of(const vz::Plist& v) {
  size_t n = kLoggedNodeBytes;
  if (const std::string* s = v.as_string()) n += s->size();
  if (const std::string* d = v.as_data()) n += d->size();
  if (const vz::PlistArray* a = v.as_array())
    for (const vz::Plist& e : *a) n += bytes_of(e);
  if (const vz::PlistDict* d = v.as_dict())
    for (const auto& [k, e] : *d) n += entry_bytes(k) + bytes_of(e);
  return n;
}

// `v` cut so that it holds at most `budget` bytes, which it takes from the
// budget; the caller leaves at least one node's bytes in it.
vz::Plist trimmed(const vz::Plist& v, size_t& budget) {
  budget -= kLoggedNodeBytes;
  auto cut = [&](const std::string& s) {
    std::string out = s.substr(0, std::min(s.size(), budget));
    budget -= out.size();
    return out;
  };
  if (const std::string* s = v.as_string()) return vz::Plist(cut(*s));
  if (const std::string* d = v.as_data()) return vz::Plist::data(cut(*d));
  if (const vz::PlistArray* a = v.as_array()) {
    vz::PlistArray out;
    for (const vz::Plist& e : *a) {
      if (budget < kLoggedNodeBytes) break;
      out.push_back(trimmed(e, budget));
    }
    out.shrink_to_fit();
    return vz::Plist(std::move(out));
  }
  if (const vz::PlistDict* d = v.as_dict()) return vz::Plist(trimmed_entries(*d, budget));
  return v;
}

vz::PlistDict trimmed_entries(const vz::PlistDict& d, size_t& budget) {
  vz::PlistDict out;
  for (const auto& [k, e] : d) {
    if (budget < entry_bytes(k) + kLoggedNodeBytes) break;
    budget -= entry_bytes(k);
    out.items.emplace_back(k, trimmed(e, budget));
  }
  out.items.shrink_to_fit();
  return out;
}

}  // namespace

vz::PlistDict trimmed_request(const vz::PlistDict& request) {
  size_t budget = kLoggedRequestBytes;
  return trimmed_entries(request, budget);
}

size_t request_bytes(const vz::PlistDict& request) {
  size_t n = 0;
  for (const auto& [k, e] : request) n += entry_bytes(k) + bytes_of(e);
  return n;
}

}  // namespace fakes::phone
