#include "tandril/util/plist.hpp"

#include <fmt/format.h>

namespace tandril::util::plist {

vz::Error missing_error(const PlistDict& dict, std::string_view what, std::string_view key) {
  return attach(message(fmt::format("Plist missing {} for key '{}'", what, key)), SensitivePlistAttachment{dict});
}

vz::Error struct_error(const Plist& value, std::string_view key, const vz::Error& cause) {
  const PlistDict* inner = value.as_dict();
  return attach(message(fmt::format("Failed to deserialize plist struct for key '{}': {}", key, cause.message())),
                SensitivePlistAttachment{inner ? *inner : PlistDict{}});
}

vz::Result<const PlistDict*> plist_get_dict(const PlistDict& dict, std::string_view key) {
  const Plist* v = dict.find(key);
  if (v && v->as_dict()) return v->as_dict();
  return missing_error(dict, "dictionary", key);
}

vz::Result<const std::string*> plist_get_str(const PlistDict& dict, std::string_view key) {
  const Plist* v = dict.find(key);
  if (v && v->as_string()) return v->as_string();
  return missing_error(dict, "string", key);
}

vz::Result<std::string> plist_get_string(const PlistDict& dict, std::string_view key) {
  VZ_TRY(const std::string* s, plist_get_str(dict, key));
  return *s;
}

vz::Result<int64_t> plist_get_signed_integer(const PlistDict& dict, std::string_view key) {
  const Plist* v = dict.find(key);
  if (v) {
    if (auto* i = std::get_if<vz::PlistInt>(&v->v); i && !i->is_unsigned) return i->value;
  }
  return missing_error(dict, "signed integer", key);
}

vz::Result<const std::string*> plist_get_data(const PlistDict& dict, std::string_view key) {
  const Plist* v = dict.find(key);
  if (v && v->as_data()) return v->as_data();
  return missing_error(dict, "data", key);
}

vz::Result<bool> plist_get_bool(const PlistDict& dict, std::string_view key) {
  const Plist* v = dict.find(key);
  if (v && v->is_bool()) return *v->as_bool();
  return missing_error(dict, "boolean", key);
}

}  // namespace tandril::util::plist
