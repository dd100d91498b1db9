// The doctor's per-phone checks: free storage, profiles, the service's apps
// and crash reports folded into the phone's reading, and the handling of a
// check's result that keeps the install records' absentAt in line with it.
#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "app/app_views.hpp"
#include "app/doctor/doctor.hpp"
#include "app/install/install.hpp"
#include "app/phones/heartbeat_keeper.hpp"
#include "app/phones/mux.hpp"
#include "app/state.hpp"
#include "ostrel/error.hpp"
#include "ostrel/services/afc.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

std::string check_failure_text(const vz::Error& e) {
  if (ostrel::kind_of(e)) return ostrel::display_text(e);
  return e.message();
}

namespace {

// Each bounded step gets this limit to itself. Storage, profiles, app lookup and crash reports can
// thus take 40 s together, which stays under the 45 s that run_check allows for a whole check.
constexpr auto kStepLimit = std::chrono::seconds(10);
// Ten characters of date, one hyphen and six digits of time; it has to equal the length of kShape
// in parse_crash_name.
constexpr size_t kCrashTimeLength = 17;
// The closing dot is part of the match, so an id such as "one.velton.app" does not pass.
constexpr std::string_view kVeltoPrefix = "one.velto.";

// Connecting and looking up form one task so that lookup_velto_apps can put a single time limit
// over both. The provider is held by reference and must outlive the await, while the ids are owned
// by the coroutine.
vz::Task<vz::Result<std::vector<InstalledApp>>> proxy_lookup(const PhoneProvider& provider,
                                                             std::vector<std::string> ids) {
  VZ_CO_TRY(auto proxy, co_await ostrel::InstallationProxyClient::connect(provider));
  co_return co_await lookup_installed_apps(proxy, std::move(ids));
}

// A phone without a stored reading gets an empty one, so callers can extend or compare it without
// a special case.
PhoneReading previous_reading(AppState& state, const std::string& udid) {
  return doctor_find(state, udid).value_or(PhoneReading{});
}

// The newest report time of each app with an executable name.
std::map<std::string, vz::UtcTime> crash_times(const std::vector<InstalledApp>& apps,
                                               const std::vector<std::string>& names) {
  std::map<std::string, vz::UtcTime> out;
  for (const auto& app : apps) {
    // An empty name is a prefix of every file name, so it would claim any report whose name starts
    // with a hyphen.
    if (!app.executable || app.executable->empty()) continue;
    std::optional<vz::UtcTime> latest;
    for (const auto& name : names) {
      auto t = parse_crash_name(*app.executable, name);
      if (t && (!latest || *t > *latest)) latest = t;
    }
    // Apps without a readable report get no entry. Matching goes by executable name, but the map
    // is keyed by bundle id.
    if (latest) out[app.bundleId] = *latest;
  }
  return out;
}

// An empty list gives "[]", which is what the log shows once the last missing app is back.
std::string id_list_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + ids[i] + "\"";
  }
  return out + "]";
}

}  // namespace

// Expects the executable name, a hyphen and a 17-character stamp, and ignores whatever follows the
// stamp. Each mismatch gives nullopt, so crash_times can offer it every file name for every app.
std::optional<vz::UtcTime> parse_crash_name(std::string_view executable, std::string_view file_name) {
  if (!file_name.starts_with(executable)) return std::nullopt;
  file_name.remove_prefix(executable.size());
  // Tells apart executables that share a beginning: "Demo" tried on "DemoKit-..." leaves
  // "Kit-...", which has no hyphen in front.
  if (file_name.empty() || file_name.front() != '-') return std::nullopt;
  file_name.remove_prefix(1);
  std::string stamp(file_name.substr(0, kCrashTimeLength));
  if (stamp.size() != kCrashTimeLength) return std::nullopt;
  // %Y-%m-%d-%H%M%S, every character a digit or a separator in its place.
  static constexpr std::string_view kShape = "dddd-dd-dd-dddddd";
  // Must run before the numbers are read: std::stoi would throw on letters and would accept signs
  // or spaces.
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == 'd' ? !digit : stamp[i] != '-') return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(stamp.substr(at, len)); };
  std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)), std::chrono::month(num(5, 2)),
                                  std::chrono::day(num(8, 2))};
  int h = num(11, 2), m = num(13, 2), s = num(15, 2);
  // The shape still lets through month 13 or 31 February, which ok() refuses. Second 60 is allowed
  // and rolls over in the sum below, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
  return vz::UtcTime(t);
}

// Gives nullopt for a profile that has no bundle id or whose id lies outside kVeltoPrefix, so a
// day count is worked out only for matching apps.
std::optional<int64_t> velto_profile_days(const ProfileSummary& profile) {
  auto bundle = bundle_id_from_app_identifier(profile);
  if (!bundle || bundle->size() < kVeltoPrefix.size() || !bundle->starts_with(kVeltoPrefix)) return std::nullopt;
  return days_left(profile);
}

// Returns the ids asked for together with the apps found, because an id missing from the second
// list is how doctor_apply_app_lookup learns that an app is gone. A failed lookup is returned as
// an error and not as an empty list, which would read as every app being absent.
vz::Task<vz::Result<AppLookup>> lookup_velto_apps(AppState& state, const PhoneProvider& provider, std::string udid,
                                                  std::vector<ProfileSummary> profiles) {
  // Works on a copy so that the records' lock is not held while the phone is being asked.
  auto records = state.install_records.copy();
  AppLookup out;
  out.looked_up = velto_records_for(records, udid, profiles);
  auto found = co_await ostrel::with_limit(proxy_lookup(provider, out.looked_up), phone_clock::scaled(kStepLimit));
  if (!found) {
    note_mux_error(found.error());
    vz::log::info(kDoctorTarget, "could not look up the Velto apps on the iPhone: {}", check_failure_text(found.error()));
    co_return std::move(found).error();
  }
  out.found = std::move(*found);
  co_return out;
}

