// The doctor's reading of the Apple account: the developer team's kind, its
// App ID quota and whether a usable certificate of this program exists, read
// with the session the sign-in left behind, only when nobody else uses it.
#include "app/apple/apple.hpp"
#include "app/doctor/doctor.hpp"
#include "app/errors.hpp"
#include "app/install/install.hpp"
#include "app/state.hpp"
#include "app/text.hpp"
#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/certificates.hpp"
#include "tandril/dev/developer_session.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace ds = tandril::dev::developer_session;

// The least time between two attempts, measured on phone_clock and not scaled; the limit below
// covers one whole reading and is scaled.
constexpr auto kReadEvery = std::chrono::seconds(600);
constexpr auto kReadLimit = std::chrono::seconds(40);

// What the program already knows before it asks Apple. has_records decides whether a missing
// certificate is bad news, and profile_days helps to settle the team kind.
struct Evidence {
  bool has_records = false;
  std::optional<int64_t> profile_days;
};

bool usable_certificate(const tandril::dev::DevelopmentCertificate& c, vz::UtcTime now) {
  return c.machine_name == kZozevadirMachineName && tandril::dev::certificates::is_current(c, now);
}

// Steps 1 to 8 of a reading: the new reading without its read_at, or the
// first failure.
vz::Task<vz::Result<AppleReading>> read_team(std::shared_ptr<AppleSession> apple, Evidence evidence) {
  // The coroutine holds its own shared pointer, which keeps these references valid while it waits
  // for replies.
  auto& sideloader = *apple->sideloader;
  const auto& session = sideloader.session();
  VZ_CO_TRY(auto team, co_await sideloader.select_team());
  VZ_CO_TRY(auto reply, co_await ds::send_developer_request(
                            session, ds::developer_services_url(session, "listTeams", std::nullopt), std::nullopt));
  TeamKind listed = apple_team_kind(reply, team.team_id);
  VZ_CO_TRY(auto app_ids, co_await tandril::dev::app_ids::list_app_ids(session, team));
  auto now = vz::utc_now();
  AppleReading reading;
  reading.quota = next_app_id_free_at(app_ids, now);
  VZ_CO_TRY(auto certs, co_await tandril::dev::certificates::list_all_development_certs(session, team));
  std::optional<TeamKind> listed_kind;
  // Unknown is passed on as no value, which leaves the decision to the App ID maximum and the
  // profile's days.
  if (listed != TeamKind::Unknown) listed_kind = listed;
  reading.team_kind = resolve_team_kind(listed_kind, reading.quota->app_ids_max, evidence.profile_days)
                          .value_or(TeamKind::Unknown);
  // The time is read again because the certificate request may have taken a while.
  now = vz::utc_now();
  bool usable = std::any_of(certs.begin(), certs.end(),
                            [&](const tandril::dev::DevelopmentCertificate& c) { return usable_certificate(c, now); });
  // There are three outcomes: true with a usable certificate, false without one when installs are
  // on record, and unset when nothing has been installed.
  if (usable) {
    reading.certificate_ok = true;
  } else if (evidence.has_records) {
    reading.certificate_ok = false;
  }
  co_return reading;
}

Evidence gather_evidence(AppState& state) {
  Evidence e;
  e.has_records = state.install_records.with([](const std::vector<InstallRecord>& r) { return !r.empty(); });
  for (const auto& [key, reading] : doctor_readings(state)) {
    for (const auto& p : reading.profiles) {
      // The first profile that yields a number of days settles it; later ones are not looked at.
      if (auto days = velto_profile_days(p)) {
        e.profile_days = days;
        return e;
      }
    }
  }
  return e;
}

}  // namespace

vz::Task<bool> read_apple_account(AppState& state) {
  auto stored = doctor_apple_reading(state);
  // Failed attempts set read_at too, so they also hold back the next try for 600 seconds.
  if (stored.read_at && phone_clock::now() - *stored.read_at < kReadEvery) co_return false;
  // Does not wait: when a sign-in or a command holds the session, this reading is skipped and
  // read_at stays unchanged, so the next call may try again.
  if (!state.apple_session_lock.try_lock()) co_return false;
  AsyncLockGuard guard(state.apple_session_lock);
  std::shared_ptr<AppleSession> apple = state.apple_session;
  if (!apple || !apple->sideloader) co_return false;

  Evidence evidence = gather_evidence(state);
  auto read = co_await vz::with_timeout(read_team(apple, evidence), phone_clock::scaled(kReadLimit));
  // There are two layers: the outer one is empty when time ran out, the inner one holds either the
  // reading or the error.
  if (read && *read) {
    AppleReading next = std::move(**read);
    next.read_at = phone_clock::now();
    co_return doctor_set_apple_reading(state, std::move(next));
  }
  if (read) {
    log_operation_failed(read->error());
  } else {
    vz::log::info(kDoctorTarget, "reading the Apple ID's details ran out of time");
  }
  // The old values stay; only the time of the attempt moves on.
  state.doctor.apple.with([](AppleReading& r) { r.read_at = phone_clock::now(); });
  co_return false;
}

}  // namespace velto_zozevadir_lib
