// The presence heartbeat: its snapshot of the state, its wire forms, the
// task that sends it on schedule and the closing notice.
#include "app/service/presence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/clock.hpp"
#include "app/phones/devmode.hpp"
#include "app/phones/network.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/state.hpp"
#include "app/state_json.hpp"
#include "app/text.hpp"
#include "app/wireless.hpp"
#include "vz/log.hpp"
#include "vz/pool_task.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::presence";
constexpr std::string_view kVersion = VZ_VERSION;
constexpr std::string_view kHeartbeatPath = "/api/zozevadir/heartbeat";

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pause between two rounds of presence_task, and so the grain at which a changed snapshot or
// an elapsed interval is noticed.
constexpr auto kTick = 2s;
constexpr auto kDefaultInterval = 60s;
// A changed snapshot need not wait for the full interval, but it still keeps this distance from
// the last send, so a state that flips back and forth cannot send on each tick.
constexpr auto kChangedGap = 10s;
constexpr auto kUnlinkedQuiet = 10s;
constexpr auto kNotTakenQuiet = 900s;
constexpr auto kOlderFor = 3600s;
constexpr auto kClosingDeadline = 2s;
constexpr auto kRequestLimit = 20s;
constexpr size_t kMaxDevices = 10;

// The first `n` Unicode scalar values of `s`.
std::string cut_chars(std::string_view s, size_t n) {
  // Made valid UTF-8 first, so that the lead byte of each character gives its length and the cut
  // falls between characters.
  std::string valid = lossy_utf8(s);
  size_t i = 0;
  // With n = 2 and "aéb" (bytes 61 C3 A9 62), i goes 0, 1, 3 and the result is the three bytes of
  // "aé". The min keeps i inside the text.
  for (size_t count = 0; i < valid.size() && count < n; ++count)
    i += std::min(utf8_sequence_length(static_cast<unsigned char>(valid[i])), valid.size() - i);
  valid.resize(i);
  return valid;
}

// An empty text counts as not known, so opt later writes it as null instead of "".
std::optional<std::string> cut_or_none(std::string_view s, size_t n) {
  if (s.empty()) return std::nullopt;
  return cut_chars(s, n);
}

bool listed(const std::vector<HeartbeatDevice>& list, std::string_view udid) {
  for (const auto& d : list)
    if (same_udid(d.udid, udid)) return true;
  return false;
}

using vz::OrderedJson;

// An empty optional becomes an explicit null, so the key stays in the object.
template <class T>
OrderedJson opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// The members of a sorted object in the given order (null when missing).
OrderedJson pick(const vz::Json& j, std::initializer_list<const char*> keys) {
  OrderedJson out = OrderedJson::object();
  for (const char* k : keys) {
    // Anything but an object is treated as having no members, so each key asked for comes out as
    // null.
    auto it = j.is_object() ? j.find(k) : j.end();
    // The sorted and the ordered JSON are different types; the value crosses over as text.
    out[k] = it == j.end() ? OrderedJson(nullptr) : OrderedJson::parse(it->dump());
  }
  return out;
}

OrderedJson app_json(const AppEntry& a) {
  auto time = [](const std::optional<vz::UtcTime>& t) {
    return t ? OrderedJson(vz::format_rfc3339(*t)) : OrderedJson(nullptr);
  };
  OrderedJson j = OrderedJson::object();
  j["bundleId"] = a.bundleId;
  j["build"] = opt(a.build);
  j["installed"] = opt(a.installed);
  j["expiresAt"] = time(a.expiresAt);
  j["profile"] = a.profile;
  j["lastCrashAt"] = time(a.lastCrashAt);
  j["removed"] = a.removed;
  return j;
}

