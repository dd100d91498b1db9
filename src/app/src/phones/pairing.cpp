/*
 * Gets one phone to accept this computer and stores the resulting pair record through usbmuxd. A
 * run first tests a record that already exists, deletes it if the phone refuses it, then asks for
 * Trust and saves what the phone hands back. Runs for the same phone take turns on a lock that
 * they find through a counted map entry. While a run goes on, the trust state and the optional job
 * message show which step it has reached. For a phone on USB, ensure_trusted puts an outer time
 * limit around such a run; for other connections it just judges the phone's flags.
 */
#include "app/phones/pairing.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "app/async_lock.hpp"
#include "app/clock.hpp"
#include "app/errors.hpp"
#include "app/jobs.hpp"
#include "app/phone.hpp"
#include "app/phones/devices.hpp"
#include "app/phones/devmode.hpp"
#include "app/phones/mux.hpp"
#include "app/state.hpp"
#include "app/text.hpp"
#include "ostrel/services/pair.hpp"
#include "vz/log.hpp"
#include "vz/uuid.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::devices";
constexpr auto kDeadline = std::chrono::seconds(180);
constexpr auto kCheckLimit = std::chrono::seconds(8);
constexpr auto kLockdownLimit = std::chrono::seconds(8);
constexpr auto kRetryWait = std::chrono::seconds(2);
// 20 s longer than kDeadline, so a run normally ends by its own deadline first. This limit also
// covers the wait for the phone's lock, which kDeadline does not, since that deadline is computed
// once the lock is held.
constexpr auto kTrustStepLimit = std::chrono::seconds(200);
constexpr auto kPairRetry = std::chrono::seconds(1);
// A failed deletion is merely logged, so the same refused record can turn up again on a later
// pass; this cap ends such a loop.
constexpr int kMaxDeletions = 2;
constexpr const char* kHostName = "Velto Zozevadir";

const char* const kAskTrust = "Unlock your iPhone, tap Trust, and enter your passcode.";
const char* const kUnlockToAsk = "Unlock your iPhone so it can ask whether to trust this computer.";

// One lock per phone, so that two runs for the same phone (the window's
// button and an install's Trust step) never delete each other's record. An
// entry lives while some run holds or waits for it.
struct PhoneLockEntry {
  std::shared_ptr<AsyncLock> lock;
  int users = 0;
};
// Guards the map and the user counts. It is held for the map work alone and never across a
// co_await; the waiting happens on the AsyncLock.
std::mutex g_locks_mu;
std::map<std::string, PhoneLockEntry> g_phone_locks;

// Takes a share of the phone's lock entry; the destructor gives it back.
class PhoneLockUse {
 public:
  // Finding the entry and raising its count happen under one mutex hold, so the entry cannot be
  // erased in between.
  PhoneLockUse(const std::string& udid, vz::Executor ex) : key_(udid_key(udid)) {
    std::lock_guard lock(g_locks_mu);
    auto& e = g_phone_locks[key_];
    if (!e.lock) e.lock = std::make_shared<AsyncLock>(ex);
    ++e.users;
    lock_ = e.lock;
  }
  ~PhoneLockUse() {
    std::lock_guard lock(g_locks_mu);
    auto it = g_phone_locks.find(key_);
    // With two users the first to leave lowers the count from 2 to 1 and the entry stays; the
    // second brings it to 0 and erases it.
    if (it != g_phone_locks.end() && --it->second.users == 0) g_phone_locks.erase(it);
  }
  // A copy would lower the count a second time without ever having raised it.
  PhoneLockUse(const PhoneLockUse&) = delete;
  PhoneLockUse& operator=(const PhoneLockUse&) = delete;
  AsyncLock& lock() { return *lock_; }

 private:
  std::string key_;
  std::shared_ptr<AsyncLock> lock_;
};

void job_message(AppState& state, const std::optional<std::string>& job_id, std::string message) {
  if (job_id) set_job_message(state, *job_id, std::move(message));
}

