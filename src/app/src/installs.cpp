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

const char* const kTextKeys[] = {"bundleId", "signedBundleId", "appName", "udid", "deviceName",
                                 "ipaUrl", "ipaPath"};

}  // namespace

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
    o["absentAt"] = r.absentAt ? vz::OrderedJson(vz::format_rfc3339(*r.absentAt)) : vz::OrderedJson(nullptr);
    arr.push_back(std::move(o));
  }
  auto text = vz::to_pretty_json(arr);
  if (!text) return text.error().wrap(InstallsError::InvalidPath, "the install list holds invalid text");
  return *text;
}

std::optional<std::vector<InstallRecord>> parse_install_records(std::string_view text) {
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_array()) return std::nullopt;
  for (const char* k : kTextKeys)
    if (parsed->duplicate_keys.count(k)) return std::nullopt;
  for (const char* k : {"installedAt", "expiresAt", "absentAt"})
    if (parsed->duplicate_keys.count(k)) return std::nullopt;
  std::vector<InstallRecord> out;
  for (const auto& item : parsed->value) {
    if (!item.is_object()) return std::nullopt;
    InstallRecord r;
    std::string* fields[] = {&r.bundleId, &r.signedBundleId, &r.appName, &r.udid,
                             &r.deviceName, &r.ipaUrl, &r.ipaPath};
    for (size_t i = 0; i < std::size(kTextKeys); ++i) {
      auto it = item.find(kTextKeys[i]);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      *fields[i] = it->get<std::string>();
    }
    for (auto [key, dest] : {std::pair{"installedAt", &r.installedAt}, std::pair{"expiresAt", &r.expiresAt}}) {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      auto t = vz::parse_rfc3339(it->get<std::string>());
      if (!t) return std::nullopt;
      *dest = *t;
    }
    if (auto it = item.find("absentAt"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      auto t = vz::parse_rfc3339(it->get<std::string>());
      if (!t) return std::nullopt;
      r.absentAt = *t;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<InstallRecord> load_install_records(const std::filesystem::path& data_dir) {
  auto file = data_dir / "installs.json";
  auto bytes = vz::read_file(file);
  if (!bytes) return {};
  if (auto records = parse_install_records(*bytes)) return std::move(*records);
  keep_damaged_file(file, "not a valid install list");
  return {};
}

vz::Status save_install_records(const std::filesystem::path& data_dir,
                                const std::vector<InstallRecord>& records) {
  VZ_TRY(auto text, install_records_text(records));
  return vz::write_file_atomic(data_dir / "installs.json", text);
}

std::optional<InstallRecord> find_install_record(AppState& state, const std::string& bundle_id,
                                                 const std::string& udid) {
  return state.install_records.with([&](auto& list) -> std::optional<InstallRecord> {
    for (const auto& r : list)
      if (r.bundleId == bundle_id && r.udid == udid) return r;
    return std::nullopt;
  });
}

void upsert_install_record(AppState& state, InstallRecord record) {
  state.install_records.with([&](auto& list) {
    std::erase_if(list, [&](const InstallRecord& r) {
      return r.bundleId == record.bundleId && r.udid == record.udid;
    });
    list.push_back(std::move(record));
    if (auto saved = save_install_records(state.data_dir, list); !saved)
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
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return resolved;
}

}  // namespace velto_zozevadir_lib
