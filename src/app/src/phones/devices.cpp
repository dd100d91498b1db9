/*
 * Builds the list of phones from the device multiplexer and from the phones set up for Wi-Fi.
 * read_phones runs the steps in order: it reads the phones side by side, then does the extra work
 * on trusted cable phones, and last fills in the fields that depend on the saved state. Each phone
 * is read under its own time limit, and one that cannot be read is left out without failing the
 * list. Only a failure to get the multiplexer's list ends the whole read with an error.
 */
#include "app/phones/devices.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/clock.hpp"
#include "app/errors.hpp"
#include "app/phones/devmode.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/reach.hpp"
#include "app/phones/wifi_enable.hpp"
#include "app/said_once.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "vz/async_all.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::devices";
constexpr auto kUsbReadLimit = std::chrono::seconds(8);
constexpr auto kNetworkReadLimit = std::chrono::seconds(4);
constexpr auto kSideStepLimit = std::chrono::seconds(8);
constexpr auto kVeltoAppRefresh = std::chrono::seconds(300);

std::mutex g_reach_mu;
// While empty, reach_phone_on_wifi is used; set_wifi_reach puts another function in its place.
WifiReach g_reach;

// Returns a copy, so the lock is free again before the slow attempt to reach a phone starts.
WifiReach wifi_reach() {
  std::lock_guard lock(g_reach_mu);
  if (g_reach) return g_reach;
  return reach_phone_on_wifi;
}

vz::Task<vz::Result<std::vector<ostrel::MuxDevice>>> list_mux_devices() {
  VZ_CO_TRY(auto conn, co_await open_mux());
  co_return co_await conn.list_devices();
}

// A value the phone tells as text; `fallback` when it does not. An answer
// that was refused is logged once per phone and cause, whichever value it was.
vz::Task<std::string> text_value(ostrel::LockdownClient& client, const std::string& udid, const char* key,
                                 std::string fallback) {
  // A value that arrives but is not text also gives the fallback, without a log line.
  auto v = co_await client.get_value(std::string(key));
  if (v && v->as_string()) co_return *v->as_string();
  if (!v && refusal_said_first(fmt::format("value:{}", udid), v.error()))
    vz::log::warn(kTarget, "the iPhone {} answered its {} with what cannot be read, so it is shown without it: {}",
                  udid, key, ostrel::debug_text(v.error()));
  co_return fallback;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Turns on Wi-Fi connections of a newly trusted cable phone (once per run).
vz::Task<void> turn_on_wifi_over_cable(AppState& state, const Phone& phone) {
  // A phone that cannot be opened here gets neither mark, so it is shown neither as updating over
  // Wi-Fi nor as refusing it.
  auto provider = co_await open_phone_over_mux(phone.udid);
  if (!provider) co_return;
  auto on = co_await enable_wifi_connections(*provider, phone_clock::scaled(kSideStepLimit));
  if (!on) {
    vz::log::warn(kTarget, "could not turn on Wi-Fi connections over the cable: {}", on.error().message());
  } else if (*on) {
    // Either mark is picked up later in the same read_phones call: this one by step 7, the refusal
    // by step 10.
    mark_wifi_enabled(state, phone.udid, phone.name);
  } else {
    mark_wifi_refused(state, phone.udid, phone.name);
  }
}

vz::Task<vz::Result<bool>> velto_app_installed(ostrel::UsbmuxdProvider provider) {
  VZ_CO_TRY(auto proxy, co_await ostrel::InstallationProxyClient::connect(provider));
  VZ_CO_TRY(auto found, co_await proxy.lookup(std::string("User"), std::nullopt));
  for (const auto& [bundle_id, info] : found) {
    // The comparison accepts a suffix after the app's id, so a copy installed under a longer id is
    // found too.
    if (is_velto_app(bundle_id)) co_return true;
  }
  co_return false;
}

vz::Task<void> look_for_velto_app(AppState& state, const Phone& phone) {
  auto note = velto_app_status(state, phone.udid);
  // A recent note spares the phone a lookup for five minutes. finish_job writes such a note as
  // well, so a fresh install shows without asking the phone.
  if (note && note->first < phone_clock::scaled(kVeltoAppRefresh)) co_return;
  auto provider = co_await open_phone_over_mux(phone.udid);
  if (!provider) co_return;
  auto present = co_await ostrel::with_limit(velto_app_installed(*provider), phone_clock::scaled(kSideStepLimit));
  if (!present) {
    if (!ostrel::is_refused_answer(present.error()))
      vz::log::warn(kTarget, "could not look for the Velto app on the iPhone: {}", present.error().message());
    else if (refusal_said_first(fmt::format("lookup:{}", phone.udid), present.error()))
      vz::log::warn(kTarget, "could not look for the Velto app on the iPhone {}: it answered with what cannot be "
                    "read: {}", phone.udid, ostrel::debug_text(present.error()));
    // The earlier note is left as it was: a failed lookup does not mean that the app is gone.
    co_return;
  }
  note_velto_app(state, phone.udid, *present ? 1 : 0);
}

}  // namespace

