// The PKCS#12 key store: private keys with their certificate chains, trusted
// certificates and secret keys under text aliases, written as one PFX
// (RFC 7292) under a password. It only writes; nothing reads a PFX back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tandril_p12_keystore/error.hpp"
#include "vz/result.hpp"

namespace tandril_p12_keystore {

struct StoredCertificate {
  std::string der;      // unchanged
  std::string subject;  // "C=US, O=Org, CN=Name"
  std::string issuer;

  // X509Error when the bytes are not one X.509 certificate.
  static vz::Result<StoredCertificate> from_der(std::string_view der);
};

struct StoredPrivateKey {
  std::string der;  // a PKCS#8 PrivateKeyInfo, unchanged

  // InvalidPrivateKey when the bytes are not one DER PrivateKeyInfo.
  static vz::Result<StoredPrivateKey> from_der(std::string_view der);
};

struct KeyChain {
  StoredPrivateKey key;
  std::string local_key_id;
  // The first is the key's own certificate; it carries the local key id.
  std::vector<StoredCertificate> certificates;

  static KeyChain create(std::string local_key_id, StoredPrivateKey key, std::vector<StoredCertificate> certificates);
};

enum class SecretKind {
  Aes,
  Aes128Cbc,
  Aes192Cbc,
  Aes256Cbc,
  DesCbc,
  DesEde3Cbc,
  BlowfishCbc,
  Rc2Cbc,
  Rc4,
  Camellia256Cbc,
  HmacSha1,
  HmacSha224,
  HmacSha256,
  HmacSha384,
  HmacSha512,
  Other,  // the algorithm named by StoredSecret::other_oid
};

struct StoredSecret {
  SecretKind kind = SecretKind::Aes;
  std::string other_oid;  // dotted; used with SecretKind::Other only
  std::string value;      // the raw secret key
  std::string local_key_id;
};

// The OID of a secret's algorithm in dotted form.
std::string secret_kind_oid(const StoredSecret& secret);

struct TrustedCert {
  StoredCertificate certificate;
};

using StoreEntry = std::variant<TrustedCert, KeyChain, StoredSecret>;

// Entries by alias, in byte order of the aliases' UTF-8 text.
class P12Store {
 public:
  // Stores `entry` and gives back the one it replaced.
  std::optional<StoreEntry> insert(std::string alias, StoreEntry entry);
  const std::map<std::string, StoreEntry>& entries() const { return entries_; }

 private:
  std::map<std::string, StoreEntry> entries_;
};

enum class ContentEncryption {
  Pbes2Aes256Cbc,
  // The two legacy schemes exist for reading old files' counterparts in
  // tests; the program itself always writes PBES2.
  PbeSha1Rc2_40,
  PbeSha1TripleDesCbc,
};

enum class MacDigest { Sha1, Sha256 };

struct PfxWriteOptions {
  std::string password;
  ContentEncryption encryption = ContentEncryption::Pbes2Aes256Cbc;
  uint32_t encryption_iterations = 10'000;
  MacDigest mac = MacDigest::Sha256;
  uint32_t mac_iterations = 10'000;
};

// The PFX as DER. Reads the store and changes nothing in it.
vz::Result<std::string> write_pfx(const P12Store& store, const PfxWriteOptions& options);

// The largest PBES2 iteration count that write_pfx accepts.
inline constexpr uint32_t kMaxPbes2Iterations = 100'000'000;

// The signing identity as a recognised sideloading app reads it: the
// certificate and its PKCS#8 key under the alias "tandril", local key id the
// first 8 bytes of the key's SHA-1, PBES2 and HMAC-SHA-256 at 10,000
// iterations, under the certificate's machine id. An empty machine id is
// refused, since the key would be readable by anyone.
vz::Result<std::string> write_identity_pfx(std::string_view certificate_der, std::string_view private_key_der,
                                           std::string_view machine_id);

// The BMPString bytes (UTF-16 big-endian) of `text`, each character above
// U+FFFF replaced by "?"; nothing when the text holds U+FFFF or is not UTF-8.
std::optional<std::string> bmp_friendly_name(std::string_view text);

}  // namespace tandril_p12_keystore