OrderedJson device_json(const HeartbeatDevice& d) {
  OrderedJson j = OrderedJson::object();
  j["udid"] = d.udid;
  j["name"] = d.name;
  j["wifi"] = d.wifi;
  j["nearby"] = d.nearby;
  j["productType"] = opt(d.productType);
  j["iosVersion"] = opt(d.iosVersion);
  j["connection"] = opt(d.connection);
  j["wifiUpdates"] = d.wifiUpdates;
  j["trust"] = d.trust;
  j["developerMode"] = d.developerMode;
  j["restarting"] = d.restarting;
  j["freeStorageMb"] = opt(d.freeStorageMb);
  j["freeApps"] = d.freeApps ? OrderedJson{{"used", d.freeApps->used}, {"max", d.freeApps->max}} : OrderedJson(nullptr);
  // A missing list goes out as null and an empty one as [], so "not known" stays apart from "no
  // apps".
  if (d.apps) {
    OrderedJson apps = OrderedJson::array();
    for (const auto& a : *d.apps) apps.push_back(app_json(a));
    j["apps"] = std::move(apps);
  } else {
    j["apps"] = nullptr;
  }
  j["veltoApp"] = d.veltoApp;
  return j;
}

OrderedJson typed_json(const Heartbeat& b) {
  OrderedJson j = OrderedJson::object();
  j["version"] = b.version;
  j["os"] = b.os;
  j["appleSignedIn"] = b.appleSignedIn;
  OrderedJson devices = OrderedJson::array();
  for (const auto& d : b.devices) devices.push_back(device_json(d));
  j["devices"] = std::move(devices);
  if (b.problem) {
    OrderedJson p = OrderedJson::object();
    p["code"] = b.problem->code;
    p["sentence"] = b.problem->sentence;
    // Unlike the optional fields of a device, this key is left out when there is no value.
    if (b.problem->device) p["device"] = *b.problem->device;
    j["problem"] = std::move(p);
  } else {
    j["problem"] = nullptr;
  }
  j["wifiName"] = opt(b.wifiName);
  // The key appears only when the field is set, as tell_closing does; ordinary heartbeats lack it.
  if (b.closing) j["closing"] = *b.closing;
  OrderedJson computer = pick(b.computer, {"internet", "apple", "velto", "vpn", "localNetwork", "usb", "subnets"});
  // Replaces the usb value copied by the first pick, so that its members get a fixed order too;
  // the key keeps its place in the object.
  computer["usb"] = pick(b.computer.value("usb", vz::Json::object()), {"appleDevice", "appleDriver", "muxInterface"});
  j["computer"] = std::move(computer);
  j["apple"] = pick(b.apple, {"state", "reason", "team", "appIdsLeft", "appIdsMax", "nextAppIdAt", "certificateOk"});
  // No job gives one null, not an object full of nulls.
  j["job"] = b.job.is_null() ? OrderedJson(nullptr) : pick(b.job, {"id", "appId", "state", "progress", "code"});
  return j;
}

}  // namespace

