#include "app/settings.hpp"

#include <mutex>

#include "app/state_files.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"

namespace velto_zozevadir_lib {

namespace {

std::mutex g_change_mu;

template <class T>
vz::OrderedJson opt(const std::optional<T>& v) {
  return v ? vz::OrderedJson(*v) : vz::OrderedJson(nullptr);
}

}  // namespace

std::string settings_text(const Settings& s) {
  vz::OrderedJson j = vz::OrderedJson::object();
  j["rememberedEmail"] = opt(s.rememberedEmail);
  j["anisetteUrl"] = opt(s.anisetteUrl);
  j["anisetteLastGood"] = opt(s.anisetteLastGood);
  j["veltoAccount"] = opt(s.veltoAccount);
  j["autoUpdate"] = opt(s.autoUpdate);
  j["startWithComputer"] = opt(s.startWithComputer);
  j["amfiTrustSigner"] = opt(s.amfiTrustSigner);
  auto text = vz::to_pretty_json(j);
  return text ? *text : std::string();
}

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  Settings s;
  const char* texts[] = {"rememberedEmail", "anisetteUrl", "anisetteLastGood", "veltoAccount"};
  std::optional<std::string>* text_fields[] = {&s.rememberedEmail, &s.anisetteUrl, &s.anisetteLastGood,
                                               &s.veltoAccount};
  const char* bools[] = {"autoUpdate", "startWithComputer", "amfiTrustSigner"};
  std::optional<bool>* bool_fields[] = {&s.autoUpdate, &s.startWithComputer, &s.amfiTrustSigner};
  const auto& obj = parsed->value;
  for (int i = 0; i < 4; ++i) {
    if (parsed->duplicate_keys.count(texts[i])) return std::nullopt;
    auto it = obj.find(texts[i]);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *text_fields[i] = it->get<std::string>();
  }
  for (int i = 0; i < 3; ++i) {
    if (parsed->duplicate_keys.count(bools[i])) return std::nullopt;
    auto it = obj.find(bools[i]);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *bool_fields[i] = it->get<bool>();
  }
  return s;
}

Settings Settings::load(const std::filesystem::path& data_dir) {
  auto file = data_dir / "settings.json";
  auto bytes = vz::read_file(file);
  if (!bytes) return {};
  if (auto s = parse_settings(*bytes)) return *s;
  keep_damaged_file(file, "not a valid settings file");
  return {};
}

vz::Status Settings::save(const std::filesystem::path& data_dir, const Settings& s) {
  auto text = settings_text(s);
  // Only text that is not UTF-8 fails to write; the file is then left alone.
  if (text.empty()) return vz::Error(vz::JsonError::InvalidUtf8, "the settings hold text that is not UTF-8");
  return vz::write_file_atomic(data_dir / "settings.json", text);
}

vz::Status Settings::change(const std::filesystem::path& data_dir,
                            const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(g_change_mu);
  Settings s = load(data_dir);
  edit(s);
  return save(data_dir, s);
}

}  // namespace velto_zozevadir_lib