// Only a failure to get a provider ends the check; each later step logs its own failure and the
// rest goes on. The new reading starts as a copy of the stored one, so a failed step keeps the
// older profiles, apps or crash times.
vz::Task<vz::Result<PhoneReading>> check_iphone(AppState& state, Phone phone, bool read_crashes) {
  VZ_CO_TRY(PhoneProvider provider, co_await provider_for_phone(phone));
  // Nothing reads this value, but it has to stay in scope until the phone work below is over.
  auto heartbeat = co_await start_heartbeat(provider);
  PhoneReading previous = previous_reading(state, phone.udid);

  PhoneReading next = previous;
  // Storage is the exception to keeping old values: after a failed read it is unknown, not stale.
  next.free_storage_mib.reset();
  auto storage = co_await read_phone_facts(phone_clock::scaled(kStepLimit), provider);
  if (storage) {
    next.free_storage_mib = *storage;
  } else {
    vz::log::info(kDoctorTarget, "could not read the iPhone's storage: {}", check_failure_text(storage.error()));
  }
  auto profiles = co_await list_phone_profiles(phone_clock::scaled(kStepLimit), provider);
  if (profiles) {
    next.profiles = std::move(*profiles);
  } else {
    vz::log::info(kDoctorTarget, "could not read the iPhone's profiles: {}", check_failure_text(profiles.error()));
  }
  // Set even when storage or profiles could not be read, so a watched phone gets its next full
  // check a period later and not in each round.
  next.checked_at = phone_clock::now();

  // Needs the profiles from the step above to know which ids to ask for. On failure
  // apps_checked_at keeps its old value, so the apps can come due again without waiting for a full
  // check.
  auto lookup = co_await lookup_velto_apps(state, provider, phone.udid, next.profiles);
  if (lookup) doctor_apply_app_lookup(next, lookup->looked_up, lookup->found);

  if (read_crashes) {
    auto names = co_await ostrel::with_limit(ostrel::services::afc::list_crash_reports(provider),
                                             phone_clock::scaled(kStepLimit));
    if (names) {
      // Replaces the whole map and matches against next.apps, so it has to follow the app lookup.
      next.last_crash = crash_times(next.apps, *names);
    } else {
      vz::log::info(kDoctorTarget, "could not read the iPhone's crash reports: {}", check_failure_text(names.error()));
    }
  }
  co_return next;
}

// The light check: only the app part of the stored reading is renewed. A failed lookup fails the
// whole check, as there is nothing else to keep, and checked_at stays as it was so the full check
// is not put off.
vz::Task<vz::Result<PhoneReading>> apps_only_check(AppState& state, Phone phone) {
  VZ_CO_TRY(PhoneProvider provider, co_await provider_for_phone(phone));
  auto heartbeat = co_await start_heartbeat(provider);
  PhoneReading reading = previous_reading(state, phone.udid);
  VZ_CO_TRY(auto lookup, co_await lookup_velto_apps(state, provider, phone.udid, reading.profiles));
  doctor_apply_app_lookup(reading, lookup.looked_up, lookup.found);
  co_return reading;
}

// Returns whether something users see changed. A time-out or a failure leaves the stored reading
// and the install records untouched.
bool handle_check_result(AppState& state, const std::string& udid, CheckOutcome outcome) {
  if (outcome.timed_out) {
    vz::log::info(kDoctorTarget, "reading the iPhone's details ran out of time");
    return false;
  }
  if (!outcome.reading) {
    vz::log::info(kDoctorTarget, "could not read the iPhone's details: {}", outcome.failure);
    return false;
  }
  // Install records first, then readings: nothing takes them the other way.
  auto before = state.install_records.with([&](const std::vector<InstallRecord>& records) {
    return velto_installs_for(records, udid, previous_reading(state, udid));
  });
  // The list of missing apps had to be taken before this line, since storing overwrites the
  // reading it is worked out from.
  bool changed = doctor_store_reading(state, udid, std::move(*outcome.reading));
  // Read back because the outcome's reading has been moved away.
  PhoneReading stored = previous_reading(state, udid);
  auto after = state.install_records.with(
      [&](const std::vector<InstallRecord>& records) { return velto_installs_for(records, udid, stored); });

  // absentAt keeps the time of the first miss: the first check that finds the app gone sets it, a
  // second one leaves it, and a check that finds the app again clears it.
  state.install_records.with([&](std::vector<InstallRecord>& records) {
    bool touched = false;
    auto now = vz::utc_now();
    for (auto& r : records) {
      if (!same_udid(r.udid, udid)) continue;
      auto it = stored.on_phone.find(r.signedBundleId);
      // An id that was not looked up is unknown, not absent, so its record stays as it is.
      if (it == stored.on_phone.end()) continue;
      if (it->second && r.absentAt) {
        r.absentAt.reset();
        touched = true;
      } else if (!it->second && !r.absentAt) {
        r.absentAt = now;
        touched = true;
      }
    }
    // Saving happens under the lock, so no other change can slip in between the edit and the file.
    // If it fails, the change stays in memory.
    if (!touched) return;
    if (auto saved = save_install_records(state, records); !saved)
      vz::log::warn("velto_zozevadir_lib::state", "could not save the install list: {}", saved.error().chain_text());
  });

  // Comparing the two lists logs a removal once and not again at each later check.
  if (after != before) {
    vz::log::info(kDoctorTarget, "Velto apps no longer on the iPhone: {}", id_list_text(after));
    changed = true;
  }
  return changed;
}

}  // namespace velto_zozevadir_lib
