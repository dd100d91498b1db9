// Record reads out of property-list dictionaries.
#include "tandril/util/plist_record.hpp"

#include <fmt/format.h>

namespace tandril::util::plist {

std::string_view kind_name(const vz::Plist& value) {
  switch (value.v.index()) {
    case 0: return "boolean";
    case 1: return "integer";
    case 2: return "floating point";
    case 3: return "string";
    case 4: return "data";
    case 5: return "date";
    case 6: return "uid";
    case 7: return "sequence";
    default: return "map";
  }
}

vz::Error invalid_type(const vz::Plist& value, std::string_view expected) {
  return vz::Error(RecordError::Invalid, fmt::format("invalid type: {}, expected {}", kind_name(value), expected));
}

vz::Error RecordReader::missing(std::string_view key) {
  return vz::Error(RecordError::Invalid, fmt::format("missing field `{}`", key));
}

vz::Result<RecordReader> RecordReader::open(const vz::Plist& value, std::string_view record_name) {
  const vz::PlistDict* d = value.as_dict();
  if (!d) return invalid_type(value, fmt::format("struct {}", record_name));
  for (size_t i = 0; i < d->items.size(); ++i) {
    for (size_t j = i + 1; j < d->items.size(); ++j) {
      if (d->items[i].first == d->items[j].first) {
        return vz::Error(RecordError::Invalid, fmt::format("duplicate field `{}`", d->items[i].first));
      }
    }
  }
  return RecordReader(*d);
}

vz::Result<std::string> RecordReader::string(std::string_view key) const {
  VZ_TRY(auto v, optional_string(key));
  if (!v) return missing(key);
  return std::move(*v);
}

vz::Result<std::optional<std::string>> RecordReader::optional_string(std::string_view key) const {
  const vz::Plist* v = dict_.find(key);
  if (!v) return std::optional<std::string>();
  if (!v->as_string()) return invalid_type(*v, "a string");
  return std::optional<std::string>(*v->as_string());
}

vz::Result<vz::PlistDict> RecordReader::dict(std::string_view key) const {
  VZ_TRY(auto v, optional_dict(key));
  if (!v) return missing(key);
  return std::move(*v);
}

vz::Result<std::optional<vz::PlistDict>> RecordReader::optional_dict(std::string_view key) const {
  const vz::Plist* v = dict_.find(key);
  if (!v) return std::optional<vz::PlistDict>();
  if (!v->as_dict()) return invalid_type(*v, "a map");
  return std::optional<vz::PlistDict>(*v->as_dict());
}

vz::Result<vz::UtcTime> RecordReader::date(std::string_view key) const {
  VZ_TRY(auto v, optional_date(key));
  if (!v) return missing(key);
  return *v;
}

vz::Result<bool> RecordReader::boolean(std::string_view key) const {
  VZ_TRY(auto v, optional_bool(key));
  if (!v) return missing(key);
  return *v;
}

vz::Result<std::string> RecordReader::data(std::string_view key) const {
  VZ_TRY(auto v, optional_data(key));
  if (!v) return missing(key);
  return std::move(*v);
}

vz::Result<std::optional<vz::UtcTime>> RecordReader::optional_date(std::string_view key) const {
  const vz::Plist* v = dict_.find(key);
  if (!v) return std::optional<vz::UtcTime>();
  auto t = v->as_date();
  if (!t) return invalid_type(*v, "a date");
  return std::optional<vz::UtcTime>(*t);
}

vz::Result<std::optional<bool>> RecordReader::optional_bool(std::string_view key) const {
  const vz::Plist* v = dict_.find(key);
  if (!v) return std::optional<bool>();
  if (!v->is_bool()) return invalid_type(*v, "a boolean");
  return std::optional<bool>(*v->as_bool());
}

vz::Result<std::optional<std::string>> RecordReader::optional_data(std::string_view key) const {
  const vz::Plist* v = dict_.find(key);
  if (!v) return std::optional<std::string>();
  if (!v->as_data()) return invalid_type(*v, "a byte array");
  return std::optional<std::string>(*v->as_data());
}

vz::Result<std::optional<uint64_t>> RecordReader::optional_unsigned(std::string_view key) const {
  const vz::Plist* v = dict_.find(key);
  if (!v) return std::optional<uint64_t>();
  const auto* i = std::get_if<vz::PlistInt>(&v->v);
  if (!i) return invalid_type(*v, "u64");
  if (!i->is_unsigned && i->value < 0) {
    return vz::Error(RecordError::Invalid, fmt::format("invalid value: integer `{}`, expected u64", i->value));
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(i->value));
}

vz::Result<std::optional<int64_t>> RecordReader::optional_signed(std::string_view key) const {
  const vz::Plist* v = dict_.find(key);
  if (!v) return std::optional<int64_t>();
  const auto* i = std::get_if<vz::PlistInt>(&v->v);
  if (!i) return invalid_type(*v, "i64");
  if (i->is_unsigned) {
    return vz::Error(RecordError::Invalid,
                     fmt::format("invalid value: integer `{}`, expected i64", static_cast<uint64_t>(i->value)));
  }
  return std::optional<int64_t>(i->value);
}

vz::Result<int64_t> RecordReader::signed_integer(std::string_view key) const {
  VZ_TRY(auto v, optional_signed(key));
  if (!v) return missing(key);
  return *v;
}

}  // namespace tandril::util::plist
