/*
 * Checks how get_anisette_data chooses between the cached data, a fresh answer from the provider
 * and a round of provisioning, using a provider that plays back scripted answers. The script sits
 * behind the LockedProvider that the code under test calls, and the test reads the recorded calls
 * afterwards through a raw pointer. Further tests cover the values derived from the data and the
 * coroutine read-write lock. The lock tests depend on the order in which coroutines start and on
 * short sleeps.
 */
#include <gtest/gtest.h>

#include <deque>

#include "tandril/anisette/anisette.hpp"
#include "test_util.hpp"
#include "vz/log.hpp"

using namespace tandril::anisette;
using tandril_test::run;

namespace {

// A provider that answers from a script and counts its calls.
class ScriptedProvider : public AnisetteProvider {
 public:
  // Must hold at least one answer before the first call. Answers are used from the front, and the
  // last one stays and is repeated for later calls.
  std::deque<vz::Result<HeadersOutcome>> answers;
  // Holds the reset flag of each provision call in order, so its size is also the number of calls.
  std::vector<bool> provision_resets;
  // While set, provision calls fail with this error.
  std::optional<vz::Error> provision_failure;
  int header_calls = 0;

  vz::Task<vz::Result<HeadersOutcome>> get_anisette_headers() override {
    ++header_calls;
    // Copied before the pop, which would destroy the element.
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return a;
  }
  // Ignores its argument and goes through the plain call, so it uses up an answer and raises
  // header_calls as well.
  vz::Task<vz::Result<HeadersOutcome>> get_anisette_headers_for(std::string) override {
    auto r = co_await get_anisette_headers();
    co_return r;
  }
  vz::Task<vz::Result<AnisetteClientInfo>> get_client_info() override { co_return AnisetteClientInfo{"ci", "ua"}; }
  vz::Task<vz::Status> provision(GrandSlamPtr, bool reset) override {
    // Recorded before the failure check, so failed attempts are listed too.
    provision_resets.push_back(reset);
    if (provision_failure) co_return *provision_failure;
    co_return vz::ok();
  }
};

// The default time is taken anew at each call. Tests of the cache pass an earlier or later time to
// give the data a chosen age.
AnisetteDataPtr data(std::string otp, vz::UtcTime created = vz::utc_now()) {
  auto d = std::make_shared<AnisetteData>();
  d->machine_id = "mid";
  d->one_time_password = std::move(otp);
  d->routing_info = "17106176";
  d->device_id = "00010203-0405-0607-0809-0a0b0c0d0e0f";
  d->local_user = "lu";
  d->created = created;
  return d;
}

struct Fixture {
  // Not owned: the object belongs to the LockedProvider in `part`, so this pointer is valid while
  // that provider lives. It has to be taken before the unique_ptr is moved away.
  ScriptedProvider* provider;
  AnisettePart part;
  Fixture() {
    auto p = std::make_unique<ScriptedProvider>();
    provider = p.get();
    part.provider = std::make_shared<LockedProvider>(std::move(p));
  }
};

}  // namespace

// Age is counted in whole seconds. Data made 60'000 ms ago is a little older by the time it is
// checked, say 60'002 ms, yet still counts as 60 and is reused; 61'000 ms is too old. A creation
// time five seconds ahead gives no usable age, so the data is fetched again.
TEST(AnisetteCache, ReusedUpToSixtyWholeSeconds) {
  using namespace std::chrono;
  struct Case {
    nanoseconds age;
    bool reused;
  } cases[] = {{milliseconds(60'000), true}, {milliseconds(61'000), false}, {seconds(-5), false}};
  for (const auto& c : cases) {
    Fixture f;
    f.provider->answers.push_back(HeadersOutcome(data("fresh")));
    f.part.cache = data("cached", vz::utc_now() - c.age);
    vz::log::ScopedCapture capture;
    // The null GrandSlam pointer is fine here because ScriptedProvider never uses it.
    auto got = run(get_anisette_data(f.part, nullptr));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->one_time_password, c.reused ? "cached" : "fresh") << c.age.count();
    EXPECT_EQ(f.part.cache->one_time_password, c.reused ? "cached" : "fresh");
    // The two sides must be equal, so the warning is required for the negative age and forbidden
    // for the other two.
    EXPECT_EQ(capture.contains(vz::log::Level::Warn, "tandril::anisette",
                               "Unable to determine anisette data age, treating as expired"),
              c.age.count() < 0);
  }
}

// The single answer repeats, so provisioning never seems to help. The loop must end after three
// header calls, each followed by a provision call that passes on the reset flag from the answer.
TEST(AnisetteCache, ProvisionsUntilTheAttemptLimit) {
  Fixture f;
  f.provider->answers.push_back(HeadersOutcome(NeedsProvisioning{true}));
  auto got = run(get_anisette_data(f.part, nullptr));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Max anisette provisioning attempts reached");
  EXPECT_EQ(f.provider->header_calls, 3);
  EXPECT_EQ(f.provider->provision_resets, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(f.part.cache, nullptr);
}

// The first answer is popped and the second is the data, so one provision call is enough. The
// false flag must reach the provider unchanged.
TEST(AnisetteCache, ProvisionThenReady) {
  Fixture f;
  f.provider->answers.push_back(HeadersOutcome(NeedsProvisioning{false}));
  f.provider->answers.push_back(HeadersOutcome(data("after")));
  auto got = run(get_anisette_data(f.part, nullptr));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->one_time_password, "after");
  EXPECT_EQ(f.provider->provision_resets, (std::vector<bool>{false}));
}

