/*
 * Creates the shared AppState from the data folder and holds the small accessors other code uses
 * on it: sign-in status, the Apple ID to show, one-time notes, the mDNS daemon and the app notes
 * per phone. Loading also installs the callbacks through which doctor readings are changed, and
 * those wake the presence loop when a stored reading changed.
 */
#include "app/state.hpp"

#include "app/errors.hpp"
#include "app/settings.hpp"
#include "app/state_files.hpp"
#include "app/wireless.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

std::shared_ptr<AppState> AppState::load(const std::filesystem::path& data_dir, vz::Executor ex) {
  auto state = std::make_shared<AppState>(data_dir, ex);
  // An unreadable file does not stop loading: the list keeps its initial value and the cause is
  // stored in installs_unreadable, which tells that case apart from a list that is really empty.
  // The wireless list below works the same way.
  if (auto records = read_install_records(data_dir)) {
    state->install_records.set(std::move(*records));
  } else {
    log_unreadable_file(data_dir / "installs.json", records.error());
    state->installs_unreadable = records.error().chain_text();
  }
  if (auto wireless = read_wireless(data_dir)) {
    state->wireless_list.set(std::move(*wireless));
  } else {
    log_unreadable_file(data_dir / "wireless.json", wireless.error());
    state->wireless_unreadable = wireless.error().chain_text();
  }
  // The callback is stored inside the state, so capturing the shared pointer would make the state
  // own itself and never be freed. The raw pointer means the callback must not be called once the
  // state is gone.
  AppState* raw = state.get();
  state->clear_apple_reading = [raw] { doctor_clear_apple_reading(*raw); };
  state->doctor_update_phone = [](AppState& s, const std::string& udid,
                                  const std::function<void(PhoneReading&)>& change) {
    PhoneReading reading = doctor_find(s, udid).value_or(PhoneReading{});
    change(reading);
    if (doctor_store_reading(s, udid, std::move(reading))) s.presence_wake.wake();
  };
  state->doctor_note_apple = [](AppState& s, std::optional<TeamKind> kind, const AppIdQuota& quota) {
    AppleReading reading = doctor_apple_reading(s);
    reading.quota = quota;
    // Without a kind, the team kind already known is kept; the quota is replaced either way.
    if (kind) reading.team_kind = *kind;
    if (doctor_set_apple_reading(s, std::move(reading))) s.presence_wake.wake();
  };
  state->doctor_mark_recent = [](AppState& s, const std::string& udid) {
    // The qualified name is needed: inside this member function the plain name would find the
    // callback member being set, not the free function.
    velto_zozevadir_lib::doctor_mark_recent(s, udid);
  };
  return state;
}

SignInStatus sign_in_status(AppState& state) { return state.sign_in_state.copy(); }

void set_sign_in_status(AppState& state, SignInStatus status) {
  // Compared before the new status is moved in. The doctor is woken just when the state text
  // differs, so a new email under the same "signedIn" wakes presence alone.
  bool changed = state.sign_in_state.with([&](SignInStatus& s) {
    bool differs = s.state != status.state;
    s = std::move(status);
    return differs;
  });
  if (changed) state.doctor_wake.wake();
  state.presence_wake.wake();
}

std::optional<std::string> apple_id_email(AppState& state) {
  auto status = sign_in_status(state);
  if (status.state == "signedIn") return status.email;
  auto remembered = Settings::load(state.data_dir).rememberedEmail;
  if (!remembered) return std::nullopt;
  if (!state.load_saved_password) return std::nullopt;
  auto saved = state.load_saved_password(*remembered);
  // The first test asks whether the lookup worked, the second whether it found a password. A
  // remembered email without one is not returned.
  if (saved && *saved) return remembered;
  return std::nullopt;
}

std::optional<std::string> apple_id_kept_away(AppState& state) {
  if (sign_in_status(state).state == "signedIn") return std::nullopt;
  auto remembered = Settings::load(state.data_dir).rememberedEmail;
  if (!remembered || !state.load_saved_password) return std::nullopt;
  auto saved = state.load_saved_password(*remembered);
  // A lookup that worked ends here even if it found no password; just a failed one that
  // keychain_trouble recognises gives a sentence.
  if (saved) return std::nullopt;
  auto trouble = keychain_trouble(saved.error());
  if (!trouble) return std::nullopt;
  return sentence(*trouble);
}

bool note_once(AppState& state, const std::string& key) {
  // True for the first call with a key and false for each repeat while the key stays in the set.
  return state.once_keys.with([&](auto& keys) { return keys.insert(key).second; });
}

void set_api_status(AppState& state, std::optional<std::string> failure) {
  state.local_api_status.set(std::move(failure));
}

std::shared_ptr<vz::platform::mdns::Daemon> shared_mdns_daemon(AppState& state) {
  // A failed start returns normally, which uses up the once flag, so it is not tried again and
  // later callers get the pointer as it was left. Callers must check it before use.
  std::call_once(state.mdns_once, [&] {
    // The companion's own name on the link, under which the LAN server is announced.
    vz::platform::mdns::DaemonOptions options;
    options.host_name = lan_host_name(zozevadir_id(state)).value_or("");
    auto daemon = vz::platform::mdns::Daemon::create(options);
    if (!daemon) {
      vz::log::warn("velto_zozevadir_lib::state", "Bonjour could not start: {}", daemon.error().message());
      return;
    }
    state.mdns_daemon = *daemon;
  });
  return state.mdns_daemon;
}

void note_velto_app(AppState& state, const std::string& udid, uint8_t app_state) {
  state.velto_app_notes.with([&](auto& notes) {
    notes[udid] = VeltoAppNote{std::chrono::steady_clock::now(), app_state};
  });
}

std::optional<std::pair<std::chrono::steady_clock::duration, uint8_t>> velto_app_status(
    AppState& state, const std::string& udid) {
  return state.velto_app_notes.with(
      [&](auto& notes) -> std::optional<std::pair<std::chrono::steady_clock::duration, uint8_t>> {
        auto it = notes.find(udid);
        if (it == notes.end()) return std::nullopt;
        // Gives the age of the latest note, not its time, and notes are not expired here, so the
        // caller decides how old is too old.
        return std::pair{std::chrono::steady_clock::now() - it->second.at, it->second.state};
      });
}

}  // namespace velto_zozevadir_lib
