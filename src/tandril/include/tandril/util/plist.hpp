// Typed reads out of property-list dictionaries. A missing value or one of
// another kind fails with a report that names the key and carries a masked
// copy of the dictionary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tandril/error.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"

namespace tandril::util::plist {

using vz::Plist;
using vz::PlistDict;

vz::Result<const PlistDict*> plist_get_dict(const PlistDict& dict, std::string_view key);
vz::Result<std::string> plist_get_string(const PlistDict& dict, std::string_view key);
vz::Result<const std::string*> plist_get_str(const PlistDict& dict, std::string_view key);
vz::Result<int64_t> plist_get_signed_integer(const PlistDict& dict, std::string_view key);
// The bytes of a data value.
vz::Result<const std::string*> plist_get_data(const PlistDict& dict, std::string_view key);
vz::Result<bool> plist_get_bool(const PlistDict& dict, std::string_view key);

// Reads the value under `key` into T with `deserialize`, whose error message
// ("missing field `x`", ...) becomes part of the report.
template <class T>
vz::Result<T> plist_get_struct(const PlistDict& dict, std::string_view key,
                               const std::function<vz::Result<T>(const Plist&)>& deserialize);

vz::Error missing_error(const PlistDict& dict, std::string_view what, std::string_view key);
vz::Error struct_error(const Plist& value, std::string_view key, const vz::Error& cause);

template <class T>
vz::Result<T> plist_get_struct(const PlistDict& dict, std::string_view key,
                               const std::function<vz::Result<T>(const Plist&)>& deserialize) {
  const Plist* v = dict.find(key);
  if (!v) return missing_error(dict, "dictionary", key);
  auto r = deserialize(*v);
  if (!r) return struct_error(*v, key, r.error());
  return std::move(r).value();
}

}  // namespace tandril::util::plist
