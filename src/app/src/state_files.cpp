/*
 * Supports loading the JSON state files and cleaning up around them: it moves damaged files aside,
 * deletes what interrupted writes left, and reads single fields with a type check. The field
 * readers return false for a value they cannot use, so a loader can chain them and reject the
 * whole object. The plain readers need the key to be present, while the optional ones also accept
 * a missing or null one.
 */
#include "app/state_files.hpp"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {
constexpr const char* kTarget = "velto_zozevadir_lib::state";
}

std::string compact_utc_stamp() {
  auto stamp = vz::format_rfc3339(std::chrono::floor<std::chrono::seconds>(vz::utc_now()));
  std::string compact;
  for (char c : stamp)
    if (c != '-' && c != ':') compact += c;
  return compact;
}

// The suffix is appended to the full path, so the rename stays within the same directory. If it
// fails, the file keeps its name and the caller learns nothing, as only the log tells the two
// outcomes apart.
void keep_damaged_file(const std::filesystem::path& file, std::string_view why) {
  auto aside = file;
  aside += ".bad-" + compact_utc_stamp();
  if (std::rename(file.c_str(), aside.c_str()) != 0) {
    vz::log::warn(kTarget, "could not keep the damaged {} aside: {}", file.filename().string(), why);
    return;
  }
  vz::log::warn(kTarget, "kept the damaged {} as {}: {}", file.filename().string(),
                aside.filename().string(), why);
}

// Works from a fixed list of names, so leftovers of a new state file are removed only once its
// name is added here. One failed unlink does not stop the rest.
void remove_interrupted_writes(const std::filesystem::path& data_dir) {
  for (const char* name :
       {"settings.json", "installs.json", "wireless.json", "install.json", "keychain-forget.json"}) {
    for (const auto& left : vz::atomic_write_leftovers(data_dir / name)) {
      if (::unlink(left.c_str()) == 0)
        vz::log::info(kTarget, "removed {}, which an interrupted write left", left.filename().string());
      else
        vz::log::warn(kTarget, "could not remove {}, which an interrupted write left: {}", left.filename().string(),
                      vz::errno_text(errno));
    }
  }
}

void log_unreadable_file(const std::filesystem::path& file, const vz::Error& why) {
  vz::log::warn(kTarget, "could not read {}, left as it is: {}", file.filename().string(), why.chain_text());
}

bool has_duplicate(const vz::ParsedJson& parsed, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (parsed.duplicate_keys.count(k)) return true;
  return false;
}

bool read_text(const vz::Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Writes `out` only after both the text check and the parse succeed, so a default set by the
// caller survives a failure.
bool read_time(const vz::Json& o, const char* key, vz::UtcTime& out) {
  std::string text;
  if (!read_text(o, key, text)) return false;
  auto t = vz::parse_rfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

// A missing or null key counts as success but leaves `out` as it was; pass in an empty optional if
// absence must be visible afterwards.
bool read_optional_text(const vz::Json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_optional_bool(const vz::Json& o, const char* key, std::optional<bool>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool read_optional_time(const vz::Json& o, const char* key, std::optional<vz::UtcTime>& out) {
  std::optional<std::string> text;
  if (!read_optional_text(o, key, text)) return false;
  if (!text) return true;
  // Unlike the other readers, a text that does not parse empties `out` here before false is
  // returned.
  out = vz::parse_rfc3339(*text);
  return out.has_value();
}

vz::OrderedJson time_or_null(const std::optional<vz::UtcTime>& t) {
  return t ? vz::OrderedJson(vz::format_rfc3339(*t)) : vz::OrderedJson(nullptr);
}

}  // namespace velto_zozevadir_lib
