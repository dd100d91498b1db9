// A fake of Apple's account service over HTTPS: the URL bag, the SRP-6a
// password login (server side, with the encrypted server-provided data), the
// trusted-device code requests and the JSON two-factor phone service. Any
// path can be given scripted answers (429, 5xx, an `ec` status).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https_server.hpp"
#include "vz/plist.hpp"

namespace fakes::apple {

struct FakePhoneNumber {
  unsigned id;
  std::string number;  // with dial code
  std::string last_two;
};

class FakeGrandSlam {
 public:
  FakeGrandSlam();

  std::string base_url() const { return server_.base_url(); }
  HttpsServer& server() { return server_; }

  // The account. Changing it after requests started is not supported.
  struct Account {
    std::string email = "alice@example.com";
    std::string password = "correct horse battery";
    std::string protocol = "s2k";  // or "s2k_fo"
    long long iterations = 1000;
    std::string salt = std::string("fake-salt-16byte");
    // The second factor the complete step asks for: "trustedDeviceSecondaryAuth",
    // "secondaryAuth", "" (none) or any other `au` text.
    std::string second_factor = "trustedDeviceSecondaryAuth";
    std::string device_code = "123456";
    std::string sms_code = "654321";
    std::vector<FakePhoneNumber> numbers = {{1, "+1 (•••) •••-••12", "12"}, {2, "+44 ••••• ••••34", "34"}};
    std::string adsid = "001234-05-abcdef";
    std::string idms_token = "fake-idms-token";
    // The session key and cookie of the server-provided data.
    std::string session_key = "0123456789abcdef0123456789abcdef";
    std::string cookie = "cookie";
    // The app token issued for "com.apple.gs.xcode.auth" and its record's status.
    std::string app_token = "xcode-token";
    long long app_token_status = 200;
    // Extra entries of the decrypted server-provided data.
    std::map<std::string, std::string> spd_extra;
    // The extra-step token, sent as a real server does:
    // spd["t"]["com.apple.gs.idms.pet"]{"token", "duration", "expiry"}.
    std::optional<std::string> pet;
    // Answer the first init with hsc 434 and this sync data (once).
    std::optional<std::string> resync_data;
    // Tamper with the server proof / the encrypted data.
    bool bad_server_proof = false;
    std::optional<std::string> spd_override;
  };
  Account& account() { return account_; }

  // The next request to `path` gets this answer instead of the normal one.
  void queue(const std::string& path, FakeResponse response);

  struct Stats {
    int inits = 0;
    int completes = 0;
    int device_code_requests = 0;
    int device_code_checks = 0;
    int sms_requests = 0;
    int sms_checks = 0;
    int number_fetches = 0;
    std::vector<std::string> init_cpd_otps;      // X-Apple-I-MD of each init's cpd
    std::vector<std::string> complete_cpd_otps;  // the same for each complete
    bool second_factor_done = false;
    int app_token_requests = 0;
    int start_provisionings = 0;
    int finish_provisionings = 0;
  };
  Stats stats() const;
  // The account forgets that this machine passed the second factor: the
  // next login asks for a code again.
  void forget_second_factor();

  // Paths of the fake.
  static constexpr const char* kBagPath = "/grandslam/GsService2/lookup";
  static constexpr const char* kGsPath = "/grandslam/GsService2";
  static constexpr const char* kTrustedDevicePath = "/auth/verify/trusteddevice";
  static constexpr const char* kValidatePath = "/grandslam/GsService2/validate";
  static constexpr const char* kStartProvisioningPath = "/grandslam/MidService/startMachineProvisioning";
  static constexpr const char* kFinishProvisioningPath = "/grandslam/MidService/finishMachineProvisioning";

 private:
  FakeResponse handle(const FakeRequest& r);
  FakeResponse url_bag();
  FakeResponse grandslam(const FakeRequest& r);
  FakeResponse trusted_device(const FakeRequest& r);
  FakeResponse validate(const FakeRequest& r);
  FakeResponse app_tokens(const vz::Plist& request);
  FakeResponse provisioning(const FakeRequest& r, bool start);
  FakeResponse phone_page(const FakeRequest& r);
  FakeResponse phone_request(const FakeRequest& r);
  FakeResponse phone_check(const FakeRequest& r);
  bool identity_ok(const FakeRequest& r) const;

  struct Session;
  mutable std::mutex mu_;
  Account account_;
  Stats stats_;
  ScriptedAnswers scripted_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  HttpsServer server_;
};

}  // namespace fakes::apple
