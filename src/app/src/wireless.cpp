/*
 * Keeps the list of phones known for Wi-Fi, together with this program's own id, in wireless.json.
 * Callers work on the list held in AppState through its with() callbacks, and those that change it
 * save the whole list before the callback ends. Reading is strict: text that does not fit the
 * expected shape yields no list at all rather than part of one. The helpers at the end turn
 * secrets from hex into bytes and build a companion's local host name from its id.
 */
#include "app/wireless.hpp"

#include "app/state.hpp"
#include "app/state_files.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/uuid.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr size_t kIdChars = 8;

// Returns 0 to 15, or -1 for a character that is no hex digit: "b" gives 1 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


constexpr const char* kTarget = "velto_zozevadir_lib::state";

// Owner-only from the temporary file on; a failure is logged.
vz::Status write_wireless(const std::filesystem::path& data_dir, const Wireless& w) {
  auto saved = vz::write_file_atomic(data_dir / "wireless.json", wireless_text(w), {.mode = 0600, .exact_mode = true});
  if (!saved) vz::log::warn(kTarget, "could not save the Wi-Fi list: {}", saved.error().chain_text());
  return saved;
}

}  // namespace

std::string wireless_text(const Wireless& w) {
  vz::OrderedJson j = vz::OrderedJson::object();
  j["zozevadirId"] = w.zozevadirId;
  vz::OrderedJson devices = vz::OrderedJson::array();
  for (const auto& d : w.devices) {
    vz::OrderedJson o = vz::OrderedJson::object();
    o["udid"] = d.udid;
    o["name"] = d.name;
    o["wifiEnabledAt"] = time_or_null(d.wifiEnabledAt);
    o["launcherSecret"] = value_or_null(d.launcherSecret);
    o["wifiRefusedAt"] = time_or_null(d.wifiRefusedAt);
    o["lastIp"] = value_or_null(d.lastIp);
    // The key is written even when the time is unset. parse_wireless relies on this: it fills in a
    // set-up time where the key is missing, and leaves a written null alone.
    o["setUpAt"] = time_or_null(d.setUpAt);
    devices.push_back(std::move(o));
  }
  j["devices"] = std::move(devices);
  // A phone may report a name that is not UTF-8: it is written with U+FFFD
  // in place of the bad bytes rather than failing (or emptying) the file.
  return j.dump(2, ' ', false, vz::OrderedJson::error_handler_t::replace);
}

std::optional<Wireless> parse_wireless(std::string_view text) {
  auto parsed = vz::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  if (has_duplicate(*parsed, {"zozevadirId", "devices", "udid", "name", "wifiEnabledAt", "launcherSecret",
                              "wifiRefusedAt", "lastIp", "setUpAt"}))
    return std::nullopt;
  const auto& root = parsed->value;
  Wireless w;
  std::optional<std::string> id;
  if (!read_optional_text(root, "zozevadirId", id)) return std::nullopt;
  // A missing id becomes the empty string, which zozevadir_id takes as the sign to create one.
  w.zozevadirId = id.value_or("");
  auto devs = root.find("devices");
  // A missing or null "devices" means an empty list; another type refuses the text.
  if (devs != root.end() && !devs->is_null()) {
    if (!devs->is_array()) return std::nullopt;
    for (const auto& item : *devs) {
      if (!item.is_object()) return std::nullopt;
      WirelessDevice d;
      if (!read_text(item, "udid", d.udid) || !read_text(item, "name", d.name) ||
          !read_optional_time(item, "wifiEnabledAt", d.wifiEnabledAt) ||
          !read_optional_text(item, "launcherSecret", d.launcherSecret) ||
          !read_optional_time(item, "wifiRefusedAt", d.wifiRefusedAt) ||
          !read_optional_text(item, "lastIp", d.lastIp) || !read_optional_time(item, "setUpAt", d.setUpAt))
        return std::nullopt;
      // A file written before phones carried a set-up time has no such key:
      // its phones with Wi-Fi connections on were the ones remembered as set
      // up, and they stay so from then on.
      if (!item.contains("setUpAt") && d.wifiEnabledAt) d.setUpAt = d.wifiEnabledAt;
      w.devices.push_back(std::move(d));
    }
  }
  return w;
}

vz::Result<Wireless> read_wireless(const std::filesystem::path& data_dir) {
  return read_state<Wireless>(data_dir / "wireless.json", parse_wireless, "not a valid Wi-Fi list");
}

Wireless load_wireless(const std::filesystem::path& data_dir) {
  return load_state_file<Wireless>(data_dir / "wireless.json", parse_wireless, "not a valid Wi-Fi list");
}

// The status can be dropped here because write_wireless has already logged a failure.
void save_wireless(const std::filesystem::path& data_dir, const Wireless& w) { (void)write_wireless(data_dir, w); }

vz::Status save_wireless(AppState& state, const Wireless& w) {
  // A file that could not be read at start is left as it is on disk. Changes to the list then live
  // in memory alone, and callers that ignore the status carry on with them.
  if (state.wireless_unreadable) {
    vz::Error refused(vz::FsError::Io, "wireless.json could not be read at start, so it is not written over: " +
                                           *state.wireless_unreadable);
    vz::log::warn(kTarget, "could not save the Wi-Fi list: {}", refused.chain_text());
    return refused;
  }
  return write_wireless(state.data_dir, w);
}