vz::Task<vz::Result<std::string>> read_buid() {
  VZ_CO_TRY(auto conn, co_await open_mux());
  co_return co_await conn.read_buid();
}

vz::Task<vz::Status> save_record(std::string udid, std::string bytes) {
  VZ_CO_TRY(auto conn, co_await open_mux());
  co_return co_await conn.save_pair_record(udid, bytes);
}

vz::Task<vz::Result<DevModeStatus>> check_record(ostrel::UsbmuxdProvider provider) {
  co_return co_await read_devmode_status(provider);
}

enum class Check { Works, Refused };

// Whether the existing record still works; a check that cannot run is the
// sentence of the step that failed.
vz::Task<vz::Result<Check>> check_existing_record(const std::string& udid) {
  auto provider = co_await open_phone_over_mux(udid);
  if (!provider) co_return std::move(provider).error();
  auto status = co_await ostrel::with_limit(check_record(*provider), phone_clock::scaled(kCheckLimit));
  if (!status) co_return user_error(Sentence::PhoneTookTooLong);
  if (*status == DevModeStatus::Failed) co_return user_error(Sentence::CouldNotTalkToPhone);
  // An explicit refusal is the one outcome that costs the record, because the caller deletes it
  // then. Checks that could not run have returned an error above and leave the record in place.
  co_return *status == DevModeStatus::PairRecordRefused ? Check::Refused : Check::Works;
}

vz::Task<vz::Status> run_pair_and_trust(AppState& state, std::string udid, std::optional<std::string> job_id) {
  const auto deadline = phone_clock::now() + phone_clock::scaled(kDeadline);
  int deletions = 0;
  for (;;) {
    // Does an existing record still work?
    if (co_await has_pair_record(udid)) {
      VZ_CO_TRY(Check check, co_await check_existing_record(udid));
      if (check == Check::Works) co_return vz::ok();
      // Refusals one and two each delete the record; the third finds deletions at 2 and ends the
      // run.
      if (deletions >= kMaxDeletions) co_return user_error(Sentence::TrustLost);
      ++deletions;
      vz::log::info(kTarget, "the iPhone refused this computer's pair record; deleting it and asking for Trust again");
      co_await delete_stale_pair_record(udid);
      job_message(state, job_id, sentence(Sentence::TrustLost));
    }
    // Tested after the record check, so a record that works still ends the run well when time is
    // up.
    if (phone_clock::now() >= deadline) co_return user_error(Sentence::TrustTimeout);

    auto provider = co_await open_phone_over_mux(udid);
    if (!provider) {
      // On a first pass the error goes straight to the caller. Once a record has been deleted, the
      // run keeps trying every 2 s until the deadline instead.
      if (deletions == 0) co_return std::move(provider).error();
      co_await vz::sleep_for(phone_clock::scaled(kRetryWait));
      continue;
    }
    auto buid = co_await ostrel::with_limit(read_buid(), phone_clock::scaled(kMuxLimit));
    if (!buid) co_return user_error(Sentence::MuxUnreachable);
    auto client = co_await connect_lockdown_within(*provider, phone_clock::scaled(kLockdownLimit));
    if (!client) co_return user_error(Sentence::CouldNotTalkToPhone);

    job_message(state, job_id, deletions == 0 ? kAskTrust : sentence(Sentence::TrustLost));
    set_trust_state(udid, TrustState::Asking);
    std::string host_id = ascii_upper(vz::uuid_v4());
    // The steps above may have used up the remaining time, so a negative rest is raised to zero.
    auto left = std::max(deadline - phone_clock::now(), phone_clock::Clock::duration::zero());
    auto paired = co_await vz::with_timeout(
        ostrel::services::lockdown::pair(*client, host_id, *buid, std::string(kHostName),
                                         phone_clock::scaled(kPairRetry)),
        left);
    if (!paired) co_return user_error(Sentence::TrustTimeout);  // the answer stays "asking"

    vz::Result<ostrel::PairingFile>& result = *paired;
    // Empty both on success and for errors without a known kind; either way the last branch clears
    // the "asking" state.
    auto kind = result ? std::nullopt : ostrel::kind_of(result.error());
    if (kind == ostrel::OstrelError::UserDeniedPairing) set_trust_state(udid, TrustState::Denied);
    else if (kind == ostrel::OstrelError::PasswordProtected) set_trust_state(udid, TrustState::LockedBeforeTrust);
    else set_trust_state(udid, std::nullopt);

    if (!result) {
      // A locked phone cannot show the question, so the whole pass is repeated, with a new host
      // id, while time remains.
      if (kind == ostrel::OstrelError::PasswordProtected && phone_clock::now() < deadline) {
        job_message(state, job_id, kUnlockToAsk);
        co_await vz::sleep_for(phone_clock::scaled(kRetryWait));
        continue;
      }
      const vz::Error* device = result.error().find<ostrel::OstrelError>();
      auto said = device ? explain_device_error(*device) : std::nullopt;
      if (!said) {
        vz::log::warn(kTarget, "pairing failed: {}", result.error().message());
        co_return user_error(Sentence::TrustNotAgreed);
      }
      co_return user_error(*said);
    }

    ostrel::PairingFile record = std::move(*result);
    // Set before serialize, so that the stored bytes carry the udid.
    record.udid = udid;
    auto bytes = record.serialize();
    if (!bytes) co_return user_error(Sentence::TrustNotSaved);
    auto saved = co_await ostrel::with_limit(save_record(udid, std::move(*bytes)), phone_clock::scaled(kMuxLimit));
    if (!saved) co_return user_error(Sentence::TrustNotSaved);
    co_return vz::ok();
  }
}

}  // namespace

