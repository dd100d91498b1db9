// Property lists as plain values: reading either form through our own readers, writing XML through libplist.
#include "vz/plist.hpp"

#include <limits>
#include <memory>

#include <plist/plist.h>

#include "plist_limits.hpp"

namespace vz {

const Plist* PlistDict::find(std::string_view key) const {
  for (const auto& [k, val] : items)
    if (k == key) return &val;
  return nullptr;
}
Plist* PlistDict::find(std::string_view key) {
  for (auto& [k, val] : items)
    if (k == key) return &val;
  return nullptr;
}
void PlistDict::set(std::string key, Plist value) {
  if (Plist* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  items.emplace_back(std::move(key), std::move(value));
}
bool PlistDict::erase(std::string_view key) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->first == key) {
      items.erase(it);
      return true;
    }
  }
  return false;
}
bool PlistDict::operator==(const PlistDict& o) const { return items == o.items; }

std::optional<int64_t> Plist::as_int() const {
  auto* i = std::get_if<PlistInt>(&v);
  if (!i || i->is_unsigned) return std::nullopt;
  return i->value;
}
std::optional<uint64_t> Plist::as_uint() const {
  auto* i = std::get_if<PlistInt>(&v);
  if (!i) return std::nullopt;
  if (!i->is_unsigned && i->value < 0) return std::nullopt;
  return static_cast<uint64_t>(i->value);
}
std::optional<bool> Plist::as_bool() const {
  auto* b = std::get_if<bool>(&v);
  if (!b) return std::nullopt;
  return *b;
}
std::optional<double> Plist::as_real() const {
  if (auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}
const std::string* Plist::as_data() const {
  auto* d = std::get_if<PlistData>(&v);
  return d ? &d->bytes : nullptr;
}
std::optional<UtcTime> Plist::as_date() const {
  auto* d = std::get_if<PlistDate>(&v);
  if (!d) return std::nullopt;
  return d->time;
}
const Plist* Plist::get(std::string_view key) const {
  auto* d = as_dict();
  return d ? d->find(key) : nullptr;
}

namespace {

struct NodeDeleter {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Seconds between 1970-01-01 and 2001-01-01, the property-list epoch.
constexpr int64_t kMacEpoch = 978307200;

// An unsigned value above INT64_MAX as libplist holds one, so its XML writer
// prints it unsigned: read from our one-object binary form.
plist_t unsigned_node(uint64_t value) {
  std::string bytes = detail::write_binary_plist(Plist(value));
  plist_t n = nullptr;
  plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
  return n ? n : plist_new_uint(value);
}

plist_t to_node(const Plist& p) {
  return std::visit(
      [](const auto& x) -> plist_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return plist_new_bool(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, PlistInt>) {
          if (x.is_unsigned) return unsigned_node(static_cast<uint64_t>(x.value));
          return plist_new_uint(static_cast<uint64_t>(x.value));
        } else if constexpr (std::is_same_v<T, double>) {
          return plist_new_real(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(x.c_str());
        } else if constexpr (std::is_same_v<T, PlistData>) {
          return plist_new_data(x.bytes.data(), x.bytes.size());
        } else if constexpr (std::is_same_v<T, PlistDate>) {
          auto since = x.time.time_since_epoch() - std::chrono::seconds(kMacEpoch);
          auto secs = std::chrono::floor<std::chrono::seconds>(since);
          auto usec = std::chrono::duration_cast<std::chrono::microseconds>(since - secs);
          return plist_new_date(static_cast<int32_t>(secs.count()), static_cast<int32_t>(usec.count()));
        } else if constexpr (std::is_same_v<T, PlistUid>) {
          return plist_new_uid(x.value);
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          plist_t a = plist_new_array();
          for (const auto& item : x) plist_array_append_item(a, to_node(item));
          return a;
        } else {
          plist_t d = plist_new_dict();
          for (const auto& [k, val] : x.items) plist_dict_set_item(d, k.c_str(), to_node(val));
          return d;
        }
      },
      p.v);
}

}  // namespace

Result<Plist> parse_plist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
    return Error(PlistError::Parse, "not a property list");
  // Both forms are read by our own readers, which bound what they build as
  // they build it; libplist only writes XML.
  if (detail::is_binary_plist(bytes)) return detail::parse_binary_plist(bytes);
  return detail::parse_xml_plist(bytes);
}

std::string plist_to_xml(const Plist& p) {
  Node n(to_node(p));
  char* out = nullptr;
  uint32_t len = 0;
  ::plist_to_xml(static_cast<plist_t>(n.get()), &out, &len);
  std::string s(out ? out : "", out ? len : 0);
  plist_to_xml_free(out);
  return s;
}

// Our own writer: libplist's cannot write an unsigned value above INT64_MAX
// or a text holding U+0000.
std::string plist_to_binary(const Plist& p) { return detail::write_binary_plist(p); }

}  // namespace vz