void set_wifi_reach(WifiReach reach) {
  std::lock_guard lock(g_reach_mu);
  g_reach = std::move(reach);
}

// Any failure counts as no record, whether the multiplexer could not be opened, did not answer in
// time or has none. The phone is then read as not trusted.
vz::Task<bool> has_pair_record(std::string udid) {
  auto conn = co_await open_mux();
  if (!conn) co_return false;
  auto record = co_await ostrel::with_limit(conn->read_pair_record(udid), phone_clock::scaled(kMuxLimit));
  co_return record.ok();
}

vz::Task<vz::Result<ostrel::LockdownClient>> connect_lockdown_within(const ostrel::OstrelProvider& provider,
                                                                     std::chrono::steady_clock::duration limit) {
  co_return co_await ostrel::with_limit(ostrel::LockdownClient::connect(provider), limit);
}

// Only a failed connection makes this return an error; texts that cannot be read are replaced by
// their fallback. It sets no time limit of its own, so callers have to wrap it in one.
vz::Task<vz::Result<Phone>> read_mux_phone(const ostrel::OstrelProvider& provider, std::string udid,
                                           std::string connection, bool has_record) {
  VZ_CO_TRY(auto client, co_await ostrel::LockdownClient::connect(provider));
  Phone p;
  p.udid = udid;
  p.connection = connection;
  p.name = co_await text_value(client, udid, "DeviceName", "iPhone");
  p.iosVersion = co_await text_value(client, udid, "ProductVersion", "");
  p.productType = co_await text_value(client, udid, "ProductType", "");
  // A version that cannot be parsed gives 0, which falls below 16, and the phone then counts as
  // one that needs no Developer Mode.
  uint32_t major = ios_major(p.iosVersion);

  DevModeStatus status = DevModeStatus::Unknown;
  // Without a pair record the status is not asked for, and the phone is marked neither as trusted
  // nor as having lost trust.
  if (has_record) {
    status = co_await read_devmode_status(provider);
    if (status == DevModeStatus::PairRecordRefused) {
      vz::log::info(kTarget, "the iPhone refused this computer's pair record; it has to trust this computer again");
      p.trustLost = true;
      // The refusal says nothing about Developer Mode itself, so the state further down has to
      // come out as unknown.
      status = DevModeStatus::Unknown;
    } else {
      // Every status except the refusal counts as trust, Unknown included: a failed look at
      // Developer Mode does not take the trust away.
      p.trusted = true;
    }
  }
  // Has to come after the trust fields are settled, since they outrank the remembered state.
  p.trust = trust_text(p.trusted, p.trustLost, trust_state(udid));
  p.developerModeRequired = major >= 16;
  if (!p.developerModeRequired) {
    p.developerModeEnabled = true;
    p.developerModeState = "notNeeded";
  } else if (status == DevModeStatus::On) {
    p.developerModeEnabled = true;
    p.developerModeState = "on";
  } else if (status == DevModeStatus::Off) {
    p.developerModeEnabled = false;
    p.developerModeState = "off";
  } else {
    // Kept apart from false so that "not known" is not shown as "off"; stamp_set_up treats both as
    // not ready.
    p.developerModeEnabled = std::nullopt;
    p.developerModeState = "unknown";
  }
  p.developerMode = p.developerModeEnabled;
  co_return p;
}

