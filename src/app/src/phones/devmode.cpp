/*
 * Reads over lockdown whether Developer Mode is on, asks phones over AMFI to show the Developer
 * Mode switch, and remembers phones believed to be restarting. Two maps in AppState, both keyed by
 * udid, carry the state between calls. reveal_on records its outcome in reveal_requests; when that
 * phone leaves the cable, update_restarting_phones moves a successful request into
 * restarting_phones. snapshot_restarting then reports those entries for phones that are not in the
 * current list, until they return to the cable or age out.
 */
#include "app/phones/devmode.hpp"

#include <algorithm>

#include "app/clock.hpp"
#include "app/phones/mux.hpp"
#include "app/state.hpp"
#include "ostrel/services/amfi.hpp"
#include "ostrel/services/lockdown.hpp"
#include "vz/async_all.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::devices";
constexpr auto kRestartLife = std::chrono::seconds(150);
constexpr auto kRevealLimit = std::chrono::seconds(8);

vz::Task<vz::Status> ask_reveal(const ostrel::OstrelProvider& provider) {
  VZ_CO_TRY(auto amfi, co_await ostrel::AmfiClient::connect(provider));
  co_return co_await amfi.reveal_developer_mode();
}

}  // namespace

// Failed means no session could be had, while Unknown means the session worked but the value was
// missing or not a boolean. SessionInactive and InvalidHostID are split off because they concern
// the pairing record, not the connection.
vz::Task<DevModeStatus> read_devmode_status(const ostrel::OstrelProvider& provider) {
  auto record = co_await provider.load_pairing_file();
  if (!record) co_return DevModeStatus::Failed;
  auto client = co_await ostrel::LockdownClient::connect(provider);
  if (!client) co_return DevModeStatus::Failed;
  auto session = co_await client->start_session(*record);
  if (!session) {
    auto k = ostrel::kind_of(session.error());
    if (k == ostrel::OstrelError::SessionInactive || k == ostrel::OstrelError::InvalidHostID)
      co_return DevModeStatus::PairRecordRefused;
    co_return DevModeStatus::Failed;
  }
  auto value = co_await client->get_value("DeveloperModeStatus", "com.apple.security.mac.amfi");
  if (!value) co_return DevModeStatus::Unknown;
  auto b = value->as_bool();
  if (!b) co_return DevModeStatus::Unknown;
  co_return *b ? DevModeStatus::On : DevModeStatus::Off;
}

// cable_udids has to hold every phone now on the cable, since an absent udid is taken as
// unplugged. The reveal map is entered inside the restarting map, so code that needs both should
// nest them in the same order.
void update_restarting_phones(AppState& state, const std::set<std::string>& cable_udids) {
  auto now = phone_clock::now();
  auto life = phone_clock::scaled(kRestartLife);
  state.restarting_phones.with([&](std::map<std::string, RestartingPhone>& restarting) {
    std::erase_if(restarting, [&](const auto& e) {
      return cable_udids.contains(e.first) || now - e.second.since >= life;
    });
    state.reveal_requests.with([&](std::map<std::string, RevealRequest>& reveals) {
      for (auto it = reveals.begin(); it != reveals.end();) {
        if (cable_udids.contains(it->first)) {
          ++it;
          continue;
        }
        // The restart clock starts at the moment the phone is seen missing, not when the switch
        // was shown. Requests that failed are just forgotten, so the phone is asked again once it
        // is plugged back in.
        if (it->second.shown) restarting[it->first] = RestartingPhone{now, it->second.name};
        it = reveals.erase(it);
      }
    });
  });
}

namespace {

// Asks one phone to show its switch when it needs to, and notes whether it did.
vz::Task<void> reveal_on(AppState& state, Phone& phone) {
  bool has_entry = state.reveal_requests.with([&](auto& m) { return m.contains(phone.udid); });
  // The comparison with an optional false leaves out phones whose mode is unknown, because an
  // empty optional does not equal false.
  bool ask = !has_entry && phone.trusted && ios_major(phone.iosVersion) >= 16 &&
             phone.developerModeEnabled == std::optional<bool>(false);
  if (ask) {
    bool shown = false;
    auto provider = co_await open_phone_over_mux(phone.udid);
    if (provider) {
      auto r = co_await ostrel::with_limit(ask_reveal(*provider), phone_clock::scaled(kRevealLimit));
      if (r) {
        vz::log::info(kTarget, "asked the iPhone to show its Developer Mode switch");
        shown = true;
      } else {
        vz::log::warn(kTarget, "the iPhone did not show its Developer Mode switch: {}", r.error().message());
      }
    }
    // Failures are stored too, with shown false, so a phone is asked once per stay on the cable
    // instead of costing up to the reveal limit on each pass.
    state.reveal_requests.with([&](auto& m) { m[phone.udid] = RevealRequest{shown, phone.name}; });
  }
  phone.developerModeRevealed = state.reveal_requests.with([&](auto& m) {
    auto it = m.find(phone.udid);
    return it != m.end() && it->second.shown;
  });
}

}  // namespace

vz::Task<void> reveal_developer_mode(AppState& state, std::vector<Phone>& phones) {
  // Every cable phone at once: one that is slow to answer holds up no other.
  std::vector<vz::Task<void>> asks;
  // The tasks keep references into phones, so the vector must not grow or shrink until all_of has
  // finished.
  for (Phone& phone : phones) {
    if (phone.connection == kUsb) asks.push_back(reveal_on(state, phone));
  }
  co_await vz::all_of(std::move(asks));
}

std::vector<std::pair<std::string, std::string>> restarting_phones(AppState& state) {
  auto now = phone_clock::now();
  auto life = phone_clock::scaled(kRestartLife);
  return state.restarting_phones.with([&](std::map<std::string, RestartingPhone>& m) {
    // Expiry is repeated here so that old entries vanish even if update_restarting_phones has not
    // run lately.
    std::erase_if(m, [&](const auto& e) { return now - e.second.since >= life; });
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [udid, r] : m) out.emplace_back(udid, r.name);
    return out;
  });
}

vz::Json snapshot_restarting(AppState& state, const std::vector<Phone>& phones) {
  vz::Json out = vz::Json::array();
  for (const auto& [udid, name] : restarting_phones(state)) {
    bool listed = std::any_of(phones.begin(), phones.end(), [&, udid = udid](const Phone& p) { return same_udid(p.udid, udid); });
    if (!listed) out.push_back(vz::Json{{"name", name}, {"udid", udid}});
  }
  return out;
}

}  // namespace velto_zozevadir_lib
