/*
 * Checks how a signing key is made, stored and found again, and what is derived from it: the
 * certificate request, the public key form used for comparison and the identifier of a
 * certificate. load_or_create_key works on a storage entry whose name comes from key_entry_name,
 * so a second call with the same storage and Apple ID has to return the same key. The tests that
 * need a storage start with an empty one in memory, except the last, which repeats the round trip
 * through a real keychain.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "../tandril/memory_storage.hpp"
#include "../tandril/secret_service.hpp"
#include "tandril/sideload/signing_key.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/log.hpp"
#include "vz/openssl_ptr.hpp"

using namespace tandril::sideload;
using tandril_test::MemoryStorage;

namespace {

// A self-signed certificate for `key` with the given serial number.
Certificate make_cert(EVP_PKEY* key, long serial) {
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  // The certificate takes its own reference to the key, so the caller still owns `key` and may
  // free it first.
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  return Certificate(x, X509_free);
}

}  // namespace

TEST(SigningKey, EntryNameIsTheHexDigestOfTheExactAppleId) {
  std::string a = key_entry_name("someone@example.com");
  // 64 hex digits of a SHA-256 digest plus the four characters of "/key" make 68.
  EXPECT_EQ(a.size(), 68u);
  EXPECT_EQ(a.substr(64), "/key");
  EXPECT_EQ(a.substr(0, 64), tandril::util::crypto::to_hex(tandril::util::crypto::sha256("someone@example.com")));
  // The slash at index 64 is the first character outside the set, which also proves that the
  // digits are lower case.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), 64u);
  // Neither letter case nor a trailing space is normalised before hashing, so each spelling has an
  // entry of its own.
  EXPECT_NE(a, key_entry_name("Someone@example.com"));
  EXPECT_NE(a, key_entry_name("someone@example.com "));
}

TEST(SigningKey, MadeOnceStoredAsPkcs8AndReadBack) {
  MemoryStorage storage;
  vz::log::ScopedCapture logs;
  auto first = load_or_create_key(storage, "a@example.com");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(EVP_PKEY_get_bits(first->get()), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(first->get()), EVP_PKEY_RSA);
  EXPECT_TRUE(logs.events().empty()) << "nothing is logged when a key is made";

  auto stored = storage.get_data(key_entry_name("a@example.com"));
  ASSERT_TRUE(stored && *stored);
  // get_data hands back the raw DER bytes, so they compare directly with a fresh encoding of the
  // key.
  EXPECT_EQ(**stored, *private_key_pkcs8_der(first->get()));

  auto second = load_or_create_key(storage, "a@example.com");
  ASSERT_TRUE(second);
  EXPECT_EQ(EVP_PKEY_eq(first->get(), second->get()), 1);
  EXPECT_TRUE(logs.contains(vz::log::Level::Info, "tandril::sideload::cert_identity",
                            "Using existing private key from storage"));

  // After the entry is removed a new key is made.
  ASSERT_TRUE(storage.remove(key_entry_name("a@example.com")));
  auto third = load_or_create_key(storage, "a@example.com");
  ASSERT_TRUE(third);
  // EVP_PKEY_eq returns 0 for different keys and negative values for keys it can't compare, hence
  // the test against 1.
  EXPECT_NE(EVP_PKEY_eq(first->get(), third->get()), 1);
}

TEST(SigningKey, StoredValueThatIsNoRsaKeyFailsAndStays) {
  // A P-256 key in PKCS#8 is well formed, so the failure below comes from the key type and not
  // from broken DER.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  vz::OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(EVP_PKEY2PKCS8(ec));
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself; it is copied into a string
  // before OPENSSL_free releases it.
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  std::string ec_der(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  EVP_PKEY_free(ec);

  MemoryStorage storage;
  std::string entry = key_entry_name("a@example.com");
  ASSERT_TRUE(storage.set_data(entry, ec_der));
  // The second round shows that the first failure did not quietly replace the entry with a new
  // key.
  for (int i = 0; i < 2; ++i) {
    auto key = load_or_create_key(storage, "a@example.com");
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(KeyError::Decode)) << key.error().message();
  }
  EXPECT_EQ(**storage.get_data(entry), ec_der);

  // Here the text itself is unusable, a failure before any DER is read; the entry has to survive
  // this too.
  ASSERT_TRUE(storage.set(entry, "not base64 at all!"));
  EXPECT_FALSE(load_or_create_key(storage, "a@example.com"));
  EXPECT_EQ(**storage.get(entry), "not base64 at all!");
}

TEST(SigningKey, CertificateRequestAndPublicKeyForms) {
  MemoryStorage storage;
  PrivateKey key = *load_or_create_key(storage, "a@example.com");
  auto pem = generate_csr(key.get());
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  EXPECT_TRUE(pem->ends_with("-----END CERTIFICATE REQUEST-----\n"));
  size_t start = 0;
  // Walks the PEM line by line: a missing final newline fails the assertion, and the 64 character
  // limit applies to the base64 lines, not to the BEGIN and END markers.
  while (start < pem->size()) {
    size_t nl = pem->find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = pem->substr(start, nl - start);
    if (line.rfind("-----", 0) != 0) { EXPECT_LE(line.size(), 64u); }
    EXPECT_EQ(line.find('\r'), std::string::npos);
    start = nl + 1;
  }

  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  char subject[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req), subject, sizeof subject);
  // The comparison is letter for letter, including the order of the fields and their spelling.
  EXPECT_STREQ(subject, "/C=US/ST=STATE/L=LOCAL/O=ORGNIZATION/CN=CN");
  // The request keeps ownership of this key, so it is used before X509_REQ_free and not freed
  // separately.
  EVP_PKEY* carried = X509_REQ_get0_pubkey(req);
  // The request is signed with the private half of the key it carries, so it verifies against
  // itself.
  EXPECT_EQ(X509_REQ_verify(req, carried), 1);
  EXPECT_EQ(EVP_PKEY_eq(carried, key.get()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);
  X509_REQ_free(req);

  // The comparison form is the RSAPublicKey DER, equal to a certificate's.
  auto form = public_key_comparison_form(key.get());
  ASSERT_TRUE(form);
  // 0x30 is the DER tag of a SEQUENCE, which encloses the modulus and exponent.
  EXPECT_EQ(static_cast<unsigned char>((*form)[0]), 0x30);
  Certificate cert = make_cert(key.get(), 1);
  EXPECT_EQ(*certificate_public_key_form(cert.get()), *form);
  // A different Apple ID means a different entry, so the same storage yields a second, unrelated
  // key.
  PrivateKey other = *load_or_create_key(storage, "b@example.com");
  EXPECT_NE(*public_key_comparison_form(other.get()), *form);
}

TEST(SigningKey, CertificateIdentifierIsTheSerialInUpperHex) {
  MemoryStorage storage;
  PrivateKey key = *load_or_create_key(storage, "a@example.com");
  struct Case {
    long serial;
    const char* id;
  };
  // Leading zeros are dropped but inner ones stay: 0x0A0B is stored as the bytes 0A 0B and reads
  // "A0B". 0x9F0A12 has its top bit set, so DER puts a 00 byte in front, which must not show up in
  // the identifier.
  for (Case c : {Case{0x9F0A12, "9F0A12"}, Case{0x100, "100"}, Case{1, "1"}, Case{0x0A0B, "A0B"}}) {
    Certificate cert = make_cert(key.get(), c.serial);
    EXPECT_EQ(certificate_identifier(cert.get()), c.id);
    auto der = certificate_der(cert.get());
    ASSERT_TRUE(der);
    EXPECT_EQ(certificate_identifier(certificate_from_der(*der)->get()), c.id);
  }
  EXPECT_FALSE(certificate_from_der("junk"));
}

// Runs itself again inside a private D-Bus session with its own
// gnome-keyring-daemon, as the companion keeps the key: in the keychain under
// the service "one.velto.zozevadir".
TEST(SigningKeyKeychain, KeyIsKeptInTheKeychain) {
  // The outer run starts the inner one and returns; the rest of the body is executed inside the
  // private session.
  if (!tandril_test::inside_secret_service()) {
    tandril_test::run_inside_secret_service("SigningKeyKeychain.*");
    return;
  }
  tandril::util::keyring_storage::KeyringStorage storage("one.velto.zozevadir");
  auto probe = storage.get("probe");
  // An absent entry is still a successful result, so this branch means that the keychain can't be
  // reached. _Exit ends the process at once with a code of its own, without running destructors.
  if (!probe) std::_Exit(tandril_test::kNoSecretService);
  auto first = load_or_create_key(storage, "keychain@example.com");
  ASSERT_TRUE(first) << first.error().chain_text();
  // get returns the text as kept in the keychain, which shows that the DER is stored there as
  // base64.
  auto stored = storage.get(key_entry_name("keychain@example.com"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, tandril::util::crypto::base64_encode(*private_key_pkcs8_der(first->get())));
  auto second = load_or_create_key(storage, "keychain@example.com");
  ASSERT_TRUE(second);
  EXPECT_EQ(EVP_PKEY_eq(first->get(), second->get()), 1);
}