TEST(AnisetteCache, FailuresPassThroughAndKeepTheCache) {
  enum class E { Boom };
  {
    Fixture f;
    f.provider->answers.push_back(HeadersOutcome(NeedsProvisioning{false}));
    f.provider->provision_failure = vz::Error(E::Boom, "websocket closed");
    // Five minutes is past the limit, so the provider is asked rather than the cache used.
    auto old = data("old", vz::utc_now() - std::chrono::minutes(5));
    f.part.cache = old;
    auto got = run(get_anisette_data(f.part, nullptr));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "websocket closed");
    EXPECT_EQ(f.provider->header_calls, 1);
    // Compares pointers: the old entry itself must remain, not a copy or an empty slot, although
    // it is too old to be served.
    EXPECT_EQ(f.part.cache, old);
  }
  {
    Fixture f;
    f.provider->answers.push_back(vz::Error(E::Boom, "anisette down"));
    auto got = run(get_anisette_data(f.part, nullptr));
    ASSERT_FALSE(got);
    // The error value must survive the trip through the cache code, not just its text.
    EXPECT_TRUE(got.error().is(E::Boom));
  }
}

TEST(AnisetteValues, ClientProvidedDataAndHeaderMap) {
  auto d = data("otp");
  vz::PlistDict cpd = client_provided_data(*d);
  ASSERT_EQ(cpd.size(), 9u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cpd) keys.push_back(k);
  // The comparison covers the order of the keys as well as their names, since iteration follows
  // the order in the dictionary.
  EXPECT_EQ(keys, (std::vector<std::string>{"bootstrap", "icscrec", "loc", "pbe", "prkgen", "svct", "X-Mme-Device-Id",
                                            "X-Apple-I-MD", "X-Apple-I-MD-M"}));
  // The value is the string "false", not a plist boolean.
  EXPECT_EQ(*cpd.find("pbe")->as_string(), "false");
  EXPECT_EQ(*cpd.find("X-Apple-I-MD")->as_string(), "otp");

  auto h = anisette_header_map(*d);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 3u);
  // `d` has both a local user and routing info, so their absence shows that this map leaves them
  // out on purpose, not for lack of a value.
  EXPECT_FALSE(h->get("X-Apple-I-MD-LU"));
  EXPECT_FALSE(h->get("X-Apple-I-MD-RINFO"));
  EXPECT_EQ(*h->get("X-Apple-I-MD-M"), "mid");
  auto bad = std::make_shared<AnisetteData>(*d);
  // A line break cannot be part of an HTTP header value, so the whole map is refused. The change
  // is made on a copy, which leaves `d` as it was.
  bad->one_time_password = "line\nbreak";
  EXPECT_FALSE(anisette_header_map(*bad));
}

TEST(AsyncRwLockTest, ReadersShareWritersWait) {
  tandril::util::AsyncRwLock lock;
  std::vector<std::string> order;
  // Lock, list and name are parameters, not captures: a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object.
  auto reader = [](tandril::util::AsyncRwLock* l, std::vector<std::string>* out, std::string name) -> vz::Task<void> {
    auto g = co_await l->lock_shared();
    out->push_back(name + "+");
    co_await vz::sleep_for(std::chrono::milliseconds(20));
    out->push_back(name + "-");
  };
  auto writer = [](tandril::util::AsyncRwLock* l, std::vector<std::string>* out) -> vz::Task<void> {
    auto g = co_await l->lock();
    out->push_back("w+");
    co_await vz::sleep_for(std::chrono::milliseconds(5));
    out->push_back("w-");
  };
  boost::asio::io_context io;
  // The order of these calls is part of the test: the writer has to queue while `a` and `b` hold
  // the lock, and `c` has to arrive after the writer. One thread runs the io_context, so `order`
  // needs no lock of its own.
  boost::asio::co_spawn(io, reader(&lock, &order, "a"), boost::asio::detached);
  boost::asio::co_spawn(io, reader(&lock, &order, "b"), boost::asio::detached);
  boost::asio::co_spawn(io, writer(&lock, &order), boost::asio::detached);
  boost::asio::co_spawn(io, reader(&lock, &order, "c"), boost::asio::detached);
  io.run();
  // Both first readers hold the lock together; the writer waits for them and
  // the late reader waits for the writer.
  ASSERT_EQ(order.size(), 8u);
  // Slots 2 and 3 hold "a-" and "b-". Both readers sleep equally long, so which leaves first is
  // not checked.
  EXPECT_EQ(order[0], "a+");
  EXPECT_EQ(order[1], "b+");
  EXPECT_EQ(order[4], "w+");
  EXPECT_EQ(order[5], "w-");
  EXPECT_EQ(order[6], "c+");
}

TEST(AsyncRwLockTest, AbandonedWaitLeavesNoGhostHolder) {
  tandril::util::AsyncRwLock lock;
  auto body = [](tandril::util::AsyncRwLock* l) -> vz::Task<bool> {
    // Kept in an optional so that the guard can be released halfway through the coroutine.
    std::optional<tandril::util::AsyncRwLock::Guard> reader(co_await l->lock_shared());
    // A writer that gives up waiting must not be handed the lock later.
    auto gave_up = co_await vz::with_timeout(l->lock(), std::chrono::milliseconds(20));
    bool timed_out = !gave_up;
    reader.reset();
    // Sixty seconds is an upper bound, not an expected wait. If the abandoned writer were still
    // queued or had been given the lock, no guard would exist to release it and this wait would
    // time out.
    auto later = co_await vz::with_timeout(l->lock_shared(), std::chrono::seconds(60));
    co_return timed_out && later.has_value();
  };
  EXPECT_TRUE(tandril_test::run(body(&lock)));
}
