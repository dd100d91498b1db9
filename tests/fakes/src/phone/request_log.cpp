// Bounded logs of the requests the simulated phone and multiplexer saw.
#include "fakes/phone/request_log.hpp"

#include <algorithm>

namespace fakes::phone {
namespace {

size_t bytes_of(const vz::Plist& v) {
  if (const std::string* s = v.as_string()) return s->size();
  if (const std::string* d = v.as_data()) return d->size();
  size_t n = 0;
  if (const vz::PlistArray* a = v.as_array())
    for (const vz::Plist& e : *a) n += bytes_of(e);
  if (const vz::PlistDict* d = v.as_dict())
    for (const auto& [k, e] : *d) n += k.size() + bytes_of(e);
  return n;
}

vz::Plist trimmed(const vz::Plist& v, size_t& budget) {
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
      if (budget == 0) break;
      out.push_back(trimmed(e, budget));
    }
    return vz::Plist(std::move(out));
  }
  if (const vz::PlistDict* d = v.as_dict()) {
    vz::PlistDict out;
    for (const auto& [k, e] : *d) {
      if (budget < k.size()) break;
      budget -= k.size();
      out.items.emplace_back(k, trimmed(e, budget));
    }
    return vz::Plist(std::move(out));
  }
  return v;
}

}  // namespace

vz::PlistDict trimmed_request(const vz::PlistDict& request) {
  size_t budget = kLoggedRequestBytes;
  vz::PlistDict out;
  for (const auto& [k, e] : request) {
    if (budget < k.size()) break;
    budget -= k.size();
    out.items.emplace_back(k, trimmed(e, budget));
  }
  return out;
}

size_t request_bytes(const vz::PlistDict& request) {
  size_t n = 0;
  for (const auto& [k, e] : request) n += k.size() + bytes_of(e);
  return n;
}

}  // namespace fakes::phone