// Merges three sources of phones: the given list, the restarting phones and the known Wi-Fi
// phones. The first source to name a phone wins, so the order of the loops decides which facts are
// sent. Without a list, only the last two sources count.
Heartbeat presence_snapshot(AppState& state, const std::optional<std::vector<Phone>>& phones) {
  // 1. The install records (their lock released at once) and the time.
  std::vector<InstallRecord> records = state.install_records.copy();
  vz::UtcTime now = vz::utc_now();

  Heartbeat b;
  b.version = cut_chars(kVersion, 20);
  b.os = "mac";
  b.appleSignedIn = sign_in_status(state).state == "signedIn";

  auto restarting = restarting_phones(state);
  auto wireless = wifi_devices(state);
  auto is_wireless = [&](std::string_view udid) {
    for (const auto& [id, name] : wireless)
      if (same_udid(id, udid)) return true;
    return false;
  };

  if (phones) {
    for (const auto& p : *phones) {
      if (listed(b.devices, p.udid)) continue;
      HeartbeatDevice d;
      d.udid = cut_chars(p.udid, 64);
      d.name = cut_chars(p.name, 80);
      d.productType = cut_or_none(p.productType, 40);
      d.iosVersion = cut_or_none(p.iosVersion, 20);
      d.connection = p.connection == kUsb ? "usb" : "wifi";
      d.trust = p.trust;
      d.developerMode = p.developerModeState;
      d.wifi = d.wifiUpdates = p.wifiUpdates;
      d.nearby = true;
      // All phones are described from the same copy of the records and the same time, so one
      // heartbeat does not mix two states.
      PhoneAppsView view = phone_apps_view(state, p.udid, records, now);
      d.freeStorageMb = view.freeStorageMb;
      d.freeApps = view.freeApps;
      d.apps = view.apps;
      b.devices.push_back(std::move(d));
    }
  }
  // These phones have no live facts to read, so trust and developer mode are fixed values, and the
  // Wi-Fi flags come from the list of known Wi-Fi phones.
  for (const auto& [udid, name] : restarting) {
    if (listed(b.devices, udid)) continue;
    HeartbeatDevice d;
    d.udid = cut_chars(udid, 64);
    d.name = cut_chars(name, 80);
    d.wifi = d.wifiUpdates = is_wireless(udid);
    d.restarting = true;
    d.trust = "yes";
    d.developerMode = "off";
    b.devices.push_back(std::move(d));
  }
  for (const auto& [udid, name] : wireless) {
    if (listed(b.devices, udid)) continue;
    HeartbeatDevice d;
    d.udid = cut_chars(udid, 64);
    d.name = cut_chars(name, 80);
    d.wifi = d.wifiUpdates = true;
    d.trust = "yes";
    d.developerMode = "unknown";
    b.devices.push_back(std::move(d));
  }
  // The cut follows the merge, so the last source loses first: 8 listed, 1 restarting and 3 Wi-Fi
  // phones make 12, and the last two Wi-Fi phones go. The lookup below then runs just for phones
  // that are sent.
  if (b.devices.size() > kMaxDevices) b.devices.resize(kMaxDevices);
  for (auto& d : b.devices) {
    auto note = velto_app_status(state, d.udid);
    // Only the lowest bit counts: 3 gives true, while 2 or no note gives false.
    d.veltoApp = note && (note->second & 1);
  }

  if (auto problem = snapshot_problem(state)) {
    problem->sentence = cut_chars(problem->sentence, 200);
    b.problem = std::move(problem);
  }
  if (auto name = snapshot_wifi_name()) b.wifiName = cut_chars(*name, 64);
  b.computer = snapshot_computer_facts();
  b.apple = snapshot_apple(state, sign_in_status(state));
  auto job = current_job(all_jobs(state), vz::utc_now());
  b.job = job ? short_job_json(*job) : vz::Json(nullptr);
  return b;
}

std::string heartbeat_typed(const Heartbeat& body) { return typed_json(body).dump(); }

// Takes the typed form and puts the bare sentence where the problem object was; code and device
// are dropped. Parsing into vz::Json also gives up the fixed key order.
std::string heartbeat_older(const Heartbeat& body) {
  vz::Json j = vz::Json::parse(typed_json(body).dump());
  j["problem"] = body.problem ? vz::Json(body.problem->sentence) : vz::Json(nullptr);
  return j.dump();
}

// Does not fail: a body that is no JSON object, or an everyMs that is negative, fractional or
// text, leaves the answer at its defaults, and presence_interval then picks the interval.
HeartbeatAnswer parse_heartbeat_answer(std::string_view body) {
  HeartbeatAnswer answer;
  auto parsed = vz::Json::parse(body, nullptr, false);
  if (!parsed.is_object()) return answer;
  auto it = parsed.find("everyMs");
  if (it != parsed.end() && it->is_number_unsigned()) answer.everyMs = it->get<uint64_t>();
  return answer;
}

