#include "app/phones/wifi.hpp"

#include <pthread.h>

#include <thread>

#include "app/state.hpp"
#include "app/wireless.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::wifi";
constexpr std::string_view kSuffix = "_apple-mobdev2._tcp.local.";

}  // namespace

WifiSighting sighting_from(const vz::platform::mdns::ResolvedService& service) {
  WifiSighting s;
  std::string_view name = service.fullname;
  if (name.size() > kSuffix.size() - 1 && name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  s.instance_name = std::string(name);
  for (const auto& p : service.txt) {
    if (p.key == "authTag") s.auth_tags.push_back(p.value.value_or(""));
    else if (p.key == "identifier") s.identifier = p.value.value_or("");
  }
  s.addresses = service.addresses;
  return s;
}

void wifi_browse_loop(vz::platform::mdns::EventReceiver& events, std::shared_ptr<WifiSightings> sightings) {
  using vz::platform::mdns::EventKind;
  while (auto e = events.recv()) {
    if (e->kind == EventKind::ServiceResolved) {
      WifiSighting s = sighting_from(e->resolved);
      s.seen_at = phone_clock::now();
      sightings->with([&](auto& table) { table.insert_or_assign(e->fullname, std::move(s)); });
    } else if (e->kind == EventKind::ServiceRemoved) {
      sightings->with([&](auto& table) { table.erase(e->fullname); });
    }
  }
}

void start_wifi_browse(AppState& state) {
  if (wifi_enabled_phones(state).empty()) return;
  auto daemon = shared_mdns_daemon(state);
  if (!daemon) return;
  std::lock_guard lock(state.wifi_browse_mu);
  if (state.wifi_browse_started) return;
  auto events = daemon->browse(kPhoneServiceType);
  if (!events) {
    vz::log::warn(kTarget, "could not look for iPhones on the Wi-Fi: {}", events.error().message());
    return;
  }
  state.wifi_browse_started = true;
  std::thread([events = *events, sightings = state.wifi_sightings] {
    pthread_setname_np(pthread_self(), "wifi-iphones");
    wifi_browse_loop(*events, sightings);
  }).detach();
}

}  // namespace velto_zozevadir_lib
