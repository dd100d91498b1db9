// Pairing and Trust against simulated phones whose Trust dialog answers in
// turn: pending, denied, locked and accepted, under a scaled clock.
#include <gtest/gtest.h>

#include <set>

#include "app/errors.hpp"
#include "app/jobs.hpp"
#include "app/phones/pairing.hpp"
#include "phones_world.hpp"
#include "vz/log.hpp"

namespace phones_test {
namespace {

using fakes::phone::TrustAnswer;
using vzl::Sentence;
using vzl::sentence;

const char* const kJob = "job-1";

class Trust : public PhonesWorld {
 protected:
  void SetUp() override {
    PhonesWorld::SetUp();
    state_->job_table.with([](vzl::JobTable& t) { t[kJob] = vzl::InstallJob{.id = kJob}; });
  }

  std::string job_message() { return state_->job_table.with([](vzl::JobTable& t) { return t[kJob].message; }); }

  // What the window could see while `task` ran: the Trust answers and the
  // job's messages.
  struct Seen {
    std::set<std::string> trust;
    std::set<std::string> messages;
  };
  vz::Status run_watched(vz::Task<vz::Status> task, const std::string& udid, Seen& seen) {
    bool done = false;
    bool watching = true;
    asio::co_spawn(
        io_,
        [&]() -> vz::Task<void> {
          while (!done) {
            auto t = vzl::trust_state(udid);
            seen.trust.insert(vzl::trust_text(false, false, t));
            seen.messages.insert(job_message());
            co_await vz::sleep_for(std::chrono::milliseconds(2));
          }
        },
        [&](std::exception_ptr) { watching = false; });
    auto r = run(std::move(task));
    done = true;
    // The watcher reads this frame's locals: let it end before they go.
    io_.restart();
    while (watching) io_.run_one();
    return r;
  }

  static std::string sentence_of(const vz::Status& s) { return s ? std::string("ok") : s.error().message(); }

  // The records the multiplexer was asked to save, as property lists.
  std::vector<vz::PlistDict> saved_records() const {
    std::vector<vz::PlistDict> out;
    for (const auto& r : mux_->requests()) {
      const vz::Plist* t = r.body.find("MessageType");
      const vz::Plist* d = r.body.find("PairRecordData");
      if (t && t->as_string() && *t->as_string() == "SavePairRecord" && d && d->as_data()) {
        auto p = vz::parse_plist(*d->as_data());
        if (p && p->as_dict()) out.push_back(*p->as_dict());
      }
    }
    return out;
  }
};

class TrustDeadline : public Trust {
 protected:
  double scale() const override { return 0.02; }  // the 180-s deadline becomes 3.6 s
};

bool is_upper_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  }
  return true;
}

TEST_F(Trust, AWorkingRecordNeedsNoQuestion) {
  auto& sim = add_phone({"trusted"});
  EXPECT_EQ(sentence_of(run(vzl::pair_device(*state_, "trusted"))), "ok");
  EXPECT_EQ(sim.dialog->pair_requests(), 0);
  EXPECT_FALSE(vzl::trust_state("trusted"));
  EXPECT_EQ(mux_requests("SavePairRecord"), 0);
}

TEST_F(Trust, RefusedRecordIsDeletedAndTrustAskedAgain) {
  auto& sim = add_phone({"refused"});
  sim.phone->forget_hosts();
  sim.dialog->set(TrustAnswer::Accepted, 3);
  vz::log::ScopedCapture cap;
  Seen seen;
  auto r = run_watched(vzl::pair_and_trust(*state_, "refused", std::string(kJob)), "refused", seen);
  EXPECT_EQ(sentence_of(r), "ok");
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::devices",
                           "the iPhone refused this computer's pair record; deleting it and asking for Trust again"));
  EXPECT_EQ(mux_requests("DeletePairRecord"), 1);
  EXPECT_TRUE(seen.trust.contains("asking"));
  EXPECT_FALSE(vzl::trust_state("refused"));
  EXPECT_EQ(job_message(), sentence(Sentence::TrustLost));
  auto saved = saved_records();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(*saved[0].find("UDID")->as_string(), "refused");
  EXPECT_TRUE(is_upper_uuid_v4(*saved[0].find("HostID")->as_string()));
  // The new record works: the next run asks nothing.
  int asked = sim.dialog->pair_requests();
  EXPECT_EQ(sentence_of(run(vzl::pair_device(*state_, "refused"))), "ok");
  EXPECT_EQ(sim.dialog->pair_requests(), asked);
}