// The token, client and body are held by reference across the awaits, so the caller must keep them
// alive until the task ends.
vz::Task<vz::Result<HeartbeatAnswer>> send_presence(const std::string& token, const vz::http::Client& client,
                                                    const Heartbeat& body, bool older,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  std::string text = older ? heartbeat_older(body) : heartbeat_typed(body);
  auto limit = timeout.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit));
  auto answer = co_await service_request(client, "POST", kHeartbeatPath, std::move(text), token, limit);
  if (!answer) co_return std::move(answer).error();
  auto status = service_status(static_cast<uint16_t>(answer->status));
  if (!status) co_return std::move(status).error();
  co_return parse_heartbeat_answer(answer->body);
}

vz::Task<vz::Result<HeartbeatAnswer>> send_heartbeat(const std::string& token, const vz::http::Client& client,
                                                     const Heartbeat& body) {
  return send_presence(token, client, body, false);
}

// Keeps the service's wish between 15 seconds and 10 minutes: 5000 becomes 15 s, 3600000 becomes
// 600 s, and no value gives 60 s.
std::chrono::milliseconds presence_interval(std::optional<uint64_t> every_ms) {
  if (!every_ms) return kDefaultInterval;
  uint64_t ms = std::clamp<uint64_t>(*every_ms, 15'000, 600'000);
  return std::chrono::milliseconds(ms);
}

PresenceDeps PresenceDeps::real() {
  return PresenceDeps{PollClock::real(), [](AppState& state) -> vz::Task<std::optional<std::vector<Phone>>> {
                        PhoneList list = co_await current_phones(state);
                        co_return std::move(list.first);
                      }};
}

namespace {

// Lives for one run of presence_task. No last_sent means a send is due at once; quiet_until
// overrides that for as long as it lasts.
struct PresenceSchedule {
  std::optional<Clock::time_point> last_sent;
  std::optional<Heartbeat> last_body;
  std::optional<Clock::time_point> quiet_until;
  std::optional<Clock::time_point> older_until;
  Clock::duration interval = kDefaultInterval;
};

// The Wi-Fi name lookup runs a program: it runs off the async run time.
struct WifiNameRefresh {
  std::atomic<bool> cancelled{false};
  void run() { (void)wifi_network_name(); }
};

// One thread, built on first use, so lookups run one after another.
boost::asio::thread_pool& refresh_pool() {
  static vz::ProcessPool pool(1);
  return pool.get();
}

// Passes the longest possible duration as the limit, because an old list is good enough to spot
// changes.
std::optional<std::vector<Phone>> cached_list(AppState& state) {
  auto cached = cached_phones(state, Clock::duration::max());
  if (!cached) return std::nullopt;
  return std::move(cached->first);
}

}  // namespace

