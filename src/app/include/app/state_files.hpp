// Helpers shared by the state files (settings.json, installs.json,
// wireless.json): reading them safely, reading their members, writing absent
// values as null, and keeping a damaged file aside.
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

// The time now for a file name, as "20261218T013000Z".
std::string compact_utc_stamp();

// Renames a damaged state file to "<name>.bad-<UTC time>" and logs a
// warning, so starting empty never destroys the user's data.
void keep_damaged_file(const std::filesystem::path& file, std::string_view why);

// Removes the temporary files that interrupted writes of the data folder's
// own files (settings.json, installs.json, wireless.json, install.json,
// keychain-forget.json) left there, and logs each. Only for a process that
// holds the data folder's lock, before it writes anything there itself.
void remove_interrupted_writes(const std::filesystem::path& data_dir);

// Logs that `file` could not be read (with the cause) and is left as it is.
void log_unreadable_file(const std::filesystem::path& file, const vz::Error& why);

// Reads a state file with `parse` (text -> optional value). A missing file
// gives the empty value. A file that does not parse, or that is no plain file
// of a sane size (a link, FIFO or device in its place), is kept aside first
// (keep_damaged_file) and gives `damaged` (the empty value unless told). Any
// other read failure (permissions, I/O) is answered and leaves the file as it
// is: the caller then must not save over data it could not read.
template <class T, class Parse>
vz::Result<T> read_state(const std::filesystem::path& file, Parse parse, std::string_view why,
                              vz::FileStamp* stamp = nullptr, const T& damaged = T{}) {
  auto bytes = vz::read_state_file(file, vz::kStateFileLimit, stamp);
  if (!bytes) {
    const auto& e = bytes.error();
    if (e.is(vz::FsError::NotFound)) return T{};
    if (e.is(vz::FsError::NotRegular) || e.is(vz::FsError::TooLarge)) {
      keep_damaged_file(file, e.message());
      return damaged;
    }
    return std::move(bytes).error();
  }
  if (auto value = parse(*bytes)) return std::move(*value);
  keep_damaged_file(file, why);
  return damaged;
}

// The same, where an unreadable file is logged with its cause and gives the
// empty value.
template <class T, class Parse>
T load_state_file(const std::filesystem::path& file, Parse parse, std::string_view why) {
  auto value = read_state<T>(file, parse, why);
  if (value) return std::move(*value);
  log_unreadable_file(file, value.error());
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