TEST_F(Trust, AnswersOfTheTrustDialog) {
  struct Case {
    std::string udid;
    TrustAnswer answer;
    std::string expect;
    std::optional<vzl::TrustState> recorded;
  } cases[] = {
      {"accepts", TrustAnswer::Accepted, "ok", std::nullopt},
      {"denies", TrustAnswer::Denied, sentence(Sentence::TrustDenied), vzl::TrustState::Denied},
  };
  for (const auto& c : cases) {
    auto& sim = add_phone({c.udid, "Phone", "17.4", false});
    sim.dialog->set(c.answer, 1);
    EXPECT_EQ(sentence_of(run(vzl::pair_and_trust(*state_, c.udid, std::string(kJob)))), c.expect) << c.udid;
    EXPECT_EQ(vzl::trust_state(c.udid), c.recorded) << c.udid;
    EXPECT_EQ(job_message(), "Unlock your iPhone, tap Trust, and enter your passcode.");
  }
  EXPECT_EQ(saved_records().size(), 1u);
}

TEST_F(Trust, ALockedPhoneIsAskedAgainUntilUnlocked) {
  auto& sim = add_phone({"locked", "Phone", "17.4", false});
  sim.phone->switches().locked = true;
  asio::co_spawn(
      io_,
      [&]() -> vz::Task<void> {
        // Unlocked after the phone answered locked twice.
        while (phone_requests(sim, "Pair") < 2) co_await vz::sleep_for(std::chrono::milliseconds(5));
        sim.phone->switches().locked = false;
      },
      asio::detached);
  Seen seen;
  auto r = run_watched(vzl::pair_and_trust(*state_, "locked", std::string(kJob)), "locked", seen);
  EXPECT_EQ(sentence_of(r), "ok");
  EXPECT_TRUE(seen.trust.contains("lockedBeforeTrust"));
  EXPECT_TRUE(seen.messages.contains("Unlock your iPhone so it can ask whether to trust this computer."));
  EXPECT_FALSE(vzl::trust_state("locked"));
  EXPECT_EQ(saved_records().size(), 1u);
}

TEST_F(TrustDeadline, ALockedPhoneEndsAtTheDeadline) {
  auto& sim = add_phone({"locked", "Phone", "17.4", false});
  sim.phone->switches().locked = true;
  auto r = run(vzl::pair_device(*state_, "locked"));
  std::set<std::string> allowed = {sentence(Sentence::TrustTimeout), sentence(Sentence::PhoneLocked)};
  EXPECT_TRUE(allowed.contains(sentence_of(r))) << sentence_of(r);
}

// The question's deadline at the fixture's default scale (18 s): making the
// pair record's key and the first questions take seconds on a busy machine,
// and the run must still get to ask more than once before it ends.
TEST_F(Trust, AnUnansweredQuestionRunsOutOfTime) {
  auto& sim = add_phone({"pending", "Phone", "17.4", false});
  sim.dialog->set(TrustAnswer::Pending);
  Seen seen;
  // The answer stays "asking" for 180 s after it was recorded, which is about
  // when the run's own deadline ends: watch it during the run, not after.
  EXPECT_EQ(sentence_of(run_watched(vzl::pair_device(*state_, "pending"), "pending", seen)),
            sentence(Sentence::TrustTimeout));
  EXPECT_TRUE(seen.trust.contains("asking"));
  EXPECT_GT(sim.dialog->pair_requests(), 1);
}

TEST_F(Trust, TheMultiplexerRefusesTheNewRecord) {
  add_phone({"unsaved", "Phone", "17.4", false});
  vz::PlistDict refuse;
  refuse.set("MessageType", "Result");
  refuse.set("Number", 1);
  mux_->switches().reply_overrides["SavePairRecord"] = refuse;
  EXPECT_EQ(sentence_of(run(vzl::pair_device(*state_, "unsaved"))), sentence(Sentence::TrustNotSaved));
  EXPECT_FALSE(vzl::trust_state("unsaved"));
}

