// Helpers shared by the state files (settings.json, installs.json,
// wireless.json): reading their members, writing absent values as null, and
// keeping a damaged file aside.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "vz/fs.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

// Renames an unreadable state file to "<name>.bad-<UTC time>" and logs a
// warning, so starting empty never destroys the user's data.
void keep_damaged_file(const std::filesystem::path& file, std::string_view why);

// Reads a state file with `parse` (text -> optional value): a missing or
// unreadable file gives the empty value; a file that does not parse is kept
// aside first (keep_damaged_file) and also gives the empty value.
template <class T, class Parse>
T load_state_file(const std::filesystem::path& file, Parse parse, std::string_view why) {
  auto bytes = vz::read_file(file);
  if (!bytes) return T{};
  if (auto value = parse(*bytes)) return std::move(*value);
  keep_damaged_file(file, why);
  return T{};
}

// True when one of `keys` was given twice in some object of the file.
bool has_duplicate(const vz::ParsedJson& parsed, std::initializer_list<const char*> keys);

// Members of an object. Required ones must be there with the right type;
// optional ones may be missing or null (nothing). False on a wrong type or a
// time that is not RFC 3339.
bool read_text(const vz::Json& o, const char* key, std::string& out);
bool read_time(const vz::Json& o, const char* key, vz::UtcTime& out);
bool read_optional_text(const vz::Json& o, const char* key, std::optional<std::string>& out);
bool read_optional_bool(const vz::Json& o, const char* key, std::optional<bool>& out);
bool read_optional_time(const vz::Json& o, const char* key, std::optional<vz::UtcTime>& out);

// An optional value as JSON: the value, or null when absent.
template <class T>
vz::OrderedJson value_or_null(const std::optional<T>& v) {
  return v ? vz::OrderedJson(*v) : vz::OrderedJson(nullptr);
}
vz::OrderedJson time_or_null(const std::optional<vz::UtcTime>& t);

}  // namespace velto_zozevadir_lib