namespace {

// Step 4 for one listed phone: nothing when it could not be read.
vz::Task<std::optional<Phone>> read_listed_phone(ostrel::MuxDevice d, ostrel::MuxAddress addr) {
  auto provider = mux_provider_for(d, addr);
  std::string connection = d.connection_type.kind == ostrel::MuxConnectionKind::Usb ? kUsb : kNetwork;
  // Runs under its own limit, before the one for the read starts, so a slow multiplexer does not
  // use up the phone's time.
  bool record = co_await has_pair_record(d.udid);
  // With the scale at 1, a cable phone gets 8 seconds and one listed over the network gets 4.
  auto limit = phone_clock::scaled(connection == kUsb ? kUsbReadLimit : kNetworkReadLimit);
  auto phone = co_await ostrel::with_limit(read_mux_phone(provider, d.udid, connection, record), limit);
  if (!phone) {
    note_mux_error(phone.error());
    if (!ostrel::is_refused_answer(phone.error()))
      vz::log::warn(kTarget, "could not read a connected device: {}", phone.error().message());
    else if (refusal_said_first(fmt::format("read:{}", d.udid), phone.error()))
      vz::log::warn(kTarget, "could not read the connected device {}: it answered with what cannot be read: {}",
                    d.udid, ostrel::debug_text(phone.error()));
    co_return std::nullopt;
  }
  co_return std::move(*phone);
}

// Step 5 for one phone: nothing when it was not reached.
vz::Task<std::optional<Phone>> read_wifi_phone(WifiReach reach, AppState& state, std::string udid) {
  // The function is taken by value so that it lives in this coroutine until the answer is there. A
  // phone out of reach is an ordinary case here and is not logged.
  auto phone = co_await reach(state, udid, false);
  if (!phone) co_return std::nullopt;
  co_return std::move(*phone);
}

}  // namespace

