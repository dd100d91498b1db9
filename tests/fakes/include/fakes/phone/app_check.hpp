// What the simulated phone checks of a staged app before it installs it, as a
// phone does: the main executable and every nested bundle carry a code
// signature whose pages match their code, whose special slots match the
// Info.plist, the seal and the signature's own blobs, and whose CMS signature
// holds and names the hash of every code directory; and a seal that matches
// their files. The main app and its extensions carry a provisioning profile
// signed under the trusted root (by default the developer root of
// identity.hpp) for this phone and this app, which lists the certificate that
// signed their code and their frameworks' code, names the team of their code
// and grants every entitlement their code claims. And, for tests that install
// apps without the project's signer, a way to make an app folder pass those
// checks.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vz/plist.hpp"

namespace fakes::phone {

struct Authority;

// Why the phone turns an app down: the reply's `Error` and `ErrorDescription`.
struct AppRefusal {
  std::string error;
  std::string description;
};

struct AppCheck {
  std::string udid;  // this phone's
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // The certificate (DER) of the root that profiles must be signed under;
  // empty: the developer root.
  std::string trusted_root;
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
  // The team named in the code directories; empty: `team`.
  std::string code_team;
  // Set in the profile's Entitlements over the ones it grants anyway
  // (application-identifier, team-identifier, get-task-allow true and the
  // team's keychain groups).
  vz::PlistDict profile_entitlements;
  // Set in what the code of the app and its extensions claims over what
  // their profile grants (frameworks claim nothing).
  vz::PlistDict code_entitlements;
  // Claimed by the code of the app and its extensions in a DER entitlements
  // blob as well: what the XML blob claims with these set over it. Nothing:
  // no DER blob.
  std::optional<vz::PlistDict> der_entitlements;
  // false: the code directories leave the Info.plist slot zero.
  bool info_slot = true;
  // How the CMS signature names the hashes of the code directories.
  enum class CdHashes { Listed, Missing, WrongList, WrongDigests } cdhashes = CdHashes::Listed;
  // The root under which the profile is signed; nullptr: the developer root.
  const Authority* profile_root = nullptr;
};

// Gives the app folder (and each bundle nested in it) an executable with a
// code signature by a test development certificate (a SHA-1 and a SHA-256
// code directory, the requirements and the entitlements), a profile under the
// developer root that lists it and a seal over its files, in the forms the
// phone's checks read. The executable named by Info.plist is replaced by a
// small signed one; every other file is kept and sealed as it is.
void seal_app_for_phone(const std::filesystem::path& app, const AppSeal& seal);

}  // namespace fakes::phone
