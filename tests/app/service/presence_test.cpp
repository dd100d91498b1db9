// The presence heartbeat: its body in both wire forms for a table of states,
// the task's schedule on a fake clock against the fake Velto service, and
// the closing notice.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/clock.hpp"
#include "app/jobs.hpp"
#include "app/service/presence.hpp"
#include "app/state.hpp"
#include "velto_world.hpp"
#include "vz/log.hpp"

namespace vzl = velto_zozevadir_lib;
using namespace std::chrono_literals;
using velto_test::VeltoWorld;

namespace {

// Keys stand in byte order here, while kFactsTyped holds the same facts in the order
// heartbeat_typed writes them. The tests put this value into a heartbeat and expect the other text
// back, so a fact changed in one must change in both.
const vz::Json kFacts = vz::Json::parse(
    R"({"apple":true,"internet":true,"localNetwork":"granted","subnets":["ab12"],)"
    R"("usb":{"appleDevice":true,"appleDriver":true,"muxInterface":false},"velto":null,"vpn":false})");
const std::string kFactsTyped =
    R"({"internet":true,"apple":true,"velto":null,"vpn":false,"localNetwork":"granted",)"
    R"("usb":{"appleDevice":true,"appleDriver":true,"muxInterface":false},"subnets":["ab12"]})";
// The typed form writes a member that is absent as null: NoProblemNoClosingNoDevice supplies just
// {"state":"signedOut"} and expects this whole object.
const std::string kSignedOutApple =
    R"({"state":"signedOut","reason":null,"team":null,"appIdsLeft":null,"appIdsMax":null,)"
    R"("nextAppIdAt":null,"certificateOk":null})";

// The fixed values reappear in the expected JSON of the device table: kUsb as "usb", trust as
// "yes", developerModeState as "developerMode":"on". Changing one here breaks those strings.
vzl::Phone cable_phone(std::string udid, std::string name) {
  vzl::Phone p;
  p.udid = std::move(udid);
  p.name = std::move(name);
  p.iosVersion = "17.4";
  p.productType = "iPhone15,2";
  p.connection = vzl::kUsb;
  p.trusted = true;
  p.trust = "yes";
  p.developerModeState = "on";
  return p;
}

// Adds to the wireless list straight in the state, without raising presence_wake. The task tests
// rely on that: the heartbeat must notice such a change by comparing snapshots.
void add_wireless(vzl::AppState& s, std::string udid, std::string name) {
  s.wireless_list.with([&](vzl::Wireless& w) {
    vzl::WirelessDevice d;
    d.udid = std::move(udid);
    d.name = std::move(name);
    d.wifiEnabledAt = vz::utc_now();
    w.devices.push_back(std::move(d));
  });
}

// The map is keyed by udid, so a second call with the same udid replaces the entry. The start time
// comes from phone_clock, the clock whose scale the closing test changes.
void add_restarting(vzl::AppState& s, std::string udid, std::string name) {
  s.restarting_phones.with([&](auto& m) { m[udid] = vzl::RestartingPhone{vzl::phone_clock::now(), name}; });
}

// OrderedJson keeps keys in the order they were written, so comparing the dump checks the key
// order of each device as well as its values.
std::string devices_typed(const vzl::Heartbeat& b) {
  return vz::OrderedJson::parse(vzl::heartbeat_typed(b)).at("devices").dump();
}

}  // namespace