// The reference points into the vector, so adding another device can invalidate it; use it up
// within the same callback. For a device already listed the name argument is ignored, which is why
// the callers set the name themselves.
WirelessDevice& find_or_add_device(Wireless& w, const std::string& udid, const std::string& name) {
  for (auto& d : w.devices)
    if (d.udid == udid) return d;
  w.devices.push_back(WirelessDevice{.udid = udid, .name = name});
  return w.devices.back();
}

// Creates the id on first use. Test and creation share one callback, and the id is kept and
// returned even if saving fails.
std::string zozevadir_id(AppState& state) {
  return state.wireless_list.with([&](Wireless& w) {
    if (w.zozevadirId.empty()) {
      w.zozevadirId = vz::uuid_v4();
      (void)save_wireless(state, w);
    }
    return w.zozevadirId;
  });
}

// Returns nothing both for an unknown phone and for a known one without a secret.
std::optional<std::string> launcher_secret_for(AppState& state, const std::string& udid) {
  return state.wireless_list.with([&](Wireless& w) -> std::optional<std::string> {
    for (const auto& d : w.devices)
      if (d.udid == udid) return d.launcherSecret;
    return std::nullopt;
  });
}

std::vector<std::string> wifi_enabled_phones(AppState& state) {
  return state.wireless_list.with([](Wireless& w) {
    std::vector<std::string> out;
    // A set wifiEnabledAt is what marks a phone as enabled; the time itself is not looked at.
    for (const auto& d : w.devices)
      if (d.wifiEnabledAt) out.push_back(d.udid);
    return out;
  });
}

std::vector<std::pair<std::string, std::string>> wifi_devices(AppState& state) {
  return state.wireless_list.with([](Wireless& w) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : w.devices)
      if (d.wifiEnabledAt) out.emplace_back(d.udid, d.name);
    return out;
  });
}

void mark_wifi_refused(AppState& state, const std::string& udid, const std::string& name) {
  state.wireless_list.with([&](Wireless& w) {
    auto& d = find_or_add_device(w, udid, name);
    // An empty name means the caller does not know it, so the stored one stays.
    if (!name.empty()) d.name = name;
    // A phone already enabled gets no refusal time, and mark_wifi_enabled clears an earlier one,
    // so these two functions never leave both times set.
    if (!d.wifiEnabledAt) d.wifiRefusedAt = vz::utc_now();
    (void)save_wireless(state, w);
  });
}

void mark_wifi_enabled(AppState& state, const std::string& udid, const std::string& name) {
  state.wireless_list.with([&](Wireless& w) {
    auto& d = find_or_add_device(w, udid, name);
    if (!name.empty()) d.name = name;
    d.wifiEnabledAt = vz::utc_now();
    d.wifiRefusedAt.reset();
    (void)save_wireless(state, w);
  });
  // Called after the callback has returned, so the browse is not started from inside the list's
  // with().
  if (state.start_wifi_browse) state.start_wifi_browse(state);
}

void note_device_address(AppState& state, const std::string& udid, const boost::asio::ip::address& ip) {
  // The plain address: a link-local IPv6 address keeps no "%scope" suffix.
  std::string text = ip.is_v6() ? boost::asio::ip::address_v6(ip.to_v6().to_bytes()).to_string() : ip.to_string();
  // Compares first, so an unchanged address causes no write of the file.
  bool same = state.wireless_list.with([&](Wireless& w) {
    for (const auto& d : w.devices)
      if (d.udid == udid) return d.lastIp == text;
    return false;
  });
  if (same) return;
  state.wireless_list.with([&](Wireless& w) {
    // Looks the phone up afresh, as the list may have changed between the two callbacks. An
    // unknown phone is added with an empty name, which a later mark_wifi_enabled or
    // mark_wifi_refused can fill in.
    auto& d = find_or_add_device(w, udid, "");
    d.lastIp = text;
    (void)save_wireless(state, w);
  });
}

std::string hex_encode(std::string_view bytes) { return tandril::util::crypto::to_hex(bytes); }

// Two digits make one byte: "4f" gives 4 * 16 + 15 = 79. An odd length or a character that is no
// hex digit refuses the whole text, while empty text decodes to an empty string.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string> launcher_key_bytes(std::string_view secret) {
  auto key = hex_decode(secret);
  // 32 bytes means exactly 64 hex digits in the stored secret.
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

// Checks and keeps the first eight characters and ignores the rest: "3F2a-91c77" gives "3F2a-91c".
// A shorter id, or another character among those eight, gives nothing.
std::optional<std::string> companion_id_label(const std::string& companion_id) {
  if (companion_id.size() < kIdChars) return std::nullopt;
  std::string label = companion_id.substr(0, kIdChars);
  for (char c : label)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return std::nullopt;
  return label;
}

std::optional<std::string> lan_host_name(const std::string& companion_id) {
  auto label = companion_id_label(companion_id);
  if (!label) return std::nullopt;
  // With the label "3F2a-91c" this is "velto-companion-3F2a-91c.local."; the final dot marks the
  // name as fully qualified.
  return "velto-companion-" + *label + ".local.";
}

}  // namespace velto_zozevadir_lib
