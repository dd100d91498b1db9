/*
 * Serves the phone list from a short-lived cache so that many callers share one slow read of the
 * phones. A caller that finds the cache too old waits for the refresh lock, looks again, and only
 * then reads. The result replaces the cache, ready phones get their set-up time, and a change
 * wakes the doctor and presence tasks.
 */
#include "app/phone_cache.hpp"

#include "app/clock.hpp"
#include "app/devices.hpp"
#include "app/mux.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr auto kReuse = std::chrono::seconds(2);
constexpr auto kReadLimit = std::chrono::seconds(30);

// Stamps `setUpAt` of the phones that are ready for installs.
void stamp_set_up(AppState& state, const std::vector<Phone>& phones) {
  for (const auto& p : phones) {
    // An unknown Developer Mode state (nullopt) differs from true as well, so such a phone is not
    // stamped yet.
    if (!p.trusted || (p.developerModeRequired && p.developerModeEnabled != std::optional<bool>(true))) continue;
    state.wireless_list.with([&](Wireless& w) {
      auto& d = find_or_add_device(w, p.udid, p.name);
      // The first stamp stands, and the file is not rewritten on every refresh.
      if (d.setUpAt) return;
      if (!p.name.empty()) d.name = p.name;
      d.setUpAt = vz::utc_now();
      save_wireless(state.data_dir, w);
    });
  }
}

}  // namespace

std::optional<PhoneList> cached_phones(AppState& state, std::chrono::steady_clock::duration max_age) {
  auto now = phone_clock::now();
  return state.phone_cache.with([&](const std::optional<PhoneCacheEntry>& e) -> std::optional<PhoneList> {
    if (!e) return std::nullopt;
    // The largest duration means any age will do.
    if (max_age != std::chrono::steady_clock::duration::max() && now - e->taken_at >= max_age) return std::nullopt;
    return PhoneList{e->phones, e->mux_answered};
  });
}

vz::Task<PhoneList> current_phones(AppState& state) {
  if (mux_starting()) co_return PhoneList{{}, true};
  if (auto c = cached_phones(state, phone_clock::scaled(kReuse))) co_return std::move(*c);

  co_await state.phone_refresh.lock();
  AsyncLockGuard guard(state.phone_refresh);
  // Another caller may have refreshed the list during the wait for the lock; without this second
  // look each waiting caller would read the phones again.
  if (auto c = cached_phones(state, phone_clock::scaled(kReuse))) co_return std::move(*c);

  PhoneList fresh;
  auto read = co_await vz::with_timeout(read_phones(state), phone_clock::scaled(kReadLimit));
  // The outer result tells whether time ran out, the inner one whether the multiplexer answered.
  // After a timeout the last known list is kept, whatever its age, so phones do not vanish because
  // of one slow read.
  if (!read) {
    vz::log::warn("velto_zozevadir_lib::state", "reading the phone list ran out of time");
    fresh = cached_phones(state, std::chrono::steady_clock::duration::max()).value_or(PhoneList{{}, true});
  } else if (!*read) {
    // No socket is no phone when the system starts its multiplexer on demand.
    fresh = PhoneList{{}, mux_starts_on_demand()};
  } else {
    fresh = PhoneList{std::move(**read), true};
  }

  bool changed = state.phone_cache.with([&](std::optional<PhoneCacheEntry>& e) {
    bool differs = !e || e->mux_answered != fresh.second || e->phones != fresh.first;
    // The time is renewed even when nothing changed, and after a timeout too, so the next callers
    // reuse this list instead of starting another long read.
    e = PhoneCacheEntry{fresh.first, fresh.second, phone_clock::now()};
    return differs;
  });
  stamp_set_up(state, fresh.first);
  if (changed) {
    state.doctor_wake.wake();
    state.presence_wake.wake();
  }
  co_return fresh;
}

}  // namespace velto_zozevadir_lib
