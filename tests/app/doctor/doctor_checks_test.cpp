// The doctor's phone checks against the simulated phones: storage, profiles,
// the service's apps and crash reports folded into a reading, slow steps,
// and the install records' absentAt kept in line with what the phone holds.
#include <gtest/gtest.h>

#include "app/doctor/doctor.hpp"
#include "app/installs.hpp"
#include "doctor_world.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

namespace doctor_test {
namespace {

using std::chrono::seconds;

// A name must be the executable, a hyphen, then date and time with fixed digit counts; what
// follows the six time digits may be absent or an extension. Garden-2025-03-09-141502 gives
// 14:15:02 UTC. The rejected rows cover a longer executable name, other letter case, 30 February,
// hour 25, a time without seconds, unpadded numbers and a wrong separator.
TEST(DoctorChecks, CrashReportNames) {
  auto t = vz::parse_rfc3339("2025-03-09T14:15:02Z");
  struct Case {
    const char* exe;
    const char* name;
    std::optional<vz::UtcTime> expect;
  } cases[] = {
      {"Garden", "Garden-2025-03-09-141502.ips", t},
      {"Garden", "Garden-2025-03-09-141502", t},
      {"Garden", "Garden-2025-03-09-141502.000.ips", t},
      {"Garden", "GardenLog-2025-03-09-141502.ips", std::nullopt},
      {"garden", "Garden-2025-03-09-141502.ips", std::nullopt},
      {"Garden", "Garden-2025-02-30-141502.ips", std::nullopt},
      {"Garden", "Garden-2025-03-09-251502.ips", std::nullopt},
      {"Garden", "Garden-2025-03-09-1415", std::nullopt},
      {"Garden", "Garden-2025-3-9-141502.ips", std::nullopt},
      {"Garden", "Garden_2025-03-09-141502.ips", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vzl::parse_crash_name(c.exe, c.name), c.expect) << c.exe << " " << c.name;
}

TEST(DoctorChecks, ProfileLifeOfTheServicesApps) {
  // From 1 March 10:00 to 8 March 10:00 is exactly seven days.
  auto p = profile_summary("one.velto.garden", "2025-03-01T10:00:00Z", "2025-03-08T10:00:00Z");
  EXPECT_EQ(vzl::velto_profile_days(p), 7);
  // Both dates are present here, so the missing result comes from the bundle identifier, which
  // lacks the one.velto. prefix.
  EXPECT_EQ(vzl::velto_profile_days(profile_summary("com.other.app", "2025-03-01T10:00:00Z", "2026-03-01T10:00:00Z")),
            std::nullopt);
  EXPECT_EQ(vzl::velto_profile_days(profile_summary("one.velto.", "2025-03-01T10:00:00Z", "2025-03-08T10:00:00Z")),
            7);  // ten bytes, the prefix alone
  auto undated = p;
  // Without an expiry there is no lifetime to work out, so the result is empty and not zero.
  undated.expiresAt.reset();
  EXPECT_EQ(vzl::velto_profile_days(undated), std::nullopt);
}

TEST_F(DoctorWorld, FullCheckFoldsThePhoneIntoItsReading) {
  auto& sim = add_phone({"00008110-000A1B2C3D4E5F60"});
  // 5000 MiB are 5,242,880,000 bytes, more than 32 bits hold, hence the 64-bit factor. The 7 extra
  // bytes show that the reading rounds down to whole MiB.
  sim.phone->domain("com.apple.disk_usage").set("AmountDataAvailable", uint64_t{5000u} * 1048576 + 7);
  sim.services->set_profiles({profile_blob("u-1", "one.velto.garden")});
  install_app(sim, "one.velto.garden", "Garden", "3");
  install_app(sim, "one.velto.notes", "Notes", "1");  // followed by nothing: never looked up
  add_record(sim, "one.velto.garden", "Garden");
  // Two reports belong to Garden, and the newer one, 10 March 09:00, must win. The GardenLog and
  // Notes reports are newer still, so a loose match on the name would give a wrong date.
  for (const char* name : {"Garden-2025-03-09-141502.ips", "Garden-2025-03-10-090000.ips",
                           "GardenLog-2025-03-11-000000.ips", "Notes-2025-03-12-000000.ips"})
    ASSERT_TRUE(vz::write_file_atomic(sim.services->crash_root() / name, "{}").ok());

  auto reading = run(vzl::check_iphone(*state_, listed(sim), true));
  ASSERT_TRUE(reading) << reading.error().message();
  EXPECT_EQ(reading->free_storage_mib, 5000u);
  ASSERT_EQ(reading->profiles.size(), 1u);
  EXPECT_EQ(reading->apps, (std::vector<vzl::InstalledApp>{{"one.velto.garden", "3", "Garden"}}));
  EXPECT_EQ(reading->on_phone, (std::map<std::string, bool>{{"one.velto.garden", true}}));
  EXPECT_EQ(reading->last_crash, (std::map<std::string, vz::UtcTime>{
                                     {"one.velto.garden", *vz::parse_rfc3339("2025-03-10T09:00:00Z")}}));
  EXPECT_TRUE(reading->checked_at && reading->apps_checked_at);
  // The first result changes the stored reading, so this is true. Storing it also matters for the
  // second check, which takes its last crash from there when it reads no reports.
  EXPECT_TRUE(vzl::handle_check_result(*state_, sim.udid(), {reading.value(), "", false}));

  // Without the crash-report request the reports are not read and the last
  // ones stay.
  int crash_starts = service_starts(sim, "com.apple.crashreportcopymobile");
  auto again = run(vzl::check_iphone(*state_, listed(sim), false));
  ASSERT_TRUE(again);
  // The service's start count is unchanged, so the crash times compared below were carried over
  // and not read again.
  EXPECT_EQ(service_starts(sim, "com.apple.crashreportcopymobile"), crash_starts);
  EXPECT_EQ(again->last_crash, reading->last_crash);
  // The second reading brings nothing new, so no change is reported.
  EXPECT_FALSE(vzl::handle_check_result(*state_, sim.udid(), {again.value(), "", false}));
}

TEST_F(DoctorWorld, AbsentAtFollowsThePhone) {
  auto& sim = add_phone({"00008110-000A1B2C3D4E5F60"});
  install_app(sim, "one.velto.garden", "Garden", "3");
  add_record(sim, "one.velto.garden", "Garden");
  // A record of the same phone written the other way, and one of another phone.
  add_record_for("00008110000a1b2c3d4e5f60", "one.velto.notes", "Notes");
  add_record_for("OTHER-PHONE", "one.velto.garden", "Garden");

  // The data folder is not there yet: the change stays in memory.
  vz::log::ScopedCapture cap;
  // Notes was never installed on this phone, so the first check already marks it absent. Its
  // record has the identifier in lower case without the hyphen and must still match.
  check_apps_only(sim);
  EXPECT_FALSE(record_of("one.velto.garden", sim.udid()).absentAt);
  auto notes_gone = record_of("one.velto.notes", "00008110000a1b2c3d4e5f60").absentAt;
  ASSERT_TRUE(notes_gone);
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                           "Velto apps no longer on the iPhone: [\"one.velto.notes\"]"));
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::state", "could not save the install list: "));
  std::filesystem::create_directories(dir_ / "data");

