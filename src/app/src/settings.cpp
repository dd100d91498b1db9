#include "app/settings.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "app/state_files.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

std::mutex g_change_mu;

// The settings last read from each data folder, with the stamp of the file
// they came from: while the file stays the same, readers get them without
// reading it again. `unreadable` is the cause last logged for a file that
// could not be read, so that a reader's every call does not log it again.
struct KeptSettings {
  vz::FileStamp stamp;
  Settings settings;
  std::string unreadable;
};
std::mutex g_kept_mu;
constexpr std::chrono::nanoseconds kSettled = std::chrono::seconds(2);
std::map<std::filesystem::path, KeptSettings> g_kept;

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
  if (!s.veltoLinks.empty()) j["veltoLinks"] = s.veltoLinks;
  if (s.veltoForgetting) j["veltoForgetting"] = *s.veltoForgetting;
  auto text = vz::to_pretty_json(j);
  return text ? *text : std::string();
}

std::optional<Settings> parse_settings(std::string_view text, std::vector<std::string>* dropped) {
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  if (has_duplicate(*parsed, {"rememberedEmail", "anisetteUrl", "anisetteLastGood", "veltoAccount", "autoUpdate",
                              "startWithComputer", "amfiTrustSigner", "veltoLinks", "veltoForgetting"}))
    return std::nullopt;
  const auto& o = parsed->value;
  Settings s;
  // Every field is optional: one of the wrong type is left out on its own,
  // and the rest of the file still counts.
  auto drop = [&](const char* key) {
    if (dropped) dropped->emplace_back(key);
  };
  auto field = [&](const char* key, auto& out, auto read) {
    if (read(o, key, out)) return;
    out.reset();
    drop(key);
  };
  field("rememberedEmail", s.rememberedEmail, read_optional_text);
  field("anisetteUrl", s.anisetteUrl, read_optional_text);
  field("anisetteLastGood", s.anisetteLastGood, read_optional_text);
  field("veltoAccount", s.veltoAccount, read_optional_text);
  field("autoUpdate", s.autoUpdate, read_optional_bool);
  field("startWithComputer", s.startWithComputer, read_optional_bool);
  field("amfiTrustSigner", s.amfiTrustSigner, read_optional_bool);
  field("veltoForgetting", s.veltoForgetting, read_optional_text);
  if (auto links = o.find("veltoLinks"); links != o.end() && !links->is_null()) {
    bool whole = links->is_object();
    if (whole) {
      for (const auto& [id, label] : links->items()) {
        if (label.is_string()) s.veltoLinks[id] = label.get<std::string>();
        else whole = false;
      }
    }
    if (!whole) drop("veltoLinks");
  }
  return s;
}

bool label_is_of_link(const Settings& s, const std::string& id) {
  if (!s.veltoAccount) return false;
  // A label stored before links had ids is the one link's there is.
  if (s.veltoLinks.empty()) return true;
  auto own = s.veltoLinks.find(id);
  return own != s.veltoLinks.end() && own->second == *s.veltoAccount;
}

std::optional<std::string> shown_link_label(const Settings& s) {
  if (s.veltoForgetting && label_is_of_link(s, *s.veltoForgetting)) return std::nullopt;
  return s.veltoAccount;
}

vz::Result<Settings> Settings::read(const std::filesystem::path& data_dir) {
  auto file = data_dir / "settings.json";
  std::lock_guard lock(g_kept_mu);
  auto now = vz::file_stamp(file);
  if (!now && now.error().is(vz::FsError::NotFound)) {
    g_kept.erase(data_dir);
    return Settings{};
  }
  auto kept = g_kept.find(data_dir);
  if (now && kept != g_kept.end() && kept->second.unreadable.empty() && kept->second.stamp == *now)
    return kept->second.settings;
  vz::FileStamp stamp;
  std::vector<std::string> dropped;
  auto parse = [&](std::string_view text) {
    dropped.clear();
    return parse_settings(text, &dropped);
  };
  auto read = read_state<Settings>(file, parse, "not a valid settings file", &stamp);
  for (const auto& key : dropped)
    vz::log::warn("velto_zozevadir_lib::state", "{} holds {} of the wrong type; left it out", file.string(), key);
  if (!read) {
    auto& entry = g_kept[data_dir];
    std::string cause = read.error().chain_text();
    if (entry.unreadable != cause) log_unreadable_file(file, read.error());
    entry = KeptSettings{.unreadable = std::move(cause)};
    return read;
  }
  // Kept only when the file had not changed for a while before it was read:
  // file times are coarse, and a file written again within the same tick
  // would keep its stamp. A file that was missing or kept aside left no stamp.
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  bool settled = now_ns - std::max(stamp.modified_ns, stamp.changed_ns) > kSettled.count();
  if (stamp == vz::FileStamp{} || !settled) g_kept.erase(data_dir);
  else g_kept[data_dir] = KeptSettings{.stamp = stamp, .settings = *read};
  return read;
}

Settings Settings::load(const std::filesystem::path& data_dir) { return read(data_dir).value_or(Settings{}); }

vz::Status Settings::save(const std::filesystem::path& data_dir, const Settings& s) {
  auto text = settings_text(s);
  // Only text that is not UTF-8 fails to write; the file is then left alone.
  if (text.empty()) return vz::Error(vz::JsonError::InvalidUtf8, "the settings hold text that is not UTF-8");
  return vz::write_file_atomic(data_dir / "settings.json", text);
}

vz::Status Settings::change(const std::filesystem::path& data_dir,
                            const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(g_change_mu);
  VZ_TRY(Settings s, read(data_dir));
  edit(s);
  return save(data_dir, s);
}

vz::Status Settings::change_if(const std::filesystem::path& data_dir, const std::function<bool(Settings&)>& edit) {
  std::lock_guard lock(g_change_mu);
  VZ_TRY(Settings s, read(data_dir));
  if (!edit(s)) return vz::ok();
  return save(data_dir, s);
}

}  // namespace velto_zozevadir_lib