// Fills nearly every field so that one comparison per form pins names, order and number formats.
// iosVersion, lastCrashAt and the job's code stay unset on purpose of the comparison: they must
// appear as null, not vanish.
TEST(PresenceBody, WireFormsOfAFullRecord) {
  vzl::Heartbeat b;
  b.version = "0.1.11";
  b.appleSignedIn = true;
  vzl::HeartbeatDevice d;
  d.udid = "U1";
  d.name = "Mia";
  d.wifi = d.wifiUpdates = d.nearby = true;
  d.productType = "iPhone15,2";
  d.connection = "wifi";
  d.trust = "yes";
  d.developerMode = "on";
  d.freeStorageMb = 2048;
  d.freeApps = vzl::FreeApps{1, 3};
  vzl::AppEntry app;
  app.bundleId = "one.velto.notes";
  app.build = "7";
  app.installed = true;
  app.expiresAt = vz::parse_rfc3339("2026-12-20T10:00:00Z");
  app.profile = true;
  d.apps = std::vector<vzl::AppEntry>{app};
  d.veltoApp = true;
  b.devices.push_back(d);
  b.problem = vzl::Problem{"Unlock the iPhone.", "phoneLocked", "iphone"};
  b.wifiName = "Home";
  b.computer = kFacts;
  // The input keys are in byte order, yet the typed text expects state first and certificateOk
  // last, so the writer has to impose its own order instead of copying the object through.
  b.apple = vz::Json::parse(
      R"({"appIdsLeft":0,"appIdsMax":10,"certificateOk":true,"nextAppIdAt":"2026-12-21T00:00:00Z",)"
      R"("reason":null,"state":"signedIn","team":"free"})");
  b.job = vz::Json::parse(R"({"appId":"app-1","code":null,"id":"j1","progress":42.5,"state":"installing"})");

  const std::string device =
      R"({"udid":"U1","name":"Mia","wifi":true,"nearby":true,"productType":"iPhone15,2","iosVersion":null,)"
      R"("connection":"wifi","wifiUpdates":true,"trust":"yes","developerMode":"on","restarting":false,)"
      R"("freeStorageMb":2048,"freeApps":{"used":1,"max":3},"apps":[{"bundleId":"one.velto.notes","build":"7",)"
      R"("installed":true,"expiresAt":"2026-12-20T10:00:00Z","profile":true,"lastCrashAt":null,"removed":false}],)"
      R"("veltoApp":true})";
  // closing is still false here, and the typed form then has no such key at all, unlike the unset
  // members that are written as null.
  EXPECT_EQ(vzl::heartbeat_typed(b),
            R"({"version":"0.1.11","os":"mac","appleSignedIn":true,"devices":[)" + device +
                R"(],"problem":{"code":"phoneLocked","sentence":"Unlock the iPhone.","device":"iphone"},)"
                R"("wifiName":"Home","computer":)" + kFactsTyped +
                R"(,"apple":{"state":"signedIn","reason":null,"team":"free","appIdsLeft":0,"appIdsMax":10,)"
                R"("nextAppIdAt":"2026-12-21T00:00:00Z","certificateOk":true},)"
                R"("job":{"id":"j1","appId":"app-1","state":"installing","progress":42.5,"code":null}})");

  // The older form: every object's keys in byte order, the problem as its sentence.
  b.closing = true;
  // Byte order reaches into nested objects too: "build" comes before "bundleId" because i sorts
  // before n, and "max" before "used". The problem loses its code and device, and closing appears
  // now that it is true.
  EXPECT_EQ(vzl::heartbeat_older(b),
            R"({"apple":{"appIdsLeft":0,"appIdsMax":10,"certificateOk":true,"nextAppIdAt":"2026-12-21T00:00:00Z",)"
            R"("reason":null,"state":"signedIn","team":"free"},"appleSignedIn":true,"closing":true,)"
            R"("computer":{"apple":true,"internet":true,"localNetwork":"granted","subnets":["ab12"],)"
            R"("usb":{"appleDevice":true,"appleDriver":true,"muxInterface":false},"velto":null,"vpn":false},)"
            R"("devices":[{"apps":[{"build":"7","bundleId":"one.velto.notes","expiresAt":"2026-12-20T10:00:00Z",)"
            R"("installed":true,"lastCrashAt":null,"profile":true,"removed":false}],"connection":"wifi",)"
            R"("developerMode":"on","freeApps":{"max":3,"used":1},"freeStorageMb":2048,"iosVersion":null,)"
            R"("name":"Mia","nearby":true,"productType":"iPhone15,2","restarting":false,"trust":"yes","udid":"U1",)"
            R"("veltoApp":true,"wifi":true,"wifiUpdates":true}],)"
            R"("job":{"appId":"app-1","code":null,"id":"j1","progress":42.5,"state":"installing"},)"
            R"("os":"mac","problem":"Unlock the iPhone.","version":"0.1.11","wifiName":"Home"})");
}

