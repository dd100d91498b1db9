#include "app/settings.hpp"

#include <mutex>

#include "app/state_files.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"

namespace velto_zozevadir_lib {

namespace {

std::mutex g_change_mu;

}  // namespace

std::string settings_text(const Settings& s) {
  vz::OrderedJson j = vz::OrderedJson::object();
  j["rememberedEmail"] = value_or_null(s.rememberedEmail);
  j["anisetteUrl"] = value_or_null(s.anisetteUrl);
  j["anisetteLastGood"] = value_or_null(s.anisetteLastGood);
  j["veltoAccount"] = value_or_null(s.veltoAccount);
  j["autoUpdate"] = value_or_null(s.autoUpdate);
  j["startWithComputer"] = value_or_null(s.startWithComputer);
  j["amfiTrustSigner"] = value_or_null(s.amfiTrustSigner);
  auto text = vz::to_pretty_json(j);
  return text ? *text : std::string();
}

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  if (has_duplicate(*parsed, {"rememberedEmail", "anisetteUrl", "anisetteLastGood", "veltoAccount", "autoUpdate",
                              "startWithComputer", "amfiTrustSigner"}))
    return std::nullopt;
  const auto& o = parsed->value;
  Settings s;
  if (!read_optional_text(o, "rememberedEmail", s.rememberedEmail) ||
      !read_optional_text(o, "anisetteUrl", s.anisetteUrl) ||
      !read_optional_text(o, "anisetteLastGood", s.anisetteLastGood) ||
      !read_optional_text(o, "veltoAccount", s.veltoAccount) || !read_optional_bool(o, "autoUpdate", s.autoUpdate) ||
      !read_optional_bool(o, "startWithComputer", s.startWithComputer) ||
      !read_optional_bool(o, "amfiTrustSigner", s.amfiTrustSigner))
    return std::nullopt;
  return s;
}

Settings Settings::load(const std::filesystem::path& data_dir) {
  return load_state_file<Settings>(data_dir / "settings.json", parse_settings, "not a valid settings file");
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

vz::Status Settings::change_if(const std::filesystem::path& data_dir, const std::function<bool(Settings&)>& edit) {
  std::lock_guard lock(g_change_mu);
  Settings s = load(data_dir);
  if (!edit(s)) return vz::ok();
  return save(data_dir, s);
}

}  // namespace velto_zozevadir_lib
