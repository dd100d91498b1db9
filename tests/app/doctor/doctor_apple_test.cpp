// The doctor's Apple account reading against the developer-services fake:
// team kind, App ID quota and certificate verdict, the 600 s pace, the
// session it only ever tries, and the 40 s limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/apple/apple.hpp"
#include "app/doctor/doctor.hpp"
#include "app/state.hpp"
#include "dev_world.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "test_dir.hpp"
#include "vz/log.hpp"

namespace vzl = velto_zozevadir_lib;

namespace {

using std::chrono::seconds;

// A missing argument leaves its key out of the dictionary, so a test can imitate a reply that
// lacks the field. The expiry is stored as a plist date, not as text.
vz::PlistDict certificate(std::optional<std::string> machine, std::optional<std::string> status,
                          std::optional<vz::UtcTime> expires) {
  vz::PlistDict c;
  c.set("serialNumber", "0A1B");
  c.set("certificatePlatform", "ios");
  if (machine) c.set("machineName", *machine);
  if (status) c.set("status", *status);
  if (expires) c.set("expirationDate", vz::Plist(vz::PlistDate{*expires}));
  return c;
}

// Tests fill certs_, call sign_in() and then read(), and look at the reading kept in state_.
// Without sign_in() the state has no Apple session.
class AppleReading : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = vzl::AppState::load(dir_ / "data", io_.get_executor());
    // The handler looks at certs_ when the request arrives, so a test can change the list between
    // two readings without registering it again.
    dev().on_action("listAllDevelopmentCerts", [this](const auto&, auto&) {
      vz::PlistArray list;
      for (const auto& c : certs_) list.push_back(vz::Plist(c));
      vz::PlistDict reply;
      reply.set("certificates", vz::Plist(std::move(list)));
      return reply;
    });
  }
  fakes::apple::FakeDeveloperServices& dev() { return world_.dev; }
  // Puts a ready session into the state directly, so the calls that a test counts do not include a
  // sign-in.
  void sign_in() {
    auto session = std::make_shared<vzl::AppleSession>();
    session->sideloader = std::make_shared<tandril::sideload::Sideloader>(
        tandril::sideload::SideloaderBuilder(world_.session(), "someone@example.com").build());
    session->email = "someone@example.com";
    state_->apple_session = session;
  }
  // Returns what the reading reports: whether something changed, not whether Apple was asked. An
  // exception from the coroutine is rethrown in the completion handler and comes out of run_for
  // into the test.
  bool read() {
    std::optional<bool> out;
    boost::asio::co_spawn(io_, vzl::read_apple_account(*state_), [&](std::exception_ptr e, bool changed) {
      if (e) std::rethrow_exception(e);
      out = changed;
    });
    // An earlier read() may have left the context stopped for lack of work. The coroutine queued
    // above would then not run without this.
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (!out && std::chrono::steady_clock::now() < deadline) io_.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(out) << "the reading did not end";
    return out.value_or(false);
  }
  size_t calls() { return dev().calls().size(); }

  boost::asio::io_context io_;
  TestDir dir_;
  tandril_test::DevWorld world_;
  std::shared_ptr<vzl::AppState> state_;
  std::vector<vz::PlistDict> certs_;
};

TEST_F(AppleReading, NotSignedInAsksNothing) {
  EXPECT_FALSE(read());
  EXPECT_EQ(calls(), 0u);
  EXPECT_FALSE(vzl::doctor_apple_reading(*state_).read_at) << "tried again in the next watched round";
}

TEST_F(AppleReading, TeamQuotaAndCertificate) {
  dev().with_state([](auto& st) { st.teams[0].memberships = {"Xcode free provisioning"}; });
  sign_in();
  // The third certificate carries the verdict, with the exact machine name and the status Issued.
  // The first differs in letter case alone, and CertificateVerdict shows that such a name does not
  // count.
  certs_ = {certificate("velto zozevadir", std::nullopt, std::nullopt),
            certificate("Velto Zozevadir", "ReVoKeD", std::nullopt),
            certificate("Velto Zozevadir", "Issued", std::nullopt)};
  EXPECT_TRUE(read());
  auto r = vzl::doctor_apple_reading(*state_);
  EXPECT_EQ(r.team_kind, vzl::TeamKind::Free);
  ASSERT_TRUE(r.quota);
  // No App ID is registered yet, so all 10 are left.
  EXPECT_EQ(r.quota->app_ids_max, 10);
  EXPECT_EQ(r.quota->app_ids_left, 10);
  EXPECT_TRUE(r.quota->app_id_identifiers.empty());
  EXPECT_EQ(r.certificate_ok, true) << "a certificate without an expiry counts";
  EXPECT_TRUE(r.read_at);
  std::vector<std::string> actions;
  for (const auto& c : dev().calls()) actions.push_back(c.action);
  EXPECT_NE(std::find(actions.begin(), actions.end(), "listTeams"), actions.end());

  // At most every 600 s.
  size_t before = calls();
  // The pace runs on phone_clock, so moving it replaces waiting. At 599 s nothing is asked; one
  // second more makes 600 and the calls go out again, so the limit itself is already enough.
  vzl::phone_clock::advance(seconds(599));
  EXPECT_FALSE(read());
  EXPECT_EQ(calls(), before);
  vzl::phone_clock::advance(seconds(1));
  EXPECT_FALSE(read()) << "the same answer is no change";
  EXPECT_GT(calls(), before);
}

