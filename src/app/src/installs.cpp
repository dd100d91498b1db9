/*
 * Turns the list of installed apps into JSON text and back, and keeps installs.json in step with
 * the list held in the shared state. A change goes through upsert_install_record, which edits the
 * list and, before letting go of it, writes the whole file through the save that takes the
 * AppState. Reading is all or nothing: parse_install_records either accepts the complete text or
 * gives nothing. The last function stands apart from the list and decides whether a stored path
 * lies below the ipas folder.
 */
#include "app/installs.hpp"

#include "app/state.hpp"
#include "app/state_files.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"
#include "vz/utf8.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib::state";

}  // namespace

// One record whose ipaPath is not valid UTF-8 fails the whole list, so a save stops before
// installs.json is touched and the previous file stays.
vz::Result<std::string> install_records_text(const std::vector<InstallRecord>& records) {
  vz::OrderedJson arr = vz::OrderedJson::array();
  for (const auto& r : records) {
    if (!vz::is_valid_utf8(r.ipaPath))
      return vz::Error(InstallsError::InvalidPath, "path contains invalid UTF-8 characters");
    vz::OrderedJson o = vz::OrderedJson::object();
    o["bundleId"] = r.bundleId;
    o["signedBundleId"] = r.signedBundleId;
    o["appName"] = r.appName;
    o["udid"] = r.udid;
    o["deviceName"] = r.deviceName;
    o["installedAt"] = vz::format_rfc3339(r.installedAt);
    o["expiresAt"] = vz::format_rfc3339(r.expiresAt);
    o["ipaUrl"] = r.ipaUrl;
    o["ipaPath"] = r.ipaPath;
    o["absentAt"] = time_or_null(r.absentAt);
    arr.push_back(std::move(o));
  }
  // Text that cannot be written as JSON in another field surfaces here, and is reported under the
  // same InvalidPath kind.
  auto text = vz::to_pretty_json(arr);
  if (!text) return text.error().wrap(InstallsError::InvalidPath, "the install list holds invalid text");
  return *text;
}

// An empty array gives an empty list, while nullopt means the text was rejected. A single bad
// entry rejects all of it, so no caller goes on with part of a list and later saves that part over
// the full file.
std::optional<std::vector<InstallRecord>> parse_install_records(std::string_view text) {
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_array()) return std::nullopt;
  // These names have to match the keys that install_records_text writes; a new field needs adding
  // here, in the reads below and in the writer.
  if (has_duplicate(*parsed, {"bundleId", "signedBundleId", "appName", "udid", "deviceName", "installedAt",
                              "expiresAt", "ipaUrl", "ipaPath", "absentAt"}))
    return std::nullopt;
  std::vector<InstallRecord> out;
  for (const auto& item : parsed->value) {
    InstallRecord r;
    if (!item.is_object() || !read_text(item, "bundleId", r.bundleId) ||
        !read_text(item, "signedBundleId", r.signedBundleId) || !read_text(item, "appName", r.appName) ||
        !read_text(item, "udid", r.udid) || !read_text(item, "deviceName", r.deviceName) ||
        !read_time(item, "installedAt", r.installedAt) || !read_time(item, "expiresAt", r.expiresAt) ||
        !read_text(item, "ipaUrl", r.ipaUrl) || !read_text(item, "ipaPath", r.ipaPath) ||
        !read_optional_time(item, "absentAt", r.absentAt))
      return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

vz::Result<std::vector<InstallRecord>> read_install_records(const std::filesystem::path& data_dir) {
  return read_state<std::vector<InstallRecord>>(data_dir / "installs.json", parse_install_records,
                                                "not a valid install list");
}

// Unlike read_install_records, the return type carries no error, so the caller cannot tell a
// failed read from an empty list by the result alone.
std::vector<InstallRecord> load_install_records(const std::filesystem::path& data_dir) {
  return load_state_file<std::vector<InstallRecord>>(data_dir / "installs.json", parse_install_records,
                                                     "not a valid install list");
}

vz::Status save_install_records(const std::filesystem::path& data_dir,
                                const std::vector<InstallRecord>& records) {
  VZ_TRY(auto text, install_records_text(records));
  return vz::write_file_atomic(data_dir / "installs.json", text);
}

// Code that holds the state should save through this overload: the one taking a folder does not
// look at installs_unreadable and would replace the file.
vz::Status save_install_records(AppState& state, const std::vector<InstallRecord>& records) {
  if (state.installs_unreadable)
    return vz::Error(InstallsError::Io, "installs.json could not be read at start, so it is not written over: " +
                                            *state.installs_unreadable);
  return save_install_records(state.data_dir, records);
}

std::optional<InstallRecord> find_install_record(AppState& state, const std::string& bundle_id,
                                                 const std::string& udid) {
  return state.install_records.with([&](auto& list) -> std::optional<InstallRecord> {
    for (const auto& r : list)
      if (r.bundleId == bundle_id && r.udid == udid) return r;
    return std::nullopt;
  });
}

// The pair of bundleId and udid identifies a record, so one app on two phones keeps two records. A
// replaced record moves to the end of the list.
void upsert_install_record(AppState& state, InstallRecord record) {
  state.install_records.with([&](auto& list) {
    std::erase_if(list, [&](const InstallRecord& r) {
      return r.bundleId == record.bundleId && r.udid == record.udid;
    });
    list.push_back(std::move(record));
    // Saving while the list is still held keeps the file writes in the order of the changes. A
    // failed save is only logged, and the change stays in memory.
    if (auto saved = save_install_records(state, list); !saved)
      vz::log::warn(kTarget, "could not save the install list: {}", saved.error().chain_text());
  });
}

std::optional<std::filesystem::path> ipa_path_inside_ipas(const std::filesystem::path& data_dir,
                                                          const std::string& ipa_path) {
  if (ipa_path.empty()) return std::nullopt;
  std::error_code ec;
  auto ipas = std::filesystem::weakly_canonical(data_dir / "ipas", ec);
  if (ec) return std::nullopt;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(ipa_path), ec);
  if (ec) return std::nullopt;
  auto rel = resolved.lexically_relative(ipas);
  // With /d as the data folder, /d/ipas/a.ipa gives "a.ipa" and passes. The folder itself gives
  // ".", and /d/ipas-old/a.ipa gives "../ipas-old/a.ipa", which a plain comparison of text
  // prefixes would have let through.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return resolved;
}

}  // namespace velto_zozevadir_lib