  sim.services->uninstall("one.velto.garden");
  check_apps_only(sim);
  auto garden_gone = record_of("one.velto.garden", sim.udid()).absentAt;
  ASSERT_TRUE(garden_gone);
  // A later check that misses the app again keeps the first time, so absentAt tells when the
  // absence was first seen.
  EXPECT_EQ(record_of("one.velto.notes", "00008110000a1b2c3d4e5f60").absentAt, notes_gone) << "set once";
  // The other phone has a record for the same bundle identifier. What this phone lacks must not
  // touch it.
  EXPECT_FALSE(record_of("one.velto.garden", "OTHER-PHONE").absentAt);
  // The line names every app now missing, not just the one that went since the last check.
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                           "Velto apps no longer on the iPhone: [\"one.velto.garden\", \"one.velto.notes\"]"));
  // What the phone holds reaches installs.json.
  auto saved = vzl::load_install_records(dir_ / "data");
  // The file keeps the order in which the records were added: Garden, Notes, then the other
  // phone's Garden. The indexes below rely on it.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].absentAt, garden_gone);
  EXPECT_EQ(saved[1].absentAt, notes_gone);

  // Back on the phone: absentAt is cleared and the shorter list is logged.
  install_app(sim, "one.velto.garden", "Garden", "4");
  // The first check already logged this same line, so the older capture would match without
  // proving anything. A new one sees just what the next check writes.
  vz::log::ScopedCapture back;
  check_apps_only(sim);
  EXPECT_FALSE(record_of("one.velto.garden", sim.udid()).absentAt);
  EXPECT_TRUE(back.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                            "Velto apps no longer on the iPhone: [\"one.velto.notes\"]"));
  // Clearing the mark must reach the file as well, not just the record in memory.
  EXPECT_FALSE(vzl::load_install_records(dir_ / "data")[0].absentAt);
}