TEST_F(AppleReading, TeamKindFromTheQuotaWhenTheListSaysNothing) {
  dev().with_state([](auto& st) {
    // With the memberships gone, the quota has to decide the kind: 100 App IDs mean a paid team.
    st.teams[0].memberships.clear();
    st.max_app_ids = 100;
  });
  sign_in();
  read();
  auto r = vzl::doctor_apple_reading(*state_);
  EXPECT_EQ(r.team_kind, vzl::TeamKind::Paid);
  EXPECT_EQ(r.quota->app_ids_max, 100);
  // This tests that the optional is empty. A stored verdict of false would fail here, since an
  // optional holding false still converts to true.
  EXPECT_FALSE(r.certificate_ok) << "no usable certificate and no records: no verdict";
}

TEST_F(AppleReading, CertificateVerdict) {
  sign_in();
  auto past = vz::utc_now() - std::chrono::hours(1);
  // The verdict has three outcomes: true with a usable certificate, false when none is usable but
  // install records exist, and empty when there are neither. The revoked certificate gives false
  // because its row has a record.
  struct Case {
    const char* name;
    std::vector<vz::PlistDict> certs;
    bool records;
    std::optional<bool> expect;
  } cases[] = {
      {"lower-case name, no records", {certificate("velto zozevadir", std::nullopt, std::nullopt)}, false,
       std::nullopt},
      {"revoked, with records", {certificate("Velto Zozevadir", "Revoked", std::nullopt)}, true, false},
      {"expired, with records", {certificate("Velto Zozevadir", std::nullopt, past)}, true, false},
      {"usable", {certificate("Velto Zozevadir", "Issued", vz::utc_now() + std::chrono::hours(24))}, false, true},
  };
  for (const auto& c : cases) {
    certs_ = c.certs;
    // Cleared on each turn so that a record from the row before cannot turn an empty verdict into
    // false.
    state_->install_records.set({});
    if (c.records) state_->install_records.set({vzl::InstallRecord{}});
    // Without the 600 s step the pace would hold back the request, and the row would be compared
    // with the verdict of the row before.
    vzl::phone_clock::advance(seconds(600));
    read();
    EXPECT_EQ(vzl::doctor_apple_reading(*state_).certificate_ok, c.expect) << c.name;
  }
}

TEST_F(AppleReading, SessionInUseOrSlowKeepsTheOldReading) {
  sign_in();
  // Somebody else holds the session: nothing is asked, nothing stored.
  ASSERT_TRUE(state_->apple_session_lock.try_lock());
  EXPECT_FALSE(read());
  EXPECT_EQ(calls(), 0u);
  state_->apple_session_lock.unlock();

  // read_at is left empty on purpose, so the pace does not stop the next read() and a value found
  // there afterwards must come from that attempt.
  vzl::AppleReading old;
  old.team_kind = vzl::TeamKind::Paid;
  old.certificate_ok = true;
  vzl::doctor_set_apple_reading(*state_, old);
  // The scale belongs to the clock and not to this fixture, so it is set back right after the
  // read. The reply's 1500 ms are well past the shortened limit of 400 ms.
  vzl::phone_clock::set_scale(0.01);  // 40 s become 0.4 s
  fakes::apple::FakeResponse slow = fakes::apple::FakeDeveloperServices::plist_response(vz::PlistDict{});
  slow.delay = std::chrono::milliseconds(1500);
  dev().queue_action("listTeams", slow);
  // Starts before the read so that its log lines are caught, and stays open for the refusal
  // further down.
  vz::log::ScopedCapture cap;
  EXPECT_FALSE(read());
  vzl::phone_clock::set_scale(1.0);
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                           "reading the Apple ID's details ran out of time"));
  auto kept = vzl::doctor_apple_reading(*state_);
  EXPECT_EQ(kept.team_kind, vzl::TeamKind::Paid);
  EXPECT_EQ(kept.certificate_ok, true);
  EXPECT_TRUE(kept.read_at) << "the next attempt waits 600 s";
  // The session was given back.
  EXPECT_TRUE(state_->apple_session_lock.try_lock());
  // Given back at once, or the next read() would find the session in use and never reach the
  // refusal.
  state_->apple_session_lock.unlock();

  // A refusal is logged as a failed operation and keeps the old values too.
  vzl::phone_clock::advance(seconds(600));
  // The clock had to move first, because the attempt that timed out also set read_at and started a
  // new 600 s wait.
  fakes::apple::FakeResponse refused = fakes::apple::FakeDeveloperServices::plist_response(
      fakes::apple::FakeDeveloperServices::error_reply(fakes::apple::FakeDeveloperServices::kSessionExpired,
                                                       "Session expired"));
  dev().queue_action("listTeams", refused);
  EXPECT_FALSE(read());
  // The level and target tell the two endings apart: a timeout is an Info line of the doctor, a
  // refusal a Warn line of the errors module.
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::errors", "operation failed: "));
  EXPECT_EQ(vzl::doctor_apple_reading(*state_).team_kind, vzl::TeamKind::Paid);
}

}  // namespace