TEST(PresenceBody, NoProblemNoClosingNoDevice) {
  vzl::Heartbeat b;
  b.version = "0.1.11";
  b.computer = kFacts;
  b.apple = vz::Json::parse(R"({"state":"signedOut"})");
  std::string typed = vzl::heartbeat_typed(b);
  EXPECT_EQ(typed, R"({"version":"0.1.11","os":"mac","appleSignedIn":false,"devices":[],"problem":null,)"
                   R"("wifiName":null,"computer":)" + kFactsTyped + R"(,"apple":)" + kSignedOutApple +
                       R"(,"job":null})");
  // at() throws on a missing key, so this also proves that the older form keeps "problem" with a
  // null value when there is none.
  EXPECT_EQ(vz::Json::parse(vzl::heartbeat_older(b)).at("problem"), nullptr);

  // Without a device the typed problem leaves the "device" key out instead of writing null; the
  // older form is the bare sentence either way.
  b.problem = vzl::Problem{"No cable.", "noPhone", std::nullopt};
  EXPECT_EQ(vz::Json::parse(vzl::heartbeat_typed(b)).at("problem").dump(), R"({"code":"noPhone","sentence":"No cable."})");
  EXPECT_EQ(vz::Json::parse(vzl::heartbeat_older(b)).at("problem"), "No cable.");
}

// phones is what the caller read: nullopt means no list could be given, which differs from an
// empty list. devices is the exact JSON array expected, and what labels a failure.
struct SnapshotCase {
  const char* what;
  std::function<void(vzl::AppState&)> setup;
  std::optional<std::vector<vzl::Phone>> phones;
  std::string devices;
};