TEST_F(DoctorWorld, SlowStepsKeepWhatTheyMay) {
  auto& sim = add_phone({"slow-phone"});
  sim.phone->domain("com.apple.disk_usage").set("AmountDataAvailable", uint64_t{100} * 1048576);
  sim.services->set_profiles({profile_blob("u-1", "one.velto.garden")});
  install_app(sim, "one.velto.garden", "Garden", "3");
  // The stored values are chosen to show two different outcomes after a timeout: the 999 MiB must
  // disappear, since old storage figures are not kept, while the last crash time must survive.
  vzl::PhoneReading before;
  before.free_storage_mib = 999;
  before.last_crash["one.velto.garden"] = *vz::parse_rfc3339("2025-01-01T00:00:00Z");
  vzl::doctor_store_reading(*state_, sim.udid(), before);

  // Storage runs past its 10 s; the crash-report service never starts serving.
  sim.phone->switches().request_delays["GetValue:com.apple.disk_usage"] = scaled_ms(seconds(11));
  // 11 s is just past the 10 s limit. scaled_ms shortens it to the world's clock scale, so the
  // test need not wait that long.
  sim.phone->switches().service_delays["com.apple.crashreportcopymobile"] = scaled_ms(seconds(11));
  vz::log::ScopedCapture cap;
  auto reading = run(vzl::check_iphone(*state_, listed(sim), true));
  ASSERT_TRUE(reading) << reading.error().message();
  EXPECT_FALSE(reading->free_storage_mib);
  // The steps that were not delayed still deliver, so one slow step does not cost the whole check.
  EXPECT_EQ(reading->profiles.size(), 1u);
  EXPECT_EQ(reading->on_phone.at("one.velto.garden"), true);
  EXPECT_EQ(reading->last_crash, before.last_crash);
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                           "could not read the iPhone's storage: Operation Timeout"));
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                           "could not read the iPhone's crash reports: Operation Timeout"));

  // A lookup that runs out of time ends the apps-only check; nothing is stored.
  vzl::doctor_store_reading(*state_, sim.udid(), *reading);
  // The storage delay is dropped here, and assigning a new map on the next line drops the
  // crash-report delay too. The app lookup is then the one slow step left.
  sim.phone->switches().request_delays.clear();
  sim.phone->switches().service_delays = {{"com.apple.mobile.installation_proxy", scaled_ms(seconds(11))}};
  auto failed = run(vzl::apps_only_check(*state_, listed(sim)));
  // Here the lookup is the whole check, so its timeout is returned as an error, unlike the slow
  // steps above.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                           "could not look up the Velto apps on the iPhone: Operation Timeout"));
  // The outcome carries a failure text and no reading. Handling it logs the text, reports no
  // change and leaves the stored reading as it was.
  vzl::CheckOutcome outcome;
  outcome.failure = vzl::check_failure_text(failed.error());
  EXPECT_FALSE(vzl::handle_check_result(*state_, sim.udid(), outcome));
  EXPECT_TRUE(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::doctor",
                           "could not read the iPhone's details: Operation Timeout"));
  EXPECT_EQ(vzl::doctor_find(*state_, sim.udid())->profiles.size(), 1u) << "the stored reading is untouched";
}

}  // namespace
}  // namespace doctor_test
