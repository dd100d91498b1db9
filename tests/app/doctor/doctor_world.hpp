// The doctor's test world: simulated phones behind the simulated multiplexer
// (with the scaled time limits of the phone tests), install records, profile
// blobs and the phones' app lists.
#pragma once

#include <chrono>
#include <string>

#include "app/doctor/doctor.hpp"
#include "app/installs.hpp"
#include "app/state.hpp"
#include "phones/phones_world.hpp"

namespace doctor_test {

using namespace phones_test;

// Takes a pending wake-up of the signal; true when there was one.
inline bool take_pending(boost::asio::io_context& io, vzl::WakeSignal& signal) {
  bool done = false;
  boost::asio::co_spawn(io, signal.wait(), [&](std::exception_ptr) { done = true; });
  io.restart();
  io.poll();
  if (done) return true;
  signal.wake();  // ends the wait this helper started
  io.restart();
  io.poll();
  return false;
}

inline vzl::ProfileSummary profile_summary(std::string bundle_id, const char* created, const char* expires) {
  vzl::ProfileSummary p;
  p.uuid = "u-" + bundle_id;
  p.appId = "TEAM1." + bundle_id;
  p.teamId = "TEAM1";
  p.createdAt = vz::parse_rfc3339(created);
  p.expiresAt = vz::parse_rfc3339(expires);
  return p;
}

// A provisioning profile as the profile agent hands it out: a signed
// envelope around the property list.
inline std::string profile_blob(const std::string& uuid, const std::string& bundle_id,
                                const std::string& created = "2026-01-02T03:04:05Z",
                                const std::string& expires = "2026-01-09T03:04:05Z") {
  return std::string("\x30\x82\x01\x02 signed envelope ", 21) +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>UUID</key><string>" + uuid +
         "</string><key>Entitlements</key><dict><key>application-identifier</key><string>TEAM1." + bundle_id +
         "</string></dict><key>TeamIdentifier</key><array><string>TEAM1</string></array>"
         "<key>CreationDate</key><date>" +
         created + "</date><key>ExpirationDate</key><date>" + expires + "</date></dict></plist>\n\x00\x01 signature";
}

class DoctorWorld : public PhonesWorld {
 protected:
  static vzl::Phone listed(const SimPhone& sim) {
    vzl::Phone p;
    p.udid = sim.udid();
    p.name = sim.phone->info().name;
    p.iosVersion = sim.phone->info().product_version;
    p.connection = "usb";
    p.trusted = true;
    p.trust = "yes";
    return p;
  }
  static void install_app(const SimPhone& sim, const std::string& bundle_id, const std::string& exe,
                          const std::string& build) {
    vz::PlistDict app;
    app.set("CFBundleIdentifier", bundle_id);
    app.set("CFBundleVersion", build);
    app.set("CFBundleExecutable", exe);
    app.set("ApplicationType", "User");
    sim.services->add_installed_app(bundle_id, app);
  }
  void add_record_for(const std::string& udid, const std::string& signed_id, const std::string& name) {
    vzl::InstallRecord r;
    r.bundleId = signed_id;
    r.signedBundleId = signed_id;
    r.appName = name;
    r.udid = udid;
    r.deviceName = "Test iPhone";
    r.installedAt = *vz::parse_rfc3339("2026-01-02T03:04:05Z");
    r.expiresAt = *vz::parse_rfc3339("2026-01-09T03:04:05Z");
    state_->install_records.with([&](auto& list) { list.push_back(r); });
  }
  void add_record(const SimPhone& sim, const std::string& signed_id, const std::string& name) {
    add_record_for(sim.udid(), signed_id, name);
  }
  vzl::InstallRecord record_of(const std::string& signed_id, const std::string& udid) {
    for (const auto& r : state_->install_records.copy())
      if (r.signedBundleId == signed_id && r.udid == udid) return r;
    ADD_FAILURE() << "no record of " << signed_id << " on " << udid;
    return {};
  }
  // One apps-only check with its result handled, as the loop runs it.
  bool check_apps_only(const SimPhone& sim) {
    auto reading = run(vzl::apps_only_check(*state_, listed(sim)));
    vzl::CheckOutcome outcome;
    if (reading) outcome.reading = std::move(*reading);
    else outcome.failure = vzl::check_failure_text(reading.error());
    return vzl::handle_check_result(*state_, sim.udid(), std::move(outcome));
  }
  static std::chrono::milliseconds scaled_ms(std::chrono::seconds s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(vzl::phone_clock::scaled(s));
  }
};

}  // namespace doctor_test