TEST(PresenceBody, DevicesForATableOfStates) {
  // Ends in "false}", which is six characters. The second case cuts those off and appends "true}]"
  // to get the same device with veltoApp true, so veltoApp must stay the last key.
  const std::string listed_a =
      R"({"udid":"00008030-001A","name":"Mia","wifi":false,"nearby":true,"productType":"iPhone15,2",)"
      R"("iosVersion":"17.4","connection":"usb","wifiUpdates":false,"trust":"yes","developerMode":"on",)"
      R"("restarting":false,"freeStorageMb":null,"freeApps":null,"apps":null,"veltoApp":false})";
  std::vector<vzl::Phone> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(cable_phone("P" + std::to_string(i), "n"));
  // The same phone seen over the network: kNetwork must come out as "wifi", and the empty
  // productType as null rather than an empty string.
  auto wifi_listed = cable_phone("00008030-001A", "Mia");
  wifi_listed.connection = vzl::kNetwork;
  wifi_listed.wifiUpdates = true;
  wifi_listed.productType = "";
  std::vector<SnapshotCase> cases{
      {"no phones at all", [](vzl::AppState&) {}, std::nullopt, "[]"},
      {"one phone on the cable, its Velto app seen",
       [](vzl::AppState& s) { vzl::note_velto_app(s, "00008030-001A", 1); },
       std::vector{cable_phone("00008030-001A", "Mia")},
       R"([)" + listed_a.substr(0, listed_a.size() - 6) + "true}]"},
      {"no list: restarting and wireless phones only, none nearby",
       [](vzl::AppState& s) {
         // Restarting phones are written before wireless ones. With no list to draw on, their
         // model, version and connection are null, and developerMode reads "off" for the
         // restarting phone but "unknown" for the wireless one.
         add_restarting(s, "R1", "Rae");
         add_wireless(s, "W1", "Wes");
       },
       std::nullopt,
       R"([{"udid":"R1","name":"Rae","wifi":false,"nearby":false,"productType":null,"iosVersion":null,)"
       R"("connection":null,"wifiUpdates":false,"trust":"yes","developerMode":"off","restarting":true,)"
       R"("freeStorageMb":null,"freeApps":null,"apps":null,"veltoApp":false},)"
       R"({"udid":"W1","name":"Wes","wifi":true,"nearby":false,"productType":null,"iosVersion":null,)"
       R"("connection":null,"wifiUpdates":true,"trust":"yes","developerMode":"unknown","restarting":false,)"
       R"("freeStorageMb":null,"freeApps":null,"apps":null,"veltoApp":false}])"},
      {"a listed network phone that is also wireless (other case, no dashes) is written once, listed",
       [](vzl::AppState& s) { add_wireless(s, "00008030001a", "Mia"); },
       std::vector{wifi_listed},
       R"([{"udid":"00008030-001A","name":"Mia","wifi":true,"nearby":true,"productType":null,)"
       R"("iosVersion":"17.4","connection":"wifi","wifiUpdates":true,"trust":"yes","developerMode":"on",)"
       R"("restarting":false,"freeStorageMb":null,"freeApps":null,"apps":null,"veltoApp":false}])"},
      {"a restarting phone that is also wireless is written once, restarting, with Wi-Fi",
       [](vzl::AppState& s) {
         // "R1" and "r1" count as one phone, so the udid comparison ignores case. The merged entry
         // keeps the restarting phone's udid and developerMode and takes wifi and wifiUpdates from
         // the wireless one.
         add_restarting(s, "R1", "Rae");
         add_wireless(s, "r1", "Rae");
       },
       std::nullopt,
       R"([{"udid":"R1","name":"Rae","wifi":true,"nearby":false,"productType":null,"iosVersion":null,)"
       R"("connection":null,"wifiUpdates":true,"trust":"yes","developerMode":"off","restarting":true,)"
       R"("freeStorageMb":null,"freeApps":null,"apps":null,"veltoApp":false}])"},
  };
  for (const auto& c : cases) {
    // A new world for each case keeps phones added by one setup out of the next case's list.
    VeltoWorld w;
    c.setup(*w.state);
    auto b = vzl::presence_snapshot(*w.state, c.phones);
    EXPECT_EQ(devices_typed(b), c.devices) << c.what;
    EXPECT_FALSE(b.closing) << c.what;
  }

  // Twelve candidates: the first ten in pass order.
  VeltoWorld w;
  // W1 comes on top of the twelve listed phones and ranks behind them, so the cut at ten drops
  // P10, P11 and W1.
  add_wireless(*w.state, "W1", "Wes");
  auto b = vzl::presence_snapshot(*w.state, twelve);
  ASSERT_EQ(b.devices.size(), 10u);
  EXPECT_EQ(b.devices.front().udid, "P0");
  EXPECT_EQ(b.devices.back().udid, "P9");

  // Long texts are cut by characters, never inside one.
  std::string long_name;
  // Two bytes per character, so the name is 200 bytes long. The cut leaves 160 bytes, which is 80
  // whole characters; the 70 one-byte letters of the udid are cut to 64.
  for (int i = 0; i < 100; ++i) long_name += "\xc3\xa9";  // é
  auto p = cable_phone(std::string(70, 'u'), long_name);
  auto cut = vzl::presence_snapshot(*w.state, std::vector{p});
  EXPECT_EQ(cut.devices[0].name.size(), 160u);
  EXPECT_EQ(cut.devices[0].udid.size(), 64u);
}

