/*
 * Holds the helpers around a phone's description: its JSON form, the comparison of udids, and a
 * short-lived memory of how far the trust question on a phone has got. set_trust_state records
 * such a state, trust_state gives it back until it is too old, and trust_text turns it into the
 * word shown.
 */
#include "app/phone.hpp"

#include <map>
#include <mutex>

#include "app/clock.hpp"
#include "app/host.hpp"
#include "app/snapshot_json.hpp"
#include "app/text.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr auto kTrustLife = std::chrono::seconds(180);

struct TrustEntry {
  TrustState state;
  phone_clock::Clock::time_point at;
};

// Guards the map below, which is keyed by the udid exactly as given: setting and reading must use
// the same spelling.
std::mutex g_trust_mu;
std::map<std::string, TrustEntry>& trust_states() {
  static std::map<std::string, TrustEntry> m;
  return m;
}

}  // namespace

void to_json(vz::Json& j, const Phone& p) {
  j = vz::Json::object();
  j["udid"] = p.udid;
  j["name"] = p.name;
  j["iosVersion"] = p.iosVersion;
  j["productType"] = p.productType;
  j["connection"] = p.connection;
  j["trusted"] = p.trusted;
  j["trustLost"] = p.trustLost;
  j["developerModeRequired"] = p.developerModeRequired;
  j["developerModeEnabled"] = snapshot_json::bool_or_null(p.developerModeEnabled);
  j["developerMode"] = snapshot_json::bool_or_null(p.developerMode);
  j["wifiUpdates"] = p.wifiUpdates;
  j["wifiUnavailable"] = p.wifiUnavailable;
  j["developerModeRevealed"] = p.developerModeRevealed;
  j["trust"] = p.trust;
  j["developerModeState"] = p.developerModeState;
  j["veltoApp"] = p.veltoApp;
}

// Makes spellings comparable: "00AB-12" and "00ab12" both become "00ab12".
std::string udid_key(std::string_view udid) {
  std::string k = ascii_lower(udid);
  std::erase(k, '-');
  return k;
}

// Two empty udids do not count as the same phone.
bool same_udid(std::string_view a, std::string_view b) { return !a.empty() && udid_key(a) == udid_key(b); }

void set_trust_state(const std::string& udid, std::optional<TrustState> state) {
  std::lock_guard lock(g_trust_mu);
  if (state) trust_states()[udid] = TrustEntry{*state, phone_clock::now()};
  else trust_states().erase(udid);
}

std::optional<TrustState> trust_state(const std::string& udid) {
  std::lock_guard lock(g_trust_mu);
  auto now = phone_clock::now();
  auto life = phone_clock::scaled(kTrustLife);
  // Each read first drops the entries of all phones that have reached the time limit, so the map
  // needs no other clean-up.
  std::erase_if(trust_states(), [&](const auto& e) { return now - e.second.at >= life; });
  auto it = trust_states().find(udid);
  if (it == trust_states().end()) return std::nullopt;
  return it->second.state;
}

// The order matters: trust that is established or lost outranks a remembered state, which may be
// up to three minutes old.
std::string trust_text(bool trusted, bool trust_lost, std::optional<TrustState> state) {
  if (trusted) return "yes";
  if (trust_lost) return "lost";
  if (!state) return "no";
  switch (*state) {
    case TrustState::Asking: return "asking";
    case TrustState::Denied: return "denied";
    case TrustState::LockedBeforeTrust: return "lockedBeforeTrust";
  }
  return "no";
}

uint32_t ios_major(std::string_view product_version) { return parse_version(product_version).value_or(0); }

}  // namespace velto_zozevadir_lib
