/*
 * Serves the list of phones from a short-lived cache, so that callers close together share one
 * read. A caller that finds the entry too old takes the refresh lock, looks again and then reads;
 * the result is stored, phones ready for installs are stamped, and two wake signals go out if the
 * list differs. current_phones_within starts the same refresh but waits no longer than its caller
 * allows, then falls back to the last stored list.
 */
#include "app/phones/phone_cache.hpp"

#include <boost/asio/co_spawn.hpp>

#include "app/clock.hpp"
#include "app/phones/devices.hpp"
#include "app/phones/mux.hpp"
#include "app/state.hpp"
#include "app/wake.hpp"
#include "app/wireless.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr auto kReuse = std::chrono::seconds(2);
constexpr auto kReadLimit = std::chrono::seconds(30);

// Stamps `setUpAt` of the phones that are ready for installs.
void stamp_set_up(AppState& state, const std::vector<Phone>& phones) {
  for (const auto& p : phones) {
    // Developer mode that is required but unknown counts as not enabled.
    if (!p.trusted || (p.developerModeRequired && p.developerModeEnabled != std::optional<bool>(true))) continue;
    state.wireless_list.with([&](Wireless& w) {
      auto& d = find_or_add_device(w, p.udid, p.name);
      // The first stamp stays, and returning here also spares a save at every refresh.
      if (d.setUpAt) return;
      if (!p.name.empty()) d.name = p.name;
      d.setUpAt = vz::utc_now();
      (void)save_wireless(state, w);
    });
  }
}

}  // namespace

std::optional<PhoneList> cached_phones(AppState& state, std::chrono::steady_clock::duration max_age) {
  auto now = phone_clock::now();
  return state.phone_cache.with([&](const std::optional<PhoneCacheEntry>& e) -> std::optional<PhoneList> {
    if (!e) return std::nullopt;
    // The largest duration means any age will do. Otherwise an entry exactly max_age old is
    // already too old.
    if (max_age != std::chrono::steady_clock::duration::max() && now - e->taken_at >= max_age) return std::nullopt;
    return PhoneList{e->phones, e->mux_answered};
  });
}

vz::Task<PhoneList> current_phones(AppState& state) {
  if (mux_starting()) co_return PhoneList{{}, true};
  if (auto c = cached_phones(state, phone_clock::scaled(kReuse))) co_return std::move(*c);

  co_await state.phone_refresh.lock();
  AsyncLockGuard guard(state.phone_refresh);
  // Those who waited for the lock usually find the list that its last holder has just stored.
  if (auto c = cached_phones(state, phone_clock::scaled(kReuse))) co_return std::move(*c);

  PhoneList fresh;
  // Tells current_phones_within how long the read has been running; cleared as soon as the read
  // ends or times out.
  state.phone_read_since.set(phone_clock::now());
  auto read = co_await vz::with_timeout(read_phones(state), phone_clock::scaled(kReadLimit));
  state.phone_read_since.set(std::nullopt);
  if (!read) {
    vz::log::warn("velto_zozevadir_lib::state", "reading the phone list ran out of time");
    // The old list is stored again below with a new time, so the next callers do not each start
    // another slow read.
    fresh = cached_phones(state, std::chrono::steady_clock::duration::max()).value_or(PhoneList{{}, true});
  } else if (!*read) {
    // No socket is no phone when the system starts its multiplexer on demand.
    fresh = PhoneList{{}, mux_starts_on_demand()};
  } else {
    fresh = PhoneList{std::move(**read), true};
  }

  bool changed = state.phone_cache.with([&](std::optional<PhoneCacheEntry>& e) {
    bool differs = !e || e->mux_answered != fresh.second || e->phones != fresh.first;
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

vz::Task<PhoneList> current_phones_within(AppState& state, std::chrono::steady_clock::duration patience) {
  if (mux_starting()) co_return PhoneList{{}, true};
  if (auto c = cached_phones(state, phone_clock::scaled(kReuse))) co_return std::move(*c);
  auto last_known = [&] {
    return cached_phones(state, std::chrono::steady_clock::duration::max()).value_or(PhoneList{{}, true});
  };
  // A read that has run for longer than the patience already: no wait.
  auto since = state.phone_read_since.copy();
  // With a patience of 3 s and a read already 2 s old, 1 s of waiting is left; at 4 s the last
  // list is returned at once.
  auto waited = since ? phone_clock::now() - *since : std::chrono::steady_clock::duration::zero();
  if (waited >= patience) co_return last_known();

  // The read runs as a task of its own, so that giving up on it leaves it
  // running: its list lands in the cache for the next caller.
  struct Outcome {
    explicit Outcome(vz::Executor ex) : done(std::move(ex)) {}
    std::optional<PhoneList> list;
    WakeSignal done;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  // Shared with the completion handler, which may run after this call has returned. The spawned
  // read also keeps its reference to `state`, which has to outlive it.
  auto outcome = std::make_shared<Outcome>(ex);
  boost::asio::co_spawn(ex, current_phones(state), [outcome](std::exception_ptr failure, PhoneList list) {
    if (!failure) outcome->list = std::move(list);
    outcome->done.wake();
  });
  // A read that threw wakes the signal too but leaves `list` empty, so the last known list is the
  // answer.
  if (co_await outcome->done.wait_or(vz::sleep_for(patience - waited)) && outcome->list)
    co_return std::move(*outcome->list);
  co_return last_known();
}

}  // namespace velto_zozevadir_lib