// Two jobs are in the table, and the body must carry the running j2, not the one that finished 15
// minutes ago.
TEST(PresenceBody, WholeBodyOfASignedInStateWithAJob) {
  VeltoWorld w;
  vzl::SignInStatus signed_in;
  signed_in.state = "signedIn";
  signed_in.email = "mia@example.com";
  vzl::set_sign_in_status(*w.state, signed_in);
  w.state->job_table.with([](vzl::JobTable& t) {
    vzl::InstallJob old;
    old.id = "old";
    old.state = vzl::JobState::Done;
    old.startedAt = vz::utc_now() - 20min;
    old.finishedAt = vz::utc_now() - 15min;
    t["old"] = old;
    vzl::InstallJob running;
    running.id = "j2";
    running.state = vzl::JobState::Signing;
    // Sent as 0.5: the typed form rounds progress to one decimal, which also hides the inexact
    // float value of 0.46.
    running.progress = 0.46f;
    running.startedAt = vz::utc_now();
    t["j2"] = running;
  });
  auto b = vzl::presence_snapshot(*w.state, std::vector<vzl::Phone>{});
  b.computer = kFacts;  // this machine's own facts vary
  // The network name depends on where the test runs, so it is cleared like the facts above.
  b.wifiName.reset();
  EXPECT_EQ(vzl::heartbeat_typed(b),
            R"({"version":"0.1.11","os":"mac","appleSignedIn":true,"devices":[],"problem":null,"wifiName":null,)"
            R"("computer":)" + kFactsTyped +
                R"(,"apple":{"state":"signedIn","reason":null,"team":null,"appIdsLeft":null,"appIdsMax":null,)"
                R"("nextAppIdAt":null,"certificateOk":null},)"
                R"("job":{"id":"j2","appId":null,"state":"signing","progress":0.5,"code":null}})");
}

TEST(PresenceBody, EqualityNoticesAnyChange) {
  VeltoWorld w;
  auto a = vzl::presence_snapshot(*w.state, std::nullopt);
  auto b = vzl::presence_snapshot(*w.state, std::nullopt);
  // Facts about the machine are read anew for each snapshot and may differ between two calls.
  // Copying them leaves the state as the thing compared.
  b.computer = a.computer;
  EXPECT_EQ(a, b);
  add_wireless(*w.state, "W1", "Wes");
  auto c = vzl::presence_snapshot(*w.state, std::nullopt);
  c.computer = a.computer;
  EXPECT_NE(a, c);
}

// An answer is held between 15 s and 600 s: 5000 ms is raised to 15 s, 3600000 ms lowered to 600
// s, and 15500 ms kept to the millisecond. Zero is a value and becomes 15 s; a missing value gives
// 60 s.
TEST(PresenceBody, IntervalFromTheAnswer) {
  struct Case {
    std::optional<uint64_t> every;
    std::chrono::milliseconds want;
  } cases[] = {{std::nullopt, 60s}, {5000, 15s}, {15000, 15s}, {15500, 15500ms}, {3600000, 600s}, {0, 15s}};
  for (const auto& c : cases) EXPECT_EQ(vzl::presence_interval(c.every), c.want) << c.every.value_or(999);
  // Unknown keys are ignored. Text that is not an object, or an everyMs that is negative,
  // fractional or a string, counts as no value and does not throw.
  EXPECT_EQ(vzl::parse_heartbeat_answer(R"({"everyMs":20000,"x":1})").everyMs, 20000u);
  for (const char* bad : {"", "[]", "nope", R"({"everyMs":-5})", R"({"everyMs":"9"})", R"({"everyMs":1.5})"})
    EXPECT_FALSE(vzl::parse_heartbeat_answer(bad).everyMs) << bad;
}

// ---- the task on a fake clock -------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
// Thrown by fake_sleep to get out of a task that has no end of its own. It does not derive from
// std::exception, so a handler for that type lets it through to run_task.
struct Stop {};

// Time moves only when the task waits; each wait first yields a few times so
// that a pending wake-up ends it before the time moves.
struct FakeTime {
  // The tests speak in seconds since base: seen, at and end are all relative to it, so the first
  // tick is second 0.
  Clock::time_point base = Clock::time_point{} + 100000s;
  Clock::time_point t = base;
  // The run stops at the first move that goes beyond this, so a tick at exactly end still takes
  // place.
  Clock::duration end = 100s;
  std::function<void(Clock::duration)> at;  // after every move, with the time since start
  std::function<size_t()> count;
  std::vector<std::pair<long, size_t>> seen;  // (seconds, beats so far) at every wait
  int fresh_reads = 0;
};

