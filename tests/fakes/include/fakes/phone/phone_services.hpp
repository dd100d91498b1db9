// The simulated phone's services beside lockdown: AFC (files kept in a folder
// of the phone's own, and the crash-report listing), the installation proxy,
// the profile agent, heartbeat and AMFI. Each connection to a started service
// is handed to `serve`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/phone/conn.hpp"
#include "fakes/phone/phone.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace fakes::phone {

inline constexpr std::string_view kFakeAfc = "com.apple.afc";
inline constexpr std::string_view kFakeCrashReports = "com.apple.crashreportcopymobile";
inline constexpr std::string_view kFakeInstallationProxy = "com.apple.mobile.installation_proxy";
inline constexpr std::string_view kFakeMisagent = "com.apple.misagent";
inline constexpr std::string_view kFakeHeartbeat = "com.apple.mobile.heartbeat";
inline constexpr std::string_view kFakeAmfi = "com.apple.amfi.lockdown";

// How an Install ends instead of "Complete".
struct FakeInstallFailure {
  // The reply's `Error` entry ("ApplicationVerificationFailed", ...); empty
  // sends only `ErrorDescription`.
  std::string error;
  std::string description;
};

// What the phone's heartbeat service does on one connection: it sends each
// message in turn and waits for "Polo" after each; then it closes, or keeps
// the connection open and silent.
struct FakeHeartbeatPlan {
  std::vector<vz::PlistDict> messages;
  bool stay_silent_after = false;
  // Instead: after the messages, send the last one again at this pace for
  // as long as the computer answers.
  std::optional<std::chrono::milliseconds> repeat_every;
};

class FakePhoneServices : public std::enable_shared_from_this<FakePhoneServices> {
 public:
  // `folder` holds the phone's files: "afc" (what AFC sees), "crash" (the
  // crash-report service's files) and "installed" (installed apps).
  explicit FakePhoneServices(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path afc_root() const { return folder_ / "afc"; }
  std::filesystem::path crash_root() const { return folder_ / "crash"; }
  std::filesystem::path installed_root() const { return folder_ / "installed"; }

  // Serves one connection of `service` until the peer closes it.
  vz::Task<void> serve(std::string_view service, FakeConn& stream);

  // Installation proxy. An install is checked as a phone checks it
  // (app_check.hpp) against this phone's udid, which install_phone_services
  // sets.
  void set_udid(std::string udid) {
    std::lock_guard lock(mu_);
    udid_ = std::move(udid);
  }
  // The root (a DER certificate) that the profiles of apps must be signed
  // under, as a phone trusts Apple's; empty: the developer root.
  void set_trusted_root(std::string der) {
    std::lock_guard lock(mu_);
    trusted_root_ = std::move(der);
  }
  void set_install_progress(std::vector<uint64_t> percents);
  void set_install_failure(std::optional<FakeInstallFailure> failure);
  void add_installed_app(std::string bundle_id, vz::PlistDict attributes);
  std::map<std::string, vz::PlistDict> installed_apps() const;
  // False when no such app was installed.
  bool uninstall(const std::string& bundle_id);
  // Every Lookup is answered with these bytes as they are; nothing: with
  // the installed apps.
  void set_lookup_reply(std::shared_ptr<const std::string> body);

  // AFC's GetDevInfo "Model".
  void set_model(std::string model) { model_ = std::move(model); }

  // Profile agent.
  void set_profiles(std::vector<std::string> profiles);

  // Heartbeat.
  void set_heartbeat_plan(FakeHeartbeatPlan plan);
  std::vector<vz::PlistDict> heartbeat_answers() const;

  // AMFI.
  bool developer_mode_revealed() const;
  std::vector<std::string> trusted_profiles() const;
  void set_trust_status(bool status);

 private:
  vz::Task<void> serve_afc(FakeConn& s, std::filesystem::path root);
  vz::Task<void> serve_installation_proxy(FakeConn& s);
  vz::Task<void> serve_misagent(FakeConn& s);
  vz::Task<void> serve_heartbeat(FakeConn& s);
  vz::Task<void> serve_amfi(FakeConn& s);
  std::vector<std::pair<std::string, vz::PlistDict>> matching_apps(const vz::PlistDict& request) const;
  vz::PlistDict lookup(const vz::PlistDict& request) const;
  vz::PlistArray browse(const vz::PlistDict& request) const;
  // Installs the staged app (an .app folder or an .ipa package); the reply
  // that ends the install.
  vz::PlistDict install(const vz::PlistDict& request);
  vz::PlistDict install_app(const std::filesystem::path& app);

  std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::vector<uint64_t> install_progress_{5, 40, 90};
  std::optional<FakeInstallFailure> install_failure_;
  std::map<std::string, vz::PlistDict> installed_;
  std::shared_ptr<const std::string> lookup_reply_;
  std::vector<std::string> profiles_;
  FakeHeartbeatPlan heartbeat_plan_;
  std::vector<vz::PlistDict> heartbeat_answers_;
  bool developer_mode_revealed_ = false;
  std::vector<std::string> trusted_profiles_;
  bool trust_status_ = true;
  std::string model_ = "iPhone15,2";
  int unpack_count_ = 0;
  std::string udid_;
  std::string trusted_root_;
};

// Registers every service above on `phone`; `tls_services` ask for TLS.
void install_phone_services(FakePhone& phone, std::shared_ptr<FakePhoneServices> services,
                            std::set<std::string> tls_services = {});

// The standalone phone: the Trust dialog ("accepted", "denied" or "pending",
// open for `trust_after` requests first) and, when the phone has a folder,
// every service with a heartbeat that pings every ten seconds, trusting
// profiles under `trusted_root` (DER; empty: the developer root). Answers
// those services (nothing without a folder).
std::shared_ptr<FakePhoneServices> add_standard_services(FakePhone& phone, const std::string& trust, int trust_after,
                                                         const std::string& trusted_root = {});

}  // namespace fakes::phone
