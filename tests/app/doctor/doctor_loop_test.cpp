// The doctor's rounds on a moved clock: the unwatched and watched schedules
// of the phone checks, the recent-install marks, the full-check request, the
// install lock, the 45 s limit, and the computer checks against probes on
// loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/doctor/doctor.hpp"
#include "app/phones/phone_cache.hpp"
#include "doctor_world.hpp"
#include "https_server.hpp"
#include "vz/log.hpp"

namespace doctor_test {
namespace {

using std::chrono::seconds;

class DoctorLoop : public DoctorWorld {
 protected:
  void SetUp() override {
    DoctorWorld::SetUp();
    vzl::forget_connectivity_for_tests();
    // Nothing listens on port 1: the probes fail at once, and no test asks
    // the real hosts.
    state_->apple.developer_services_base = "http://127.0.0.1:1";
    state_->doctor.config.service_base = "http://127.0.0.1:1";
    state_->doctor.config.tcp_probes = {};
  }
  void TearDown() override {
    vzl::forget_connectivity_for_tests();
    DoctorWorld::TearDown();
  }
  // The phone list as the window's last read left it, fresh.
  void list(std::vector<const SimPhone*> sims) {
    std::vector<vzl::Phone> phones;
    for (const auto* s : sims) phones.push_back(listed(*s));
    state_->phone_cache.set(vzl::PhoneCacheEntry{phones, true, vzl::phone_clock::now()});
  }
  void round() { run_void(vzl::doctor_round(*state_)); }
  void later(seconds s) { vzl::phone_clock::advance(s); }
  static int lookups(const SimPhone& sim) { return service_starts(sim, "com.apple.mobile.installation_proxy"); }
  static int full_checks(const SimPhone& sim) { return service_starts(sim, "com.apple.misagent"); }
  static int crash_reads(const SimPhone& sim) { return service_starts(sim, "com.apple.crashreportcopymobile"); }
  SimPhone& phone_with_app(const std::string& udid) {
    auto& sim = add_phone({udid});
    install_app(sim, "one.velto.garden", "Garden", "3");
    add_record(sim, "one.velto.garden", "Garden");
    return sim;
  }
};

TEST_F(DoctorLoop, UnwatchedLooksUpAppsSlowlyAndLeavesOtherPhonesAlone) {
  auto& a = phone_with_app("phone-a");
  auto& b = add_phone({"phone-b"});
  size_t b_before = b.phone->requests().size();

  list({&a, &b});
  round();  // every phone is new to the first round
  EXPECT_EQ(lookups(a), 1);
  EXPECT_EQ(full_checks(a), 0);
  for (int s : {3, 296}) {
    later(seconds(s));
    list({&a, &b});
    round();
  }
  EXPECT_EQ(lookups(a), 1) << "299 s after the last lookup";
  later(seconds(1));
  list({&a, &b});
  round();
  EXPECT_EQ(lookups(a), 2) << "300 s after the last lookup";
  EXPECT_EQ(full_checks(a), 0);
  EXPECT_EQ(b.phone->requests().size(), b_before) << "a phone without the service's apps is not contacted";

  // Right after an install: every 60 s until the mark's 600 s have passed.
  vzl::doctor_mark_recent(*state_, a.udid());
  for (int i = 0; i < 10; ++i) {
    later(seconds(60));
    list({&a, &b});
    round();
  }
  EXPECT_EQ(lookups(a), 11);
  later(seconds(60));
  list({&a, &b});
  round();
  EXPECT_EQ(lookups(a), 11) << "the mark lapsed: back to 300 s";

  // A full check when asked for, of every trusted phone, crash reports included.
  vzl::doctor_request_full_check(*state_);
  list({&a, &b});
  round();
  EXPECT_EQ(full_checks(a), 1);
  EXPECT_EQ(full_checks(b), 1);
  EXPECT_EQ(crash_reads(a), 1);
  EXPECT_FALSE(state_->doctor.full_check_requested.load());
}

TEST_F(DoctorLoop, UnwatchedReadsThePhoneListOncePerPeriod) {
  auto& a = phone_with_app("phone-a");
  auto looked_up_at = [&] { return vzl::doctor_find(*state_, a.udid()).value_or(vzl::PhoneReading{}).apps_checked_at; };
  round();  // no cached list: read once
  auto first = looked_up_at();
  ASSERT_TRUE(first);
  int reads = name_reads(a);
  later(seconds(11));  // the list is too old to reuse, and the period not over
  round();
  EXPECT_EQ(name_reads(a), reads);
  later(seconds(289));
  round();
  EXPECT_GT(name_reads(a), reads);
  EXPECT_GT(looked_up_at(), first);
}

TEST_F(DoctorLoop, WatchedChecksFullyEveryMinuteAndTheComputer) {
  // The TCP fallback answers while both HEAD probes fail.
  boost::asio::ip::tcp::acceptor open(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  open.listen();
  state_->doctor.config.tcp_probes = {{"127.0.0.1", 1}, {"127.0.0.1", open.local_endpoint().port()}};
  auto& a = phone_with_app("phone-a");
  auto& b = add_phone({"phone-b"});

  vzl::doctor_watch(*state_);
  list({&a, &b});
  round();
  EXPECT_EQ(full_checks(a), 1);
  EXPECT_EQ(full_checks(b), 1);
  EXPECT_EQ(crash_reads(a), 0) << "crash reports only when asked for";
  auto facts = vzl::computer_facts();
  EXPECT_EQ(facts.internet, true);
  EXPECT_EQ(facts.apple, false);
  EXPECT_EQ(facts.velto, false);
  EXPECT_TRUE(take_pending(io_, state_->presence_wake));

  later(seconds(30));
  vzl::doctor_watch(*state_);
  list({&a, &b});
  round();
  EXPECT_EQ(full_checks(a), 1);
  EXPECT_EQ(lookups(a), 1);
  later(seconds(30));
  vzl::doctor_watch(*state_);
  list({&a, &b});
  round();
  EXPECT_EQ(full_checks(a), 2) << "60 s after the last full check";

  // While watched the doctor never reads the phone list itself.
  state_->phone_cache.set(std::nullopt);
  later(seconds(60));
  vzl::doctor_watch(*state_);
  round();
  EXPECT_EQ(full_checks(a), 2);
  EXPECT_FALSE(state_->doctor.last_phone_read.copy());
}

TEST_F(DoctorLoop, ConnectivityAnswersAndItsCache) {
  fakes::apple::HttpsServer answering(
      [](const fakes::apple::FakeRequest&) {
        fakes::apple::FakeResponse busy;
        busy.status = 503;
        return busy;
      },
      false);
  std::string base = "http://127.0.0.1:" + std::to_string(answering.port());
  vzl::ProbeTargets targets{base + "/", "http://127.0.0.1:1/api/health", {}};
  auto first = run(vzl::check_connectivity(targets));
  EXPECT_TRUE(first.apple) << "any answer counts, whatever its status";
  EXPECT_FALSE(first.velto);
  EXPECT_TRUE(first.internet);
  auto requests = answering.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/");

  // Reused for 30 s.
  later(seconds(29));
  targets.apple_url = "http://127.0.0.1:1/";
  EXPECT_TRUE(run(vzl::check_connectivity(targets)).apple);
  later(seconds(1));
  auto none = run(vzl::check_connectivity(targets));
  EXPECT_FALSE(none.apple || none.velto || none.internet);
}

TEST_F(DoctorLoop, InstallsComeFirst) {
  auto& a = phone_with_app("phone-a");
  ASSERT_TRUE(state_->install_lock.try_lock());
  vzl::doctor_request_full_check(*state_);
  list({&a});
  round();
  EXPECT_EQ(lookups(a) + full_checks(a), 0);
  state_->install_lock.unlock();
  list({&a});
  round();
  EXPECT_EQ(lookups(a), 1) << "still new to the rounds that checked phones";
}

class DoctorLoopFast : public DoctorLoop {
 protected:
  double scale() const override { return 0.03; }
};

TEST_F(DoctorLoopFast, ACheckEndsAfterFortyFiveSeconds) {
  auto& sim = phone_with_app("wifi-phone");
  auto addr = fakes::phone::listen_on_own_loopback(*sim.phone, io_.get_executor());
  if (!addr) GTEST_SKIP() << "no free loopback address";
  sim.phone->switches().silent = true;  // reached over the Wi-Fi, answers nothing
  vzl::Phone p = listed(sim);
  p.connection = "network";
  p.address = *addr;
  state_->phone_cache.set(vzl::PhoneCacheEntry{{p}, true, vzl::phone_clock::now()});
  vzl::doctor_request_full_check(*state_);
  vz::log::ScopedCapture cap;
  round();
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                           "reading the iPhone's details ran out of time"));
  EXPECT_FALSE(vzl::doctor_find(*state_, sim.udid()));
}

}  // namespace
}  // namespace doctor_test