// Ends at once without an HTTP client, otherwise loops without end: refresh the Wi-Fi name, take a
// snapshot, decide, perhaps send, then wait for a tick or a wake-up.
vz::Task<void> presence_task(std::shared_ptr<AppState> state, PresenceDeps deps) {
  auto made = http_client();
  if (!made) co_return;
  std::shared_ptr<vz::http::Client> client = *made;
  PresenceSchedule s;

  for (;;) {
    // The result is not used: the snapshot reads the cache it refreshes.
    co_await vz::run_on_pool(refresh_pool(), std::make_shared<WifiNameRefresh>());
    auto now = deps.clock.now();
    Heartbeat snap = presence_snapshot(*state, cached_list(*state));
    bool changed = !s.last_body || !(snap == *s.last_body);

    bool quiet = s.quiet_until && now < *s.quiet_until;
    auto elapsed = s.last_sent && now > *s.last_sent ? now - *s.last_sent : Clock::duration::zero();
    // With a 60 s interval, a change 4 s after the last send goes out at the first round from 10 s
    // on; with no change the next send comes at 60 s.
    bool due = !s.last_sent || elapsed >= s.interval || (changed && elapsed >= kChangedGap);
    if (!quiet && due) {
      // A token the keychain will not give cannot be sent either.
      auto token = read_link_token(state->data_dir).value_or(std::nullopt);
      if (!token) {
        // Forgetting the last send makes the first round after linking due at once, and lets a
        // wake-up end the quiet time below.
        s.last_sent.reset();
        s.last_body.reset();
        s.quiet_until = now + kUnlinkedQuiet;
      } else {
        Heartbeat body = std::move(snap);
        // An unchanged snapshot is sent because its interval ran out. It was built from the cached
        // list, so the phones are asked again before the state is confirmed.
        if (!changed) {
          auto fresh = co_await deps.fresh_phones(*state);
          body = presence_snapshot(*state, fresh);
        }
        auto sent_at = deps.clock.now();
        // Marks the attempt, not its success, so a failed send also waits for the interval or the
        // change gap before the next one.
        s.last_sent = sent_at;
        s.quiet_until.reset();
        bool older = s.older_until && sent_at < *s.older_until;
        auto result = co_await send_presence(*token, *client, body, older);
        // A 400 to the typed form is answered with the older form straight away. While older_until
        // holds, that form goes first; after it, the typed form is tried again.
        if (!older && !result && refused_status(result.error()) == 400) {
          vz::log::info(kTarget, "Velto reads only the first heartbeat; sending the problem line as before for an hour");
          s.older_until = deps.clock.now() + kOlderFor;
          result = co_await send_presence(*token, *client, body, true);
        }
        if (result) {
          s.interval = presence_interval(result->everyMs);
          // The clamp puts each everyMs of 15000 or less at exactly 15 s, so this equality catches
          // them all.
          if (s.interval == 15s) snapshot_doctor_watch(*state);
        } else if (refused_status(result.error()) == 404) {
          vz::log::info(kTarget, "Velto does not take presence yet; asking again in 15 minutes");
          // Holds back changed snapshots too. As last_sent stays set, a wake-up does not shorten
          // this time.
          s.quiet_until = deps.clock.now() + kNotTakenQuiet;
        } else {
          vz::log::info(kTarget, "presence did not reach Velto: {}", service_error_text(result.error()));
        }
        // Kept after a failure as well, so the same state does not count as changed on the next
        // tick.
        s.last_body = std::move(body);
      }
    }

    bool woke = co_await state->presence_wake.wait_or(deps.clock.sleep(kTick));
    // Only the quiet time of an unlinked state ends early; the one after a 404 runs its course.
    if (woke && !s.last_sent) s.quiet_until.reset();
  }
}

// One attempt in the typed form, from the cached phones, so that the short deadline is not spent
// on asking them.
vz::Task<void> tell_closing(std::shared_ptr<AppState> state) {
  auto client = http_client();
  if (!client) co_return;
  auto token = read_link_token(state->data_dir).value_or(std::nullopt);
  if (!token) co_return;
  Heartbeat body = presence_snapshot(*state, cached_list(*state));
  body.closing = true;
  auto result = co_await vz::with_timeout(send_presence(*token, **client, body, false),
                                          phone_clock::scaled(kClosingDeadline));
  // The outer check covers the deadline, the inner one the send itself.
  if (result && *result) vz::log::info(kTarget, "told Velto Zozevadir is closing");
  else vz::log::warn(kTarget, "could not tell Velto Zozevadir is closing");
}

// Blocks the calling thread until the notice ends. The executor needs another thread to run it on,
// or the wait would never finish. Exceptions are swallowed so that closing goes on.
void tell_closing_blocking(std::shared_ptr<AppState> state) {
  auto done = boost::asio::co_spawn(boost::asio::make_strand(state->executor), tell_closing(state), boost::asio::use_future);
  try {
    done.get();
  } catch (...) {
  }
}

}  // namespace velto_zozevadir_lib