vz::Task<void> delete_stale_pair_record(std::string udid) {
  auto conn = co_await open_mux();
  if (!conn) {
    vz::log::warn(kTarget, "could not reach usbmuxd to delete the stale pair record: {}", conn.error().message());
    co_return;
  }
  auto deleted = co_await ostrel::with_limit(conn->delete_pair_record(udid), phone_clock::scaled(kMuxLimit));
  if (!deleted) vz::log::warn(kTarget, "could not delete the stale pair record: {}", deleted.error().message());
}

vz::Task<vz::Status> pair_and_trust(AppState& state, std::string udid, std::optional<std::string> job_id) {
  PhoneLockUse use(udid, co_await vz::asio::this_coro::executor);
  co_await use.lock().lock();
  // Takes over the lock acquired on the line before. Being declared after `use`, it is destroyed
  // first, so the lock is released before the map entry is given back.
  AsyncLockGuard guard(use.lock());
  co_return co_await run_pair_and_trust(state, std::move(udid), std::move(job_id));
}

vz::Task<vz::Status> ensure_trusted(AppState& state, std::string job_id, Phone phone) {
  if (phone.connection == kUsb) {
    auto r = co_await vz::with_timeout(pair_and_trust(state, phone.udid, job_id),
                                       phone_clock::scaled(kTrustStepLimit));
    if (!r) {
      // The 200 repeats kTrustStepLimit by hand, so the two have to change together.
      vz::log::warn("velto_zozevadir_lib::install", "install step {} ran out of time after {} s", "Trust", 200);
      co_return user_error(Sentence::TrustTimeout);
    }
    co_return std::move(*r);
  }
  // Tested before `trusted`, so a phone with both flags set is reported as having lost its trust.
  if (phone.trustLost) co_return user_error(Sentence::TrustLost);
  if (phone.trusted) co_return vz::ok();
  co_return user_error(Sentence::PlugInOnce);
}

vz::Task<vz::Status> pair_device(AppState& state, std::string udid) {
  co_return co_await pair_and_trust(state, std::move(udid), std::nullopt);
}

}  // namespace velto_zozevadir_lib
