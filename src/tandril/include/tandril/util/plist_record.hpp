// Reads Apple's reply dictionaries into plain records: required and optional
// fields by key, with the messages a record reader gives ("missing field
// `teamId`", "duplicate field `name`", "invalid type: string, expected a date").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vz/plist.hpp"
#include "vz/result.hpp"
#include "vz/time.hpp"

namespace tandril::util::plist {

enum class RecordError { Invalid };

// "string", "integer", "dictionary", ... for "invalid type" messages.
std::string_view kind_name(const vz::Plist& value);
vz::Error invalid_type(const vz::Plist& value, std::string_view expected);

// Reads an array value element by element.
template <class T>
vz::Result<std::vector<T>> read_list(const vz::Plist& value,
                                     const std::function<vz::Result<T>(const vz::Plist&)>& read) {
  const vz::PlistArray* a = value.as_array();
  if (!a) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(a->size());
  for (const vz::Plist& item : *a) {
    auto r = read(item);
    if (!r) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

class RecordReader {
 public:
  // Fails unless the value is a dictionary in which no key repeats.
  static vz::Result<RecordReader> open(const vz::Plist& value, std::string_view record_name);

  vz::Result<std::string> string(std::string_view key) const;
  vz::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  vz::Result<vz::PlistDict> dict(std::string_view key) const;
  vz::Result<std::optional<vz::PlistDict>> optional_dict(std::string_view key) const;
  vz::Result<vz::UtcTime> date(std::string_view key) const;
  vz::Result<std::optional<vz::UtcTime>> optional_date(std::string_view key) const;
  vz::Result<bool> boolean(std::string_view key) const;
  vz::Result<std::optional<bool>> optional_bool(std::string_view key) const;
  // The bytes of a data value.
  vz::Result<std::string> data(std::string_view key) const;
  vz::Result<std::optional<std::string>> optional_data(std::string_view key) const;
  // Unsigned: a negative value is a type error; signed: one of 2^63 or more is.
  vz::Result<std::optional<uint64_t>> optional_unsigned(std::string_view key) const;
  vz::Result<std::optional<int64_t>> optional_signed(std::string_view key) const;
  vz::Result<int64_t> signed_integer(std::string_view key) const;

  // An array whose every element `read` turns into a T.
  template <class T>
  vz::Result<std::vector<T>> list(std::string_view key,
                                  const std::function<vz::Result<T>(const vz::Plist&)>& read) const {
    const vz::Plist* v = dict_.find(key);
    if (!v) return missing(key);
    return read_list<T>(*v, read);
  }

  const vz::PlistDict& raw() const { return dict_; }

 private:
  explicit RecordReader(const vz::PlistDict& d) : dict_(d) {}
  static vz::Error missing(std::string_view key);
  const vz::PlistDict& dict_;
};

}  // namespace tandril::util::plist