// The count is noted before yielding, so each entry shows the beats sent up to the tick that has
// just ended. If a wake-up cancels the wait during the three yields, t stays where it was and
// neither at nor the end check runs. A hook called from at changes the state before the task
// resumes, so the task sees it in the tick of that same second.
vz::Task<void> fake_sleep(FakeTime* ft, Clock::duration d) {
  ft->seen.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(ft->t - ft->base).count(), ft->count());
  for (int i = 0; i < 3; ++i) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  ft->t += d;
  if (ft->at) ft->at(ft->t - ft->base);
  if (ft->t - ft->base > ft->end) throw Stop{};
}

// now and sleep share ft.t, so the task's time advances by exactly what it slept. The lambdas hold
// ft by reference, so it must outlive the task.
vzl::PresenceDeps fake_deps(FakeTime& ft) {
  vzl::PresenceDeps deps;
  deps.clock.now = [&ft] { return ft.t; };
  deps.clock.sleep = [&ft](Clock::duration d) { return fake_sleep(&ft, d); };
  // This lambda is itself a coroutine and reaches ft through its closure, so the deps object has
  // to stay alive until the awaited call is done.
  deps.fresh_phones = [&ft](vzl::AppState&) -> vz::Task<std::optional<std::vector<vzl::Phone>>> {
    ++ft.fresh_reads;
    co_return std::vector<vzl::Phone>{};
  };
  return deps;
}

// The seconds of the ticks that sent a beat (or several, after a 400).
std::vector<long> beat_times(const FakeTime& ft) {
  std::vector<long> out;
  size_t before = 0;
  // A tick counts when the total grew since the entry before it. With entries (0,2), (2,2), (20,3)
  // the result is 0 and 20: two beats in one tick give one time.
  for (const auto& [s, n] : ft.seen) {
    if (n > before) out.push_back(s);
    before = n;
  }
  return out;
}

struct TaskWorld : VeltoWorld {
  FakeTime ft;
  vz::log::ScopedCapture log;
  TaskWorld() {
    // Captures this, so a TaskWorld must stay where it was built and not be copied or moved.
    ft.count = [this] { return beats().size(); };
  }
  std::vector<fakes::velto::FakeRequest> beats() const { return velto.requests("POST", "/api/zozevadir/heartbeat"); }
  void run_task() {
    // Stop is the expected way out. A normal return means the task gave up its loop and fails the
    // test; other exceptions pass through to gtest.
    try {
      run_void(vzl::presence_task(state, fake_deps(ft)));
      FAIL() << "the task ended by itself";
    } catch (const Stop&) {
    }
  }
  bool logged(vz::log::Level level, std::string_view line) const {
    return log.contains(level, "velto_zozevadir_lib::presence", line);
  }
};

}  // namespace

TEST(PresenceTask, FirstBeatAtOnceThenEveryIntervalWithTheToken) {
  TaskWorld w;
  w.link(w.velto.token);
  w.ft.end = 130s;
  w.run_task();
  EXPECT_EQ(beat_times(w.ft), (std::vector<long>{0, 60, 120}));
  auto beats = w.beats();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0].header("authorization"), "Zozevadir " + w.velto.token);
  EXPECT_EQ(beats[0].header("content-type"), "application/json");
  EXPECT_TRUE(beats[0].body.starts_with(R"({"version":"0.1.11","os":"mac",)")) << beats[0].body;
  // The typed form leaves closing out while it is false, so its absence marks an ordinary beat.
  EXPECT_FALSE(vz::Json::parse(beats[0].body).contains("closing"));
  // Interval beats of an unchanged state read a fresh phone list.
  EXPECT_EQ(w.ft.fresh_reads, 2);
}

