// The Wi-Fi phone browse: its sightings, its thread, and what its cache keeps first.
#include "app/phones/wifi.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "app/state.hpp"
#include "app/wireless.hpp"
#include "ostrel/pairing_file.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::wifi";
constexpr std::string_view kSuffix = "_apple-mobdev2._tcp.local.";
// Earlier addresses that a sighting keeps at most.
constexpr size_t kEarlierKept = 8;

// What `next`, a new resolution of the name of `before`, keeps of the
// addresses that came before it.
void keep_earlier(const WifiSighting& before, WifiSighting& next) {
  // The first entry for an address wins: one that `next` already has, or that was added before, is
  // skipped, and once eight are held the rest are dropped.
  auto add = [&](const boost::asio::ip::address& at, phone_clock::Clock::time_point when) {
    if (next.earlier.size() >= kEarlierKept) return;
    if (std::find(next.addresses.begin(), next.addresses.end(), at) != next.addresses.end()) return;
    for (const auto& [known, _] : next.earlier)
      if (known == at) return;
    next.earlier.emplace_back(at, when);
  };
  // The last sighting's own addresses go in ahead of its earlier ones, so the cap drops the
  // oldest: with 2 addresses and 8 earlier ones, no repeats, the 2 and the first 6 are kept.
  for (const auto& at : before.addresses) add(at, before.seen_at);
  for (const auto& [at, when] : before.earlier) add(at, when);
}

}  // namespace

WifiSighting sighting_from(const vz::platform::mdns::ResolvedService& service) {
  WifiSighting s;
  std::string_view name = service.fullname;
  // "x._apple-mobdev2._tcp.local." becomes "x." here and "x" after the loop below; a name that
  // lacks the suffix's final dot does not match and keeps the service type.
  if (name.size() > kSuffix.size() - 1 && name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  s.instance_name = std::string(name);
  for (const auto& p : service.txt) {
    // Each authTag is kept, while a repeated identifier keeps its last value; a key without a
    // value counts as an empty string.
    if (p.key == "authTag") s.auth_tags.push_back(p.value.value_or(""));
    else if (p.key == "identifier") s.identifier = p.value.value_or("");
  }
  s.addresses = service.addresses;
  return s;
}

vz::platform::mdns::KeepRule paired_phones_rule(std::map<std::string, PairedPhoneMarks> marks) {
  std::erase_if(marks, [](const auto& m) { return m.second.host_id.empty() && m.second.wifi_mac_address.empty(); });
  // The rule owns its marks, so later changes count only once a new rule is handed over. It
  // returns the first matching udid in map order, or an empty string for no match.
  return [marks = std::move(marks)](const std::string& fullname,
                                    const std::vector<vz::platform::mdns::TxtProperty>& txt) -> std::string {
    vz::platform::mdns::ResolvedService service;
    service.fullname = fullname;
    service.txt = txt;
    WifiSighting s = sighting_from(service);
    for (const auto& [udid, m] : marks)
      if (ostrel::mdns::sighting_matches_phone(m.host_id, std::string_view(m.wifi_mac_address), s)) return udid;
    return {};
  };
}

namespace {

// Hands the daemon of the running browse the rule for the marks noted so
// far, and the saved addresses of those phones (where they were last
// confirmed); the caller holds wifi_browse_mu.
void keep_paired_phones(AppState& state) {
  // Returning here loses nothing: the marks stay in the state, and start_wifi_browse calls this
  // again once the browse runs.
  if (!state.wifi_browse_started || !state.mdns_daemon) return;
  auto marks = state.paired_phone_marks.copy();
  if (marks.empty()) return;
  auto saved = state.wireless_list.with([&](const Wireless& w) {
    std::vector<std::pair<std::string, boost::asio::ip::address>> out;
    for (const auto& d : w.devices) {
      boost::system::error_code ec;
      auto at = d.lastIp ? boost::asio::ip::make_address(*d.lastIp, ec) : boost::asio::ip::address();
      if (d.lastIp && !ec && marks.count(d.udid)) out.emplace_back(d.udid, at);
    }
    return out;
  });
  // `marks` is moved only now because the loop above still looked phones up in it.
  state.mdns_daemon->keep_first(paired_phones_rule(std::move(marks)));
  for (auto& [udid, at] : saved) state.mdns_daemon->verified_at(udid, at);
}

}  // namespace

void note_paired_phone(AppState& state, const std::string& udid, const ostrel::PairingFile& pairing) {
  PairedPhoneMarks marks{pairing.host_id, pairing.wifi_mac_address};
  // Held until the rule is handed over, so that of two callers the later marks reach the daemon
  // last, and the browse cannot start in between.
  std::lock_guard lock(state.wifi_browse_mu);
  bool changed = state.paired_phone_marks.with([&](auto& by_udid) {
    auto [it, added] = by_udid.try_emplace(udid, marks);
    if (added) return true;
    if (it->second == marks) return false;
    it->second = marks;
    return true;
  });
  if (changed) keep_paired_phones(state);
}

void note_phone_verified(AppState& state, const std::string& udid, const boost::asio::ip::address& at) {
  std::lock_guard lock(state.wifi_browse_mu);
  if (state.wifi_browse_started && state.mdns_daemon) state.mdns_daemon->verified_at(udid, at);
}

void wifi_browse_loop(vz::platform::mdns::EventReceiver& events, std::shared_ptr<WifiSightings> sightings) {
  using vz::platform::mdns::EventKind;
  while (auto e = events.recv()) {
    if (e->kind == EventKind::ServiceResolved) {
      WifiSighting s = sighting_from(e->resolved);
      s.seen_at = phone_clock::now();
      sightings->with([&](auto& table) {
        auto before = table.find(e->fullname);
        // Must come before insert_or_assign, which overwrites the sighting that `before` points
        // to.
        if (before != table.end()) keep_earlier(before->second, s);
        table.insert_or_assign(e->fullname, std::move(s));
      });
    } else if (e->kind == EventKind::ServiceRemoved) {
      // The earlier addresses go too: a later resolution of this name starts without them.
      sightings->with([&](auto& table) { table.erase(e->fullname); });
    }
  }
}

void start_wifi_browse(AppState& state) {
  if (wifi_enabled_phones(state).empty()) return;
  auto daemon = shared_mdns_daemon(state);
  if (!daemon) return;
  std::lock_guard lock(state.wifi_browse_mu);
  // Checked under the lock so that concurrent callers start one browse; a failure below leaves the
  // flag unset, and a later call can try again.
  if (state.wifi_browse_started) return;
  auto events = daemon->browse(kPhoneServiceType);
  if (!events) {
    vz::log::warn(kTarget, "could not look for iPhones on the Wi-Fi: {}", events.error().message());
    return;
  }
  // Set first, since keep_paired_phones does nothing while it is false.
  state.wifi_browse_started = true;
  keep_paired_phones(state);
  // The detached thread holds its own copies of the receiver handle and the table's pointer, and
  // does not touch `state`.
  std::thread([events = *events, sightings = state.wifi_sightings] {
    pthread_setname_np(pthread_self(), "wifi-iphones");
    wifi_browse_loop(*events, sightings);
  }).detach();
}

}  // namespace velto_zozevadir_lib
