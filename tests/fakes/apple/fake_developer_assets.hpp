// The team assets of the developer-services fake: application groups,
// provisioning profiles (real CMS SignedData from a test CA), development
// certificates (real X.509 certificates issued by that CA from the submitted
// CSR, with a per-account cap) and registered devices. It adds its actions to
// a FakeDeveloperServices and keeps its state under that fake's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_developer.hpp"

namespace fakes::apple {

class FakeDeveloperAssets {
 public:
  explicit FakeDeveloperAssets(FakeDeveloperServices& dev);

  // Apple's codes where the protocol fixes them, the fake's own otherwise.
  static constexpr int64_t kDeviceExists = 35;
  static constexpr int64_t kCertificateLimit = 7460;
  static constexpr int64_t kInvalidCsr = 7200;
  static constexpr int64_t kNoSuchCertificate = 7252;
  static constexpr int64_t kCertificateAlreadyRevoked = 7253;
  static constexpr int64_t kInvalidGroup = 8100;
  static constexpr int64_t kGroupExists = 8101;
  static constexpr int64_t kNoSuchGroup = 8102;
  static constexpr int64_t kGroupsFeatureOff = 8103;
  static constexpr int64_t kInvalidDevice = 6000;

  struct Group {
    std::string name;
    std::string identifier;
    std::string application_group;
    std::vector<std::string> app_id_ids;  // App IDs allowed to use it
  };
  struct Certificate {
    std::string certificate_id;
    std::string serial_number;  // upper-case hex, as Apple lists it
    std::string machine_id;
    std::string machine_name;
    std::string der;
    vz::UtcTime expiration;
    // A revoked certificate stays listed, as "Revoked" with status code 2,
    // and no longer takes one of the account's places.
    bool revoked = false;
  };
  struct Device {
    std::string name;
    std::string device_id;
    std::string device_number;
  };
  struct Assets {
    std::map<std::string, std::vector<Group>> groups;  // by teamId
    std::map<std::string, std::vector<Certificate>> certificates;
    std::map<std::string, std::vector<Device>> devices;
    // A free account holds at most this many current (not revoked, not
    // expired) development certificates.
    size_t max_certificates = 2;
    std::chrono::hours certificate_lifetime{24 * 365};
    std::chrono::hours profile_lifetime{24 * 7};
    int next_id = 1;
  };

  template <class F>
  auto with_assets(F&& f) {
    return dev_.with_state([&](FakeDeveloperServices::State&) { return f(assets_); });
  }

  // The CA that issues the certificates and the profile signer's certificate, in PEM.
  static const std::string& ca_pem();

 private:
  using Call = FakeDeveloperServices::Call;
  using State = FakeDeveloperServices::State;

  vz::PlistDict list_groups(const Call& c, State& s);
  vz::PlistDict add_group(const Call& c, State& s);
  vz::PlistDict assign_group(const Call& c, State& s);
  vz::PlistDict download_profile(const Call& c, State& s);
  vz::PlistDict list_certificates(const Call& c, State& s);
  vz::PlistDict submit_csr(const Call& c, State& s);
  vz::PlistDict revoke_certificate(const Call& c, State& s);
  vz::PlistDict list_devices(const Call& c, State& s);
  vz::PlistDict add_device(const Call& c, State& s);

  std::string next_id(const char* prefix);

  FakeDeveloperServices& dev_;
  Assets assets_;
};

}  // namespace fakes::apple