TEST(PresenceTask, EveryMsOfTheAnswerSetsTheInterval) {
  TaskWorld w;
  w.link(w.velto.token);
  for (int i = 0; i < 3; ++i)
    w.velto.queue("POST", "/api/zozevadir/heartbeat", fakes::velto::json_answer(200, R"({"everyMs":20000})"));
  // Long enough to tell the two intervals apart: at 20 s there would be further beats at 80 and
  // 100, while at 60 s the next one is due at 120, after the end.
  w.ft.end = 110s;
  w.run_task();
  // Three answers of 20 s, then one without everyMs: back to 60 s.
  EXPECT_EQ(beat_times(w.ft), (std::vector<long>{0, 20, 40, 60}));
}

TEST(PresenceTask, NothingWithoutALinkThenAtOnceAfterTheWake) {
  TaskWorld w;
  w.ft.end = 30s;
  w.ft.at = [&](Clock::duration t) {
    // Compares for equality, so the task's waits must add up to exactly 16 s. A tick length that
    // steps over it would leave the hook unused; the other hooks below depend on this too.
    if (t == 16s) {
      w.link(w.velto.token);
      w.state->presence_wake.wake();
    }
  };
  w.run_task();
  EXPECT_EQ(beat_times(w.ft), (std::vector<long>{16}));
}

TEST(PresenceTask, AChangeWaitsTenSecondsAfterTheLastBeat) {
  TaskWorld w;
  w.link(w.velto.token);
  w.ft.end = 50s;
  w.ft.at = [&](Clock::duration t) {
    // The last beat was at 0, so this change is held until 10. The one at 40 comes 30 s after the
    // beat at 10 and goes out at once.
    if (t == 4s) add_wireless(*w.state, "W1", "Wes");
    if (t == 40s) add_wireless(*w.state, "W2", "Ann");
  };
  w.run_task();
  EXPECT_EQ(beat_times(w.ft), (std::vector<long>{0, 10, 40}));
}

TEST(PresenceTask, A404KeepsItQuietFor15Minutes) {
  TaskWorld w;
  w.link(w.velto.token);
  w.velto.queue("POST", "/api/zozevadir/heartbeat", fakes::velto::json_answer(404, "{}"));
  w.ft.end = 910s;
  w.ft.at = [&](Clock::duration t) {
    // Neither a changed state nor an explicit wake may break the silence; the next beat is due 900
    // s after the 404.
    if (t == 20s) add_wireless(*w.state, "W1", "Wes");
    if (t == 30s) w.state->presence_wake.wake();
  };
  w.run_task();
  EXPECT_EQ(beat_times(w.ft), (std::vector<long>{0, 900}));
  EXPECT_TRUE(w.logged(vz::log::Level::Info, "Velto does not take presence yet; asking again in 15 minutes"));
}

TEST(PresenceTask, A400SwitchesToTheOlderFormForAnHour) {
  TaskWorld w;
  w.link(w.velto.token);
  w.velto.queue("POST", "/api/zozevadir/heartbeat", fakes::velto::json_answer(400, "{}"));
  w.ft.end = 30s;
  // This change causes the third beat, which shows that the older form is remembered and not just
  // used for the immediate repeat.
  w.ft.at = [&](Clock::duration t) {
    if (t == 20s) add_wireless(*w.state, "W1", "Wes");
  };
  w.run_task();
  auto beats = w.beats();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_TRUE(beats[0].body.starts_with(R"({"version")"));
  // The same body again at once, keys in byte order.
  EXPECT_TRUE(beats[1].body.starts_with(R"({"apple")"));
  // Parsed objects compare without regard to key order. The two forms agree here because there is
  // no problem to report; otherwise one would hold an object and the other a sentence.
  EXPECT_EQ(vz::Json::parse(beats[0].body), vz::Json::parse(beats[1].body));
  EXPECT_TRUE(beats[2].body.starts_with(R"({"apple")"));
  EXPECT_EQ(beat_times(w.ft), (std::vector<long>{0, 20}));
  EXPECT_TRUE(w.logged(vz::log::Level::Info,
                       "Velto reads only the first heartbeat; sending the problem line as before for an hour"));
}

