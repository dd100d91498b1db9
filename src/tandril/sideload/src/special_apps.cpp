// Recognising the sideloading apps and putting their signing material in.
#include "tandril/sideload/special_apps.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "tandril/error.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

namespace tandril::sideload {

namespace {

constexpr std::string_view kLog = "tandril::sideload::application";

// Separates failed encryption or random data from failed file work.
enum class SpecialAppError { Crypto, Io };

// Creates or truncates `name` in `dir` (never through a link), readable by
// its owner only, and writes `bytes`.
vz::Status write_bundle_file(const fs::path& dir, const std::string& name, std::string_view bytes) {
  fs::path p = dir / name;
  // The mode given here counts only when the file is created, which is why fchmod follows.
  // O_NOFOLLOW guards the last path component, not the directories above it.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return wrap(vz::Error(SpecialAppError::Io, vz::errno_text(errno)), "Failed to create " + name);
  // A file of that name that came with the app keeps no wider mode.
  if (::fchmod(fd, 0600) != 0) {
    // close may change errno, so the original cause is saved first.
    int err = errno;
    ::close(fd);
    return wrap(vz::Error(SpecialAppError::Io, vz::errno_text(err)), "Failed to create " + name);
  }
  // write may accept fewer bytes than asked. If 4096 of 10000 go through, the next round starts at
  // offset 4096 with 5904 left. Empty input skips the loop and leaves an empty file.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return wrap(vz::Error(SpecialAppError::Io, vz::errno_text(err)), "Failed to write " + name);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return wrap(vz::Error(SpecialAppError::Io, vz::errno_text(errno)), "Failed to write " + name);
  return vz::ok();
}

// Picks the bundle that receives the certificate: the embedded SideStore framework for the
// combined app, the main bundle for the others. The pointer refers into main and lasts only while
// its frameworks list is left unchanged. Null means no framework has the SideStore identifier.
Bundle* target_bundle(Bundle& main, SpecialApp kind) {
  if (kind != SpecialApp::SideStoreLiveContainer) return &main;
  for (Bundle& f : main.frameworks)
    if (f.bundle_identifier() == kSideStoreBundleId) return &f;
  return nullptr;
}

}  // namespace

std::string_view display(SpecialApp kind) {
  switch (kind) {
    case SpecialApp::SideStore: return "SideStore";
    case SpecialApp::SideStoreLiveContainer: return "SideStore+LiveContainer";
    case SpecialApp::LiveContainer: return "LiveContainer";
    case SpecialApp::AltStore: return "AltStore";
    case SpecialApp::StikStore: return "StikStore";
  }
  return "";
}

// The order decides the answer. The embedded framework is looked for before the LiveContainer
// identifier, since otherwise a LiveContainer that carries SideStore would be reported as plain
// LiveContainer. A main bundle without an identifier matches no direct comparison but can still be
// recognised through a framework.
std::optional<SpecialApp> detect_special_app(const Bundle& main) {
  std::optional<std::string> id = main.bundle_identifier();
  if (id == kStikStoreBundleId) return SpecialApp::StikStore;
  if (id == kSideStoreBundleId) return SpecialApp::SideStore;
  if (id == kAltStoreBundleId) return SpecialApp::AltStore;
  for (const Bundle& f : main.frameworks)
    if (f.bundle_identifier() == kSideStoreBundleId) return SpecialApp::SideStoreLiveContainer;
  if (id == kLiveContainerBundleId) return SpecialApp::LiveContainer;
  return std::nullopt;
}

// The output is the 12-byte nonce, then the ciphertext, then the 16-byte tag. GCM keeps the length
// of its input, so a 100-byte pairing file gives 128 bytes. A reader needs the same machine id,
// since its SHA-256 is the AES-256 key.
vz::Result<std::string> encrypt_pairing_file(std::string_view pairing_file, std::string_view machine_id) {
  std::string key = util::crypto::sha256(machine_id);
  std::string out(12 + pairing_file.size() + 16, '\0');
  unsigned char* nonce = reinterpret_cast<unsigned char*>(out.data());
  // The key is the same on each call with one machine id, and GCM must not repeat a nonce under
  // one key, so a fresh one is drawn each time.
  if (::getrandom(nonce, 12, 0) != 12) return vz::Error(SpecialAppError::Crypto, "no random nonce: " + vz::errno_text(errno));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  // The steps depend on their order: the cipher is chosen first so the nonce length can be set,
  // then key and nonce go in, and the tag exists only after the final step. The chain stops at the
  // first failure.
  bool good = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nonce + 12, &n, reinterpret_cast<const unsigned char*>(pairing_file.data()),
                                static_cast<int>(pairing_file.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, nonce + 12 + n, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, nonce + 12 + pairing_file.size()) == 1;
  // Runs on success and failure alike, and accepts the null left by a failed allocation.
  EVP_CIPHER_CTX_free(ctx);
  if (!good) return vz::Error(SpecialAppError::Crypto, "could not encrypt the pairing file");
  return out;
}

vz::Status apply_special_app(Bundle& main, SpecialApp kind, const std::string& group_identifier,
                             const CertificateIdentity& identity, const std::optional<std::string>& pairing_file,
                             const std::optional<std::string>& device_udid) {
  // The app group goes into the main bundle and its extensions alike. StikStore and plain
  // LiveContainer do not get this entry.
  if (kind == SpecialApp::SideStore || kind == SpecialApp::SideStoreLiveContainer || kind == SpecialApp::AltStore) {
    main.info.set("ALTAppGroups", vz::PlistArray{group_identifier});
    for (Bundle* e : main.all_app_extensions()) e->info.set("ALTAppGroups", vz::PlistArray{group_identifier});
  }
  // Plain LiveContainer leaves with its bundle untouched; its keychain groups are handled by
  // add_live_container_groups.
  if (kind == SpecialApp::LiveContainer) return vz::ok();

  vz::log::info(kLog, "Injecting certificate for {}", display(kind));
  // If the combined app has no matching framework, the certificate step is skipped and the call
  // still succeeds.
  if (Bundle* target = target_bundle(main, kind)) {
    bool stik = kind == SpecialApp::StikStore;
    // Both property names receive the certificate's serial number in hex; for StikStore,
    // "MachineID" does not hold identity.machine_id.
    target->info.set(stik ? "MachineID" : "ALTCertificateID", certificate_identifier(identity.certificate.get()));
    // The archive holds the signing key: it is only written under a password.
    if (identity.machine_id.empty())
      return wrap(message("the certificate has no machine id to protect the archive with"),
                  "Failed to encode cert as p12");
    // The machine id is the archive password, so whoever opens the archive needs that value.
    auto p12 = identity.export_pkcs12(identity.machine_id);
    if (!p12) return wrap(p12.error(), "Failed to encode cert as p12");
    VZ_TRY_STATUS(write_bundle_file(target->path, stik ? "Certificate.p12" : "ALTCertificate.p12", *p12));
  }

  if (kind == SpecialApp::AltStore) {
    if (pairing_file) {
      vz::log::info(kLog, "Injecting pairing file for AltStore");
      // This relies on the empty machine id check above, which AltStore always passes through
      // because its target is the main bundle.
      VZ_TRY(std::string sealed, encrypt_pairing_file(*pairing_file, identity.machine_id));
      VZ_TRY_STATUS(write_bundle_file(main.path, "ALTPairingFile.dat", sealed));
    } else {
      // A missing pairing file or UDID only produces a warning, so the app can still be prepared
      // without the remote setup.
      vz::log::warn(kLog, "Pairing file is required for AltStore remote AltServer setup, but was not provided");
    }
    if (device_udid) main.info.set("ALTDeviceId", *device_udid);
    else vz::log::warn(kLog, "Device UDID is required for AltStore remote AltServer setup, but was not provided");
  }
  return vz::ok();
}

// Returns 128 names: the plain ".shared" group first, then the same name with ".1" to ".127"
// added.
std::vector<std::string> live_container_access_groups(const std::string& team_id) {
  std::string base = team_id + "." + std::string(kLiveContainerBundleId) + ".shared";
  std::vector<std::string> out{base};
  for (int n = 1; n <= 127; ++n) out.push_back(base + "." + std::to_string(n));
  return out;
}

void add_live_container_groups(std::optional<SpecialApp> kind, const std::string& team_id,
                               vz::PlistDict& main_entitlements, std::vector<ProfileEntry>& entries) {
  if (kind != SpecialApp::SideStoreLiveContainer && kind != SpecialApp::LiveContainer) return;
  vz::PlistArray groups;
  for (std::string& g : live_container_access_groups(team_id)) groups.emplace_back(std::move(g));
  // The list is copied here because the matching profile entry below takes the original by move.
  main_entitlements.set("keychain-access-groups", groups);
  for (ProfileEntry& e : entries) {
    if (e.bundle_identifier.size() > 10 && e.bundle_identifier.ends_with("LiveProcess")) {
      e.entitlements.set("keychain-access-groups", std::move(groups));
      // Only the first matching entry gets the groups. Going on would use a list that has already
      // been moved away.
      return;
    }
  }
  // Reached when no entry matched; the main entitlements keep the groups all the same.
  vz::log::warn("tandril::sideload::sign", "Could not find LiveProcess profile");
}

}  // namespace tandril::sideload
