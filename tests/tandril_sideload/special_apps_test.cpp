/*
 * Checks the extra treatment given to certain apps before signing, from recognising the kind to
 * changing the bundle and its entitlements, and the choice of a listed certificate that fits the
 * local key. detect_special_app derives a kind from identifiers; apply_special_app takes such a
 * kind and writes Info.plist keys and files into the bundle, while add_live_container_groups edits
 * entitlements. The bundles are built in memory, with temporary directories where files are
 * written. One test identity supplies the certificate and key, and its machine id serves both as
 * the archive password and as the source of the pairing file's encryption key.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "fixtures.hpp"
#include "tandril/error.hpp"
#include "tandril/sideload/special_apps.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/log.hpp"

using namespace tandril::sideload;
using sealtide_test::read_bytes;
using sealtide_test::TempDir;
using sealtide_test::test_ca;
using sealtide_test::write_bytes;

namespace {

// The identifier is the sole Info.plist entry, which later lets a size of 1 prove that nothing was
// added.
Bundle bundle(const std::string& id, fs::path path = {}) {
  Bundle b;
  b.info.set("CFBundleIdentifier", id);
  b.path = std::move(path);
  return b;
}

// The test CA's leaf (serial 3) and its key.
CertificateIdentity identity(std::string machine_id) {
  BIO* kb = BIO_new_mem_buf(test_ca().leaf_key_pem.data(), static_cast<int>(test_ca().leaf_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // PrivateKey takes over the parsed key and frees it with EVP_PKEY_free.
  return CertificateIdentity{PrivateKey(key, EVP_PKEY_free), *certificate_from_der(test_ca().leaf_der),
                             std::move(machine_id), "Velto Zozevadir"};
}

// The certificate and key inside a PKCS#12 file opened with `password`.
bool opens_with(const std::string& p12, const std::string& password) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(p12.data());
  // d2i_PKCS12 advances the pointer it is given, so it gets the local `p`.
  PKCS12* parsed = d2i_PKCS12(nullptr, &p, static_cast<long>(p12.size()));
  if (!parsed) return false;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // A wrong password makes PKCS12_parse return 0 and leaves both outputs null. With the right one,
  // the key must also belong to the certificate.
  bool ok = PKCS12_parse(parsed, password.c_str(), &key, &cert, nullptr) == 1 && key && cert &&
            X509_check_private_key(cert, key) == 1;
  // The OpenSSL free functions accept null, so the failed parse needs no separate path.
  EVP_PKEY_free(key);
  X509_free(cert);
  PKCS12_free(parsed);
  return ok;
}

// Opens data laid out as a 12 byte nonce, the ciphertext and a 16 byte tag, using AES-256-GCM with
// the SHA-256 of the machine id as the 32 byte key. A wrong key or altered bytes give the marker
// text instead of the plaintext.
std::string decrypt(const std::string& sealed, const std::string& machine_id) {
  std::string key = tandril::util::crypto::sha256(machine_id);
  // 12 + 16 = 28 bytes are not ciphertext, so 42 sealed bytes leave 14. The input must hold at
  // least 28 bytes, since the subtraction is unsigned.
  std::string out(sealed.size() - 28, '\0');
  auto* u = reinterpret_cast<const unsigned char*>(sealed.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The nonce length has to be set before the nonce itself is passed in, hence the two init calls.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), u);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, u + 12, static_cast<int>(out.size()));
  // The expected tag must be in place before the final call, because that is where it is checked.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(u + sealed.size() - 16));
  bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : "<tag mismatch>";
}

// The result is null when the key is absent and otherwise points into the bundle, so it lasts no
// longer than that entry.
const vz::Plist* key(const Bundle& b, const char* k) { return b.info.find(k); }

}  // namespace

// The main identifier wins when it names SideStore itself, even with the SideStore framework
// present. Otherwise that framework decides, whatever the main identifier is and even if there is
// none. The last case shows that identifiers are compared with regard to letter case.
TEST(SpecialApps, KindsFromTheMainIdentifierAndFrameworks) {
  struct Case {
    std::optional<std::string> main;
    std::vector<std::string> frameworks;
    std::optional<SpecialApp> kind;
  };
  Case cases[] = {
      {"com.SideStore.SideStore", {"com.SideStore.SideStore"}, SpecialApp::SideStore},
      {"app.stik.store", {}, SpecialApp::StikStore},
      {"com.rileytestut.AltStore", {}, SpecialApp::AltStore},
      {"com.kdt.livecontainer", {}, SpecialApp::LiveContainer},
      {"com.kdt.livecontainer", {"x.y", "com.SideStore.SideStore"}, SpecialApp::SideStoreLiveContainer},
      {"com.example.any", {"com.SideStore.SideStore"}, SpecialApp::SideStoreLiveContainer},
      {std::nullopt, {"com.SideStore.SideStore"}, SpecialApp::SideStoreLiveContainer},
      {std::nullopt, {}, std::nullopt},
      {"com.example.app", {"com.sidestore.sidestore"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Bundle main;
    if (c.main) main.info.set("CFBundleIdentifier", *c.main);
    // These frameworks have no path, so detection has to work from the identifiers alone.
    for (const auto& f : c.frameworks) main.frameworks.push_back(bundle(f));
    EXPECT_EQ(detect_special_app(main), c.kind) << c.main.value_or("(none)");
  }
  EXPECT_EQ(kAltStoreBundleId.size(), 24u);
  EXPECT_EQ(kLiveContainerBundleId.size(), 21u);
  EXPECT_EQ(display(SpecialApp::SideStoreLiveContainer), "SideStore+LiveContainer");
}

// The kind is passed in while the bundle keeps a neutral identifier and the framework is always
// present, so the outcome depends on the kind argument alone.
TEST(SpecialApps, EachKindGetsItsKeysAndFiles) {
  struct Case {
    SpecialApp kind;
    const char* cert_key;     // nullptr: none
    const char* p12;          // nullptr: none
    bool app_groups;
    bool into_framework;
  };
  Case cases[] = {
      {SpecialApp::SideStore, "ALTCertificateID", "ALTCertificate.p12", true, false},
      {SpecialApp::SideStoreLiveContainer, "ALTCertificateID", "ALTCertificate.p12", true, true},
      {SpecialApp::AltStore, "ALTCertificateID", "ALTCertificate.p12", true, false},
      {SpecialApp::StikStore, "MachineID", "Certificate.p12", false, false},
      {SpecialApp::LiveContainer, nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    TempDir d;
    fs::create_directories(d / "App.app/Frameworks/SideStore.framework");
    fs::create_directories(d / "App.app/PlugIns/W.appex");
    // An archive already sits where SideStore and AltStore write theirs, with wider permissions.
    // It has to be replaced and its mode narrowed for those two, and left as it is for
    // LiveContainer.
    write_bytes(d / "App.app/ALTCertificate.p12", "shipped with the app");
    fs::permissions(d / "App.app/ALTCertificate.p12", fs::perms(0644));
    Bundle main = bundle("com.example.app", d / "App.app");
    main.app_extensions.push_back(bundle("com.example.app.w", d / "App.app/PlugIns/W.appex"));
    main.frameworks.push_back(bundle("com.SideStore.SideStore", d / "App.app/Frameworks/SideStore.framework"));
    vz::log::ScopedCapture logs;
    vz::Status st = apply_special_app(main, c.kind, "group.com.example.app.TEAM", identity("MACHINE-ID"),
                                      std::nullopt, std::nullopt);
    ASSERT_TRUE(st) << tandril::report_text(st.error());
    std::string name(display(c.kind));
    // With SideStore inside LiveContainer, the certificate key and the archive go into the
    // framework, not the main app.
    Bundle& target = c.into_framework ? main.frameworks[0] : main;
    // The app group is wanted in the main app and in its extension, even when the certificate goes
    // into the framework.
    for (const Bundle* b : {&main, &main.app_extensions[0]}) {
      const vz::Plist* groups = key(*b, "ALTAppGroups");
      if (c.app_groups) {
        ASSERT_NE(groups, nullptr) << name;
        EXPECT_EQ(*groups, vz::Plist(vz::PlistArray{"group.com.example.app.TEAM"}));
      } else {
        EXPECT_EQ(groups, nullptr) << name;
      }
    }
    if (!c.cert_key) {
      // Just the identifier set by the helper is left, so no key was added.
      EXPECT_EQ(main.info.size(), 1u) << name;
      EXPECT_TRUE(logs.events().empty()) << name;
      // Any regular file other than the planted one would mean that something was written for a
      // kind that needs nothing.
      for (auto& entry : fs::recursive_directory_iterator(d.path()))
        if (entry.is_regular_file()) { EXPECT_EQ(entry.path(), d / "App.app/ALTCertificate.p12") << name; }
      EXPECT_EQ(read_bytes(d / "App.app/ALTCertificate.p12"), "shipped with the app");
      continue;
    }
    // The value is the serial number of the test leaf, 3, as text.
    EXPECT_EQ(*key(target, c.cert_key)->as_string(), "3") << name;
    std::string p12 = read_bytes(target.path / c.p12);
    EXPECT_TRUE(opens_with(p12, "MACHINE-ID")) << name;
    // The archive must really be protected: an empty password may not open it.
    EXPECT_FALSE(opens_with(p12, "")) << name;
    struct stat st_p12 {};
    ASSERT_EQ(::stat((target.path / c.p12).c_str(), &st_p12), 0);
    // The check matters most where the 0644 file existed, since overwriting a file's contents
    // alone keeps its old mode.
    EXPECT_EQ(st_p12.st_mode & 0777, 0600u) << "the archive holds the private key";
    EXPECT_TRUE(logs.contains(vz::log::Level::Info, "tandril::sideload::application",
                              "Injecting certificate for " + name));
    // The machine id is the archive's password, so no log message may contain it.
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("MACHINE-ID"), std::string::npos) << e.message;
  }
}

// The pairing file and the device id are independent: a missing one costs a warning and is left
// out, while the other is still written and the call succeeds.
TEST(SpecialApps, AltStorePairingFileAndUdid) {
  TempDir d;
  fs::create_directories(d / "App.app");
  Bundle main = bundle("com.rileytestut.AltStore", d / "App.app");
  vz::log::ScopedCapture logs;
  ASSERT_TRUE(apply_special_app(main, SpecialApp::AltStore, "g", identity("MID"), std::nullopt, "00008030-ABC"));
  EXPECT_EQ(*key(main, "ALTDeviceId")->as_string(), "00008030-ABC");
  EXPECT_FALSE(fs::exists(d / "App.app/ALTPairingFile.dat"));
  EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "tandril::sideload::application",
                            "Pairing file is required for AltStore remote AltServer setup, but was not provided"));

  // A fresh bundle in the same directory, so the device id set on the first one can't carry over.
  Bundle again = bundle("com.rileytestut.AltStore", d / "App.app");
  ASSERT_TRUE(apply_special_app(again, SpecialApp::AltStore, "g", identity("MID"), std::string("pairing record"),
                                std::nullopt));
  std::string first = read_bytes(d / "App.app/ALTPairingFile.dat");
  // 12 bytes of nonce, 14 for "pairing record" and 16 of tag: GCM does not pad, so the ciphertext
  // is as long as the text.
  EXPECT_EQ(first.size(), 12 + 14 + 16u);
  EXPECT_EQ(decrypt(first, "MID"), "pairing record");
  EXPECT_EQ(key(again, "ALTDeviceId"), nullptr);
  EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "tandril::sideload::application",
                            "Device UDID is required for AltStore remote AltServer setup, but was not provided"));
  ASSERT_TRUE(apply_special_app(again, SpecialApp::AltStore, "g", identity("MID"), std::string("pairing record"),
                                std::nullopt));
  // Key and text are the same in both writes, so the nonce is what makes the output differ;
  // repeating one under the same key would break GCM's protection.
  EXPECT_NE(read_bytes(d / "App.app/ALTPairingFile.dat"), first) << "a new nonce on every write";
}

TEST(SpecialApps, NoArchiveWithoutAPassword) {
  TempDir d;
  fs::create_directories(d / "App.app");
  Bundle main = bundle("com.SideStore.SideStore", d / "App.app");
  // The empty machine id would be the archive's password. The call has to fail and leave no file
  // behind.
  vz::Status st = apply_special_app(main, SpecialApp::SideStore, "g", identity(""), std::nullopt, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to encode cert as p12");
  EXPECT_FALSE(fs::exists(d / "App.app/ALTCertificate.p12"));
}

// The first group has no number and the others run from 1 to 127, which makes 128.
TEST(SpecialApps, LiveContainerKeychainGroups) {
  std::vector<std::string> groups = live_container_access_groups("A1B2C3D4E5");
  ASSERT_EQ(groups.size(), 128u);
  EXPECT_EQ(groups[0], "A1B2C3D4E5.com.kdt.livecontainer.shared");
  EXPECT_EQ(groups[1], "A1B2C3D4E5.com.kdt.livecontainer.shared.1");
  EXPECT_EQ(groups[127], "A1B2C3D4E5.com.kdt.livecontainer.shared.127");

  vz::PlistDict main;
  // The old value is there to be replaced: appending to it would give 129 groups.
  main.set("keychain-access-groups", vz::PlistArray{"old"});
  // The first entry does not end in ".LiveProcess", the second does, and the third does as well
  // but comes too late.
  std::vector<ProfileEntry> entries = {{"com.kdt.livecontainer.A1B2C3D4E5.widget", "", {}},
                                       {"com.kdt.livecontainer.A1B2C3D4E5.LiveProcess", "", {}},
                                       {"com.kdt.livecontainer.A1B2C3D4E5.LiveProcess2.LiveProcess", "", {}}};
  add_live_container_groups(SpecialApp::LiveContainer, "A1B2C3D4E5", main, entries);
  EXPECT_EQ(main.find("keychain-access-groups")->as_array()->size(), 128u);
  EXPECT_TRUE(entries[0].entitlements.empty());
  EXPECT_EQ(entries[1].entitlements.find("keychain-access-groups")->as_array()->size(), 128u);
  EXPECT_TRUE(entries[2].entitlements.empty()) << "only the first LiveProcess entry";

  vz::log::ScopedCapture logs;
  vz::PlistDict other;
  // Neither identifier fits: "Process" is shorter than the ending sought, and "LiveProcessor"
  // merely contains the word.
  std::vector<ProfileEntry> none = {{"Process", "", {}}, {"com.x.LiveProcessor", "", {}}};
  add_live_container_groups(SpecialApp::SideStoreLiveContainer, "T", other, none);
  // The main entitlements get their groups even though no LiveProcess entry was found; that costs
  // a warning, not the whole step.
  EXPECT_EQ(other.find("keychain-access-groups")->as_array()->size(), 128u);
  EXPECT_TRUE(logs.contains(vz::log::Level::Warn, "tandril::sideload::sign", "Could not find LiveProcess profile"));
  vz::PlistDict untouched;
  // SideStore alone, or no special kind at all, leaves the entitlements as they were.
  add_live_container_groups(SpecialApp::SideStore, "T", untouched, none);
  add_live_container_groups(std::nullopt, "T", untouched, none);
  EXPECT_TRUE(untouched.empty());
}

// A record has to carry content, a machine id, the right machine name and a certificate whose
// public key equals the given form. The first one that meets all four is returned.
TEST(CertificateMatching, FirstLiveCertificateOfThisMachineHoldingTheKey) {
  CertificateIdentity id = identity("M");
  // The test leaf belongs to this private key, so records holding `leaf` match by key and the
  // intermediate's certificate does not.
  std::string form = *public_key_comparison_form(id.private_key.get());
  auto record = [](std::optional<std::string> content, std::optional<std::string> machine_name,
                   std::optional<std::string> machine_id, std::string serial) {
    DevelopmentCertificate c;
    c.cert_content = std::move(content);
    c.machine_name = std::move(machine_name);
    c.machine_id = std::move(machine_id);
    c.serial_number = std::move(serial);
    return c;
  };
  const std::string leaf = test_ca().leaf_der, other_key = test_ca().intermediate_der;
  // The first four records each miss one condition. The last two both fit, so the answer "5" also
  // proves that list order decides.
  std::vector<DevelopmentCertificate> listed = {
      record(leaf, "Another Mac", "X", "1"),         // another machine name
      record(leaf, "Velto Zozevadir", std::nullopt, "2"),  // no machine id
      record(std::nullopt, "Velto Zozevadir", "X", "3"),   // no content
      record(other_key, "Velto Zozevadir", "X", "4"),      // another key
      record(leaf, "Velto Zozevadir", "X", "5"),
      record(leaf, "Velto Zozevadir", "Y", "6"),
  };
  auto match = find_matching_certificate(listed, "Velto Zozevadir", form);
  ASSERT_TRUE(match && *match);
  EXPECT_EQ((*match)->record.serial_number, "5");
  // An empty wanted name and a record without a name are treated as equal.
  auto unnamed = find_matching_certificate({record(leaf, std::nullopt, "X", "8")}, "", form);
  ASSERT_TRUE(unnamed && *unnamed) << "an absent machine name counts as empty text";
  EXPECT_EQ((*unnamed)->record.serial_number, "8");

  // A considered record that does not decode fails the matching.
  listed.insert(listed.begin() + 4, record(std::string("junk"), "Velto Zozevadir", "X", "7"));
  // The junk record was put at index 4, just before record "5", so it is reached before any match.
  // Its name and machine id fit, so it is decoded, and the failure ends the search instead of
  // moving on to "5".
  EXPECT_FALSE(find_matching_certificate(listed, "Velto Zozevadir", form));
}
