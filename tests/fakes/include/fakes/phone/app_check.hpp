// What the simulated phone checks of a staged app before it installs it, as a
// phone does: the main executable and every nested bundle carry a code
// signature whose pages match their code and whose CMS signature holds, and a
// seal that matches their files; the main app and its extensions carry a
// provisioning profile signed under the developer root (identity.hpp) for
// this phone and this app, which lists the certificate that signed their code
// and their frameworks' code. And,
// for tests that install apps without the project's signer, a way to make an
// app folder pass those checks.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace fakes::phone {

// Why the phone turns an app down: the reply's `Error` and `ErrorDescription`.
struct AppRefusal {
  std::string error;
  std::string description;
};

struct AppCheck {
  std::string udid;  // this phone's
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The refusal of the app folder `app`, or nothing when the phone takes it.
std::optional<AppRefusal> check_app(const std::filesystem::path& app, const AppCheck& check);

// What seal_app_for_phone puts into the app.
struct AppSeal {
  std::string udid;          // listed in the profile
  bool all_devices = false;  // a profile for every device instead
  bool profile = true;       // false: the app and its extensions get none
  std::string team = "TEAM123456";
  // The identifier in the profile's application-identifier after the team;
  // empty: the bundle's own.
  std::string app_id;
  std::chrono::system_clock::time_point expires = std::chrono::system_clock::now() + std::chrono::hours(24 * 7);
  // false: the code is signed with a certificate the profile does not list.
  bool listed_certificate = true;
  // false: the profile is signed under a root the phone does not trust.
  bool trusted_profile = true;
};

// Gives the app folder (and each bundle nested in it) an executable with a
// code signature by a test development certificate, a profile under the
// developer root that lists it and a seal over its files, in the forms the
// phone's checks read. The executable named by Info.plist is replaced by a
// small signed one; every other file is kept and sealed as it is.
void seal_app_for_phone(const std::filesystem::path& app, const AppSeal& seal);

}  // namespace fakes::phone