// A phone that keeps refusing the record that the multiplexer cannot
// delete, and is locked when asked: after two deletions the run fails
// instead of reporting an unusable record as success.
TEST_F(Trust, StillRefusedAfterTwoDeletionsFails) {
  auto& sim = add_phone({"stubborn"});
  sim.phone->add_lockdown_handler(
      "StartSession", [](fakes::phone::LockdownSession& s, const vz::PlistDict&) -> vz::Task<bool> {
        co_return co_await s.reply_error("StartSession", "InvalidHostID");
      });
  sim.phone->switches().locked = true;
  bool done = false;
  asio::co_spawn(
      io_,
      [&]() -> vz::Task<void> {
        vz::PlistDict refuse;
        refuse.set("MessageType", "Result");
        refuse.set("Number", 1);
        while (!done) {
          mux_->switches().reply_overrides["DeletePairRecord"] = refuse;
          co_await vz::sleep_for(std::chrono::milliseconds(1));
        }
      },
      asio::detached);
  vz::log::ScopedCapture cap;
  auto r = run(vzl::pair_device(*state_, "stubborn"));
  done = true;
  EXPECT_EQ(sentence_of(r), sentence(Sentence::TrustLost));
  EXPECT_EQ(mux_requests("DeletePairRecord"), 2);
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::devices", "could not delete the stale pair record: "));
  EXPECT_TRUE(saved_records().empty());
}

// A check of the existing record that cannot run fails with its sentence
// instead of counting the record as working.
TEST_F(Trust, ACheckThatCannotRunFails) {
  auto& slow = add_phone({"slow"});
  slow.phone->switches().reply_delay = std::chrono::milliseconds(2000);  // past the scaled 8 s
  EXPECT_EQ(sentence_of(run(vzl::pair_device(*state_, "slow"))), sentence(Sentence::PhoneTookTooLong));
  EXPECT_EQ(slow.dialog->pair_requests(), 0);
}

TEST_F(Trust, TwoRunsForOnePhoneWaitForEachOther) {
  auto& sim = add_phone({"shared"});
  sim.phone->forget_hosts();
  sim.dialog->set(TrustAnswer::Accepted, 3);
  std::optional<vz::Status> first;
  asio::co_spawn(
      io_, [&]() -> vz::Task<void> { first = co_await vzl::pair_and_trust(*state_, "shared", std::string(kJob)); },
      asio::detached);
  auto second = run(vzl::pair_device(*state_, "shared"));
  while (!first) io_.run_one();
  EXPECT_EQ(sentence_of(*first), "ok");
  EXPECT_EQ(sentence_of(second), "ok");
  EXPECT_EQ(mux_requests("DeletePairRecord"), 1);
  EXPECT_EQ(saved_records().size(), 1u);
}

TEST_F(Trust, PhonesThatCannotBeOpened) {
  EXPECT_EQ(sentence_of(run(vzl::pair_device(*state_, "absent"))), sentence(Sentence::PhoneDisconnected));
  mux_->stop();
  EXPECT_EQ(sentence_of(run(vzl::pair_device(*state_, "absent"))), sentence(Sentence::MuxUnreachable));
}

TEST_F(Trust, PhonesOnTheWifiAreDecidedFromTheirRecord) {
  struct Case {
    bool trusted, lost;
    std::string expect;
  } cases[] = {
      {true, false, "ok"},
      {false, true, sentence(Sentence::TrustLost)},
      {false, false, sentence(Sentence::PlugInOnce)},
  };
  for (const auto& c : cases) {
    vzl::Phone p;
    p.udid = "wifi";
    p.connection = "network";
    p.trusted = c.trusted;
    p.trustLost = c.lost;
    EXPECT_EQ(sentence_of(run(vzl::ensure_trusted(*state_, kJob, p))), c.expect);
  }
  EXPECT_EQ(mux_->requests().size(), 0u);
}

}  // namespace
}  // namespace phones_test