vz::Task<vz::Result<std::vector<Phone>>> read_phones(AppState& state) {
  // 1. The multiplexer's list.
  auto listed = co_await ostrel::with_limit(list_mux_devices(), phone_clock::scaled(kMuxLimit));
  if (!listed) {
    if (refusal_said_first("mux-list", listed.error()))
      vz::log::warn(kTarget, "the device multiplexer answered its list of devices with what cannot be read, so no "
                    "phone is shown: {}", ostrel::debug_text(listed.error()));
    // Passing the error on lets current_phones tell a multiplexer that did not answer from an
    // empty list of phones.
    co_return std::move(listed).error();
  }
  std::vector<ostrel::MuxDevice> devices = std::move(*listed);

  // 2. Cable entries first, then one entry per udid.
  std::stable_partition(devices.begin(), devices.end(),
                        [](const ostrel::MuxDevice& d) { return d.connection_type.kind == ostrel::MuxConnectionKind::Usb; });
  // The first entry of a udid wins, which after the partition is the cable one. For example, A
  // over network, B over cable, A over cable becomes B, A, both over cable.
  std::vector<ostrel::MuxDevice> kept;
  std::set<std::string> kept_udids;
  for (auto& d : devices) {
    if (kept_udids.insert(d.udid).second) kept.push_back(std::move(d));
  }

  // 3. Phones set up for Wi-Fi.
  std::vector<std::string> wifi = wifi_enabled_phones(state);

  // 4. Read every multiplexer phone, all of them at once: a read of the list
  // costs about the slowest phone rather than the sum of them (one phone
  // that never answers would otherwise add its whole limit to every read).
  // The list keeps the order of step 2.
  std::vector<Phone> phones;
  {
    ostrel::MuxAddress addr = mux_address();
    std::vector<vz::Task<std::optional<Phone>>> reads;
    reads.reserve(kept.size());
    for (const auto& d : kept) reads.push_back(read_listed_phone(d, addr));
    for (auto& phone : co_await vz::all_of(std::move(reads)))
      if (phone) phones.push_back(std::move(*phone));
  }

  // 5. Phones on the Wi-Fi only, all of them at once as well.
  if (auto reach = wifi_reach()) {
    std::vector<vz::Task<std::optional<Phone>>> reads;
    for (const auto& udid : wifi) {
      // A phone that the multiplexer listed is not tried again over Wi-Fi, even when its read in
      // step 4 failed.
      if (!kept_udids.contains(udid)) reads.push_back(read_wifi_phone(reach, state, udid));
    }
    for (auto& phone : co_await vz::all_of(std::move(reads)))
      if (phone) phones.push_back(std::move(*phone));
  }

  // 6. Wi-Fi connections over the cable, once per phone and run; the phones
  // side by side.
  {
    std::vector<vz::Task<void>> steps;
    for (const auto& p : phones) {
      if (p.connection != kUsb || !p.trusted || has(wifi, p.udid)) continue;
      // Asked last on purpose: noting a phone before it is trusted would use up its one attempt of
      // this run.
      if (!note_once(state, p.udid)) continue;
      // The task keeps a reference to this element, so the phones list must not grow or shrink
      // until all_of below has finished.
      steps.push_back(turn_on_wifi_over_cable(state, p));
    }
    co_await vz::all_of(std::move(steps));
  }

  // 7. Step 6 may have added some.
  wifi = wifi_enabled_phones(state);

  // 8. Restarting phones and the Developer Mode reveal.
  std::set<std::string> cable;
  // Only cable phones that were actually read are passed on; one whose read failed is missing from
  // this set.
  for (const auto& p : phones) {
    if (p.connection == kUsb) cable.insert(p.udid);
  }
  update_restarting_phones(state, cable);
  co_await reveal_developer_mode(state, phones);

  // 9. The service's own phone app, looked for on every phone at once.
  {
    std::vector<vz::Task<void>> lookups;
    for (const auto& p : phones) {
      // These tasks also refer to elements of the list, which again stays untouched until they
      // have ended.
      if (p.connection == kUsb && p.trusted) lookups.push_back(look_for_velto_app(state, p));
    }
    co_await vz::all_of(std::move(lookups));
  }

  // 10. Phones that refused Wi-Fi connections.
  std::vector<std::string> refused = state.wireless_list.with([](const Wireless& w) {
    std::vector<std::string> out;
    for (const auto& d : w.devices) {
      // A phone that has been enabled is not reported as refused, even if a refusal is still
      // stored for it.
      if (d.wifiRefusedAt && !d.wifiEnabledAt) out.push_back(d.udid);
    }
    return out;
  });

  // 11. Finish every phone.
  for (auto& p : phones) {
    auto note = velto_app_status(state, p.udid);
    // The lowest bit carries the answer: look_for_velto_app notes 1 for present and 0 for absent.
    // Without a note the app counts as not there.
    p.veltoApp = note && (note->second & 1);
    p.wifiUpdates = has(wifi, p.udid);
    p.wifiUnavailable = !p.wifiUpdates && has(refused, p.udid);
    // "iPhone" is also the fallback of text_value, so it may mean that the phone did not tell its
    // name; the name saved for this udid is then preferred.
    if (p.name.empty() || p.name == "iPhone") {
      auto saved = state.wireless_list.with([&](const Wireless& w) -> std::optional<std::string> {
        for (const auto& d : w.devices) {
          if (d.udid == p.udid) return d.name;
        }
        return std::nullopt;
      });
      if (saved) p.name = *saved;
    }
  }
  co_return phones;
}

// Looks for a single phone and, unlike the list, reports why it was not reached. A failure of the
// WifiReachFailure kind becomes a message for the user, and any other error goes back unchanged.
vz::Task<vz::Result<Phone>> find_phone_on_wifi(std::string udid, AppState& state) {
  auto phone = co_await wifi_reach()(state, udid, true);
  if (phone) co_return phone;
  if (auto why = phone.error().kind<WifiReachFailure>()) co_return user_error(wifi_reach_message(*why));
  co_return phone;
}

}  // namespace velto_zozevadir_lib