TEST(PresenceTask, FailedBeatsCountAsSentAndKeepTheLink) {
  // Neither a refused token nor an unavailable service leads to an early retry: the next beat
  // waits the usual 60 s.
  for (int status : {401, 503}) {
    TaskWorld w;
    w.link(w.velto.token);
    w.velto.queue("POST", "/api/zozevadir/heartbeat", fakes::velto::json_answer(status, "{}"));
    w.ft.end = 70s;
    w.run_task();
    EXPECT_EQ(beat_times(w.ft), (std::vector<long>{0, 60})) << status;
    EXPECT_TRUE(w.logged(vz::log::Level::Info, status == 401 ? "presence did not reach Velto: Unlinked"
                                                             : "presence did not reach Velto: Unavailable"));
    // Even after a 401 the task leaves the stored token alone.
    EXPECT_EQ(w.tokens.get(), w.velto.token);
  }
}

namespace {
// Finishes after one pass through the executor, so wait_or has something to end on when no wake is
// pending.
vz::Task<void> one_turn() { co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable); }
}  // namespace

TEST(PresenceTask, SignInChangesAndFinishedJobsRaiseTheWake) {
  VeltoWorld w;
  // True if a wake ended the wait, false if one_turn finished first. A wake raised before the call
  // still counts, and one wait uses it up, hence the false on the second call below.
  auto woke = [&] { return w.run(w.state->presence_wake.wait_or(one_turn())); };
  EXPECT_FALSE(woke());
  vzl::SignInStatus signed_in;
  signed_in.state = "signedIn";
  vzl::set_sign_in_status(*w.state, signed_in);
  EXPECT_TRUE(woke());
  EXPECT_FALSE(woke());
  // The job goes into the table directly, so the wake seen afterwards comes from finish_job.
  w.state->job_table.with([](auto& t) {
    vzl::InstallJob job;
    job.id = "j1";
    job.startedAt = vz::utc_now();
    t["j1"] = job;
  });
  vzl::finish_job(*w.state, "j1", vzl::JobState::Failed, "No");
  EXPECT_TRUE(woke());
}

// ---- the closing notice ----------------------------------------------------------

TEST(PresenceClosing, OneClosingBeatAtExit) {
  VeltoWorld w;
  vz::log::ScopedCapture log;
  // The calls below block this thread until the notice is answered or given up, so the state needs
  // an executor with a thread of its own to do the sending.
  boost::asio::thread_pool pool(1);
  auto state = std::make_shared<vzl::AppState>(w.dir.path, pool.get_executor());

  vzl::tell_closing_blocking(state);  // no link: nothing sent, nothing logged
  EXPECT_TRUE(w.velto.requests().empty());
  for (const auto& e : log.events()) EXPECT_NE(e.target, "velto_zozevadir_lib::presence") << e.message;

  w.link(w.velto.token);
  vzl::tell_closing_blocking(state);
  auto beats = w.velto.requests("POST", "/api/zozevadir/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(vz::Json::parse(beats[0].body).at("closing"), true);
  EXPECT_TRUE(beats[0].body.starts_with(R"({"version")"));
  EXPECT_TRUE(log.contains(vz::log::Level::Info, "velto_zozevadir_lib::presence", "told Velto Zozevadir is closing"));

  // A service that does not answer within the limit (shrunk for the test).
  vzl::phone_clock::set_scale(0.01);
  auto slow = fakes::velto::json_answer(200, "{}");
  slow.delay = 1000ms;
  w.velto.queue("POST", "/api/zozevadir/heartbeat", slow);
  vzl::tell_closing_blocking(state);
  // The scale is shared by the whole process and must go back to 1.0, or later tests would run on
  // shortened times.
  vzl::phone_clock::set_scale(1.0);
  EXPECT_TRUE(
      log.contains(vz::log::Level::Warn, "velto_zozevadir_lib::presence", "could not tell Velto Zozevadir is closing"));
  // Waits for work still on the pool while the state, the log capture and the fake service exist.
  pool.join();
}
