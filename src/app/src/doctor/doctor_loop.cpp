// The doctor's background loop: every 3 s (or at once when woken) a round
// that checks this computer while somebody watches, looks at the trusted
// phones on their schedule, reads the Apple account while watched, and wakes
// the presence task when anything users see changed.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include "app/app_views.hpp"
#include "app/doctor/doctor.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/service/velto.hpp"
#include "app/state.hpp"
#include "vz/log.hpp"

#ifndef VZ_DOCTOR_TCP_PROBES
// Comma-separated host:port pairs, read by builtin_tcp_probes; a build can define its own list.
#define VZ_DOCTOR_TCP_PROBES "1.1.1.1:443,8.8.8.8:443"
#endif

namespace velto_zozevadir_lib {

namespace {

using namespace std::chrono_literals;
using Clock = phone_clock::Clock;

constexpr auto kRoundWait = 3s;
constexpr auto kConnectivityFresh = 30s;
constexpr auto kProbeLimit = 6s;
// Age up to which round_phone_list takes the cached phone list as current.
constexpr auto kPhoneListFresh = 10s;
// How long apps and the phone list may go unread while nobody watches and no install is recent.
// Watching, or a live install mark, brings this down to kBusyPeriod.
constexpr auto kQuietPeriod = 300s;
constexpr auto kBusyPeriod = 60s;
constexpr auto kCheckLimit = 45s;

// A finished connection is the whole test; no data is sent. Errors arrive through ec, so an
// unreachable host gives false and does not throw.
vz::Task<bool> tcp_opens(std::string host, uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(host, std::to_string(port),
                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return false;
  boost::asio::ip::tcp::socket socket(ex);
  // Tries the resolved addresses in turn until one connects; ec is set only if none does.
  co_await boost::asio::async_connect(socket, found, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return false;
  socket.close(ec);
  co_return true;
}

// Goes through the targets one at a time and stops at the first that opens. With the two default
// targets the worst case is 2 x 6 = 12 s; an empty list gives false.
vz::Task<bool> tcp_reachable(std::vector<std::pair<std::string, uint16_t>> targets) {
  for (const auto& [host, port] : targets) {
    auto opened = co_await vz::with_timeout(tcp_opens(host, port), phone_clock::scaled(kProbeLimit));
    if (opened && *opened) co_return true;
  }
  co_return false;
}

// Holds its own share of the client, so the client lives as long as the request that refers to it.
vz::Task<bool> probe(std::shared_ptr<vz::http::Client> client, std::string url) {
  co_return co_await address_answers(*client, std::move(url));
}

// Computer checks: connectivity, then the facts compared with the last ones.
vz::Task<bool> computer_checks(AppState& state) {
  // Runs first so that the facts below are gathered after its result has been stored with
  // set_computer_check.
  co_await check_connectivity(probe_targets(state));
  ComputerFacts facts = computer_facts();
  bool changed = state.doctor.last_facts.with([&](std::optional<ComputerFacts>& last) {
    // The first round has nothing to compare with and counts as a change.
    bool differs = !last || !(*last == facts);
    last = facts;
    return differs;
  });
  co_return changed;
}

// Drops the expired marks of all phones on the way, which keeps the map from growing.
bool has_live_mark(AppState& state, const std::string& udid, Clock::time_point now) {
  return state.doctor.recent_installs.with([&](auto& marks) {
    std::erase_if(marks, [&](const auto& m) { return m.second <= now; });
    return marks.contains(udid_key(udid));
  });
}

// Only reads, so expired marks may still be in the map and each deadline has to be compared with
// now.
bool any_live_mark(AppState& state, Clock::time_point now) {
  return state.doctor.recent_installs.with([&](auto& marks) {
    return std::any_of(marks.begin(), marks.end(), [&](const auto& m) { return m.second > now; });
  });
}

// Packs a check into the outcome that handle_check_result reads. Force is passed on as
// read_crashes, so crash reports are read only in a full check that somebody requested.
vz::Task<CheckOutcome> run_check(AppState& state, Phone phone, bool full, bool force) {
  CheckOutcome outcome;
  std::optional<vz::Result<PhoneReading>> result;
  if (full) {
    result = co_await vz::with_timeout(check_iphone(state, phone, force), phone_clock::scaled(kCheckLimit));
  } else {
    result = co_await vz::with_timeout(apps_only_check(state, phone), phone_clock::scaled(kCheckLimit));
  }
  // Two layers to tell apart: an empty optional means the time limit struck, an error inside it
  // means the check itself failed.
  if (!result) {
    outcome.timed_out = true;
  } else if (!*result) {
    outcome.failure = check_failure_text(result->error());
  } else {
    outcome.reading = std::move(**result);
  }
  co_return outcome;
}

// The trusted phones, each checked when its schedule says so.
vz::Task<bool> phone_round(AppState& state, std::vector<Phone> phones, bool watched, bool force) {
  bool changed = false;
  std::vector<Phone> trusted;
  std::set<std::string> keys;
  for (auto& p : phones) {
    if (!p.trusted) continue;
    keys.insert(udid_key(p.udid));
    trusted.push_back(std::move(p));
  }
  // Finds the phones that were not in the previous list and stores the new list in the same step.
  // With {A} before and {A, B} now, B is fresh; a phone that drops out and comes back is fresh
  // again.
  std::set<std::string> fresh = state.doctor.round_phones.with([&](std::set<std::string>& last) {
    std::set<std::string> added;
    for (const auto& k : keys)
      if (!last.contains(k)) added.insert(k);
    last = keys;
    return added;
  });

  for (const auto& phone : trusted) {
    auto now = phone_clock::now();
    PhoneReading reading = doctor_find(state, phone.udid).value_or(PhoneReading{});
    // Due means a full check. While nobody watches, only a request sets it, and the schedule below
    // can bring no more than an apps check.
    bool due = force;
    Clock::duration limit = kBusyPeriod;
    if (watched) {
      due = due || !reading.checked_at || now - *reading.checked_at >= kBusyPeriod;
    } else {
      limit = has_live_mark(state, phone.udid, now) ? kBusyPeriod : kQuietPeriod;
    }
    // A phone has apps to check when its records and profiles give ids to look up, or when any
    // install record names it.
    bool has_apps = state.install_records.with([&](const std::vector<InstallRecord>& records) {
      if (!velto_records_for(records, phone.udid, reading.profiles).empty()) return true;
      return std::any_of(records.begin(), records.end(),
                         [&](const InstallRecord& r) { return same_udid(r.udid, phone.udid); });
    });
    // The apps check also runs for a phone never checked before or just back in the list, without
    // waiting for the limit.
    bool check = due || (has_apps && (!reading.apps_checked_at || fresh.contains(udid_key(phone.udid)) ||
                                      now - *reading.apps_checked_at >= limit));
    if (!check) continue;

    // Installs come first: while one runs, the rest of the phones wait.
    if (!state.install_lock.try_lock()) break;
    // Held through both the check and the handling of its result. The scope is one pass of the
    // loop, so an install can start between two phones.
    AsyncLockGuard guard(state.install_lock);
    CheckOutcome outcome = co_await run_check(state, phone, due, force);
    if (handle_check_result(state, phone.udid, std::move(outcome))) changed = true;
  }
  co_return changed;
}

// The phone list of this round, or none when the phones wait this round.
vz::Task<std::optional<std::vector<Phone>>> round_phone_list(AppState& state, bool watched) {
  // A cached list of up to 10 s is used whether or not anybody watches.
  if (auto cached = cached_phones(state, kPhoneListFresh)) co_return std::move(cached->first);
  // While watched, this round does not read the list itself; the phones wait until a recent list
  // is in the cache.
  if (watched) co_return std::nullopt;
  auto now = phone_clock::now();
  auto period = any_live_mark(state, now) ? kBusyPeriod : kQuietPeriod;
  // The read is claimed under the lock before it starts, so a slow or failed one counts too. With
  // no live mark, a read at 0 s makes the rounds before 300 s return none.
  bool read = state.doctor.last_phone_read.with([&](std::optional<Clock::time_point>& last) {
    if (last && now - *last < period) return false;
    last = now;
    return true;
  });
  if (!read) co_return std::nullopt;
  auto list = co_await current_phones(state);
  co_return std::move(list.first);
}

}  // namespace

std::vector<std::pair<std::string, uint16_t>> builtin_tcp_probes() {
  std::vector<std::pair<std::string, uint16_t>> out;
  std::string_view all = VZ_DOCTOR_TCP_PROBES;
  while (!all.empty()) {
    auto comma = all.find(',');
    std::string_view one = all.substr(0, comma);
    all = comma == std::string_view::npos ? std::string_view{} : all.substr(comma + 1);
    // The last colon is taken, so a host that contains colons itself keeps them.
    auto colon = one.rfind(':');
    if (colon == std::string_view::npos) continue;
    int port = 0;
    for (char c : one.substr(colon + 1)) {
      // Testing the size before the next digit is added keeps a long run of digits from
      // overflowing the int. An entry without digits stays at 0 and is dropped below.
      if (c < '0' || c > '9' || port > 65535) {
        port = -1;
        break;
      }
      port = port * 10 + (c - '0');
    }
    if (port <= 0 || port > 65535) continue;
    out.emplace_back(std::string(one.substr(0, colon)), static_cast<uint16_t>(port));
  }
  return out;
}

ProbeTargets probe_targets(AppState& state) {
  ProbeTargets t;
  t.apple_url = state.apple.developer_services_base + "/";
  t.velto_url = state.doctor.config.service_base.value_or(api_base()) + "/api/health";
  t.tcp = state.doctor.config.tcp_probes;
  return t;
}

// Answers from the stored check for 30 s, so calling it in every 3 s round does not probe each
// time.
vz::Task<ComputerCheck> check_connectivity(ProbeTargets targets) {
  auto now = phone_clock::now();
  ComputerCheck cached = computer_check();
  if (cached.at && now - *cached.at < kConnectivityFresh) co_return cached;
  auto client = http_client();
  // The empty check is returned but not stored, so the next call tries again.
  if (!client) co_return ComputerCheck{};

  using namespace boost::asio::experimental::awaitable_operators;
  auto apple_probe = probe(*client, targets.apple_url);
  auto velto_probe = probe(*client, targets.velto_url);
  // Both probes run at the same time and both answers are awaited; a false from one does not
  // cancel the other.
  auto [apple, velto] = co_await (std::move(apple_probe) && std::move(velto_probe));
  ComputerCheck check;
  check.apple = apple;
  check.velto = velto;
  check.internet = apple || velto;
  // The plain connections are tried only when neither address answered. Internet true with both
  // others false therefore means the network works but the services do not answer.
  if (!check.internet) check.internet = co_await tcp_reachable(targets.tcp);
  // Taken after the probes, so their own duration does not use up the 30 s.
  check.at = phone_clock::now();
  set_computer_check(check);
  co_return check;
}

void forget_connectivity_for_tests() { set_computer_check(ComputerCheck{}); }

// One round. Each step sits in its own condition, so a change found early does not skip the steps
// after it, and the presence task is woken once at most.
vz::Task<void> doctor_round(AppState& state) {
  // Reads and clears the request in one step, so one made while this round runs is kept for the
  // next.
  bool force = state.doctor.full_check_requested.exchange(false);
  bool changed = false;
  bool watched = doctor_watched(state);
  if (watched && co_await computer_checks(state)) changed = true;
  auto phones = co_await round_phone_list(state, watched);
  if (phones && co_await phone_round(state, std::move(*phones), watched, force)) changed = true;
  if (watched && co_await read_apple_account(state)) changed = true;
  if (changed) state.presence_wake.wake();
}

// Runs without end and keeps the state alive through its own shared pointer. The wait comes before
// the first round.
vz::Task<void> doctor_task(std::shared_ptr<AppState> state) {
  for (;;) {
    co_await state->doctor_wake.wait_or(vz::sleep_for(phone_clock::scaled(kRoundWait)));
    co_await doctor_round(*state);
  }
}

}  // namespace velto_zozevadir_lib
