// The sideloading apps that re-sign other apps on the phone by themselves:
// how they are recognised, and what of the signing identity, the app group
// and the phone is put into their bundles before they are signed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandril/sideload/bundle.hpp"
#include "tandril/sideload/cert_identity.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"

namespace tandril::sideload {

inline constexpr std::string_view kSideStoreBundleId = "com.SideStore.SideStore";
inline constexpr std::string_view kStikStoreBundleId = "app.stik.store";
inline constexpr std::string_view kAltStoreBundleId = "com.rileytestut.AltStore";
inline constexpr std::string_view kLiveContainerBundleId = "com.kdt.livecontainer";

// "SideStore", "SideStore+LiveContainer", "LiveContainer", "AltStore", "StikStore".
std::string_view display(SpecialApp kind);

// The kind of the main bundle, from its identifier before it is rewritten.
std::optional<SpecialApp> detect_special_app(const Bundle& main);

// The profile of one App ID other than the main one, with the entitlements
// that its bundle is signed with.
struct ProfileEntry {
  std::string bundle_identifier;
  std::string profile;  // the signed profile's bytes
  vz::PlistDict entitlements;
};

// Puts the app group, the signing identity as PKCS#12 (under the identity's
// machine id as password), the pairing file and the phone's UDID into the
// bundles of a special app. The Info.plist changes stay in memory.
vz::Status apply_special_app(Bundle& main, SpecialApp kind, const std::string& group_identifier,
                             const CertificateIdentity& identity, const std::optional<std::string>& pairing_file,
                             const std::optional<std::string>& device_udid);

// The 128 keychain access groups of the LiveContainer kinds, set in the main
// entitlements and in those of the first "LiveProcess" profile entry.
void add_live_container_groups(std::optional<SpecialApp> kind, const std::string& team_id,
                               vz::PlistDict& main_entitlements, std::vector<ProfileEntry>& entries);
std::vector<std::string> live_container_access_groups(const std::string& team_id);

// nonce (12 bytes) + AES-256-GCM ciphertext + tag (16 bytes), with the key
// SHA-256(machine_id) and a new random nonce on every call.
vz::Result<std::string> encrypt_pairing_file(std::string_view pairing_file, std::string_view machine_id);

}  // namespace tandril::sideload
