// The pairing certificates are read back with OpenSSL itself, field by field.
#include "ostrel/pairing_certs.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fakes/phone/identity.hpp"
#include "ostrel/error.hpp"

namespace ostrel::pairing_certs {
namespace {

struct Owned {
  EVP_PKEY* key = nullptr;
  ~Owned() { EVP_PKEY_free(key); }
};

// The phone's key as it reports it ("RSA PUBLIC KEY"), or in another form.
std::string phone_key_pem(EVP_PKEY* key, const char* label) {
  if (std::string(label) == "RSA PUBLIC KEY") return fakes::phone::rsa_public_key_pem(key);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::shared_ptr<X509> read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<X509>(cert, X509_free);
}

std::shared_ptr<EVP_PKEY> read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::string time_text(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<size_t>(ASN1_STRING_length(t)));
}

std::string name_der(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len);
  return std::string(reinterpret_cast<const char*>(der), len);
}

class PairingCertsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    phone_.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    auto made = generate_pairing_certificates(phone_key_pem(phone_.key, "RSA PUBLIC KEY"));
    ASSERT_TRUE(made.ok()) << made.error().chain_text();
    certs_ = new PairingCertificates(*made);
  }
  static void TearDownTestSuite() { delete certs_; }
  static Owned phone_;
  static PairingCertificates* certs_;
};
Owned PairingCertsTest::phone_;
PairingCertificates* PairingCertsTest::certs_ = nullptr;

TEST_F(PairingCertsTest, CommonLayoutOfBothCertificates) {
  auto key = read_key(certs_->private_key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(certs_->private_key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);

  for (const std::string* pem : {&certs_->host_certificate_pem, &certs_->device_certificate_pem}) {
    auto cert = read_cert(*pem);
    ASSERT_TRUE(cert);
    X509* c = cert.get();
    EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c)), 1);
    EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, c);
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    EXPECT_EQ(ptype, V_ASN1_NULL);
    // Signed with the new key, for both.
    EXPECT_EQ(X509_verify(c, key.get()), 1);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(c)), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(c)), V_ASN1_GENERALIZEDTIME);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
    EXPECT_EQ(days, 1'222'020);
    EXPECT_EQ(secs, 0);

    ASSERT_EQ(X509_get_ext_count(c), 3);
    X509_EXTENSION* ski = X509_get_ext(c, 0);
    X509_EXTENSION* bc = X509_get_ext(c, 1);
    X509_EXTENSION* ku = X509_get_ext(c, 2);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ski)), NID_subject_key_identifier);
    EXPECT_EQ(X509_EXTENSION_get_critical(ski), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(bc)), NID_basic_constraints);
    EXPECT_EQ(X509_EXTENSION_get_critical(bc), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ku)), NID_key_usage);
    EXPECT_EQ(X509_EXTENSION_get_critical(ku), 1);
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(bc));
    ASSERT_TRUE(constraints);
    EXPECT_NE(constraints->ca, 0);
    EXPECT_EQ(constraints->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(constraints);
    EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_EQ(X509_get_extension_flags(c) & EXFLAG_CA, static_cast<uint32_t>(EXFLAG_CA));

    // subjectKeyIdentifier = SHA-1 of the subjectPublicKey bits.
    ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(c);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bits->data, static_cast<size_t>(bits->length), digest);
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(c);
    ASSERT_TRUE(id);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                          static_cast<size_t>(ASN1_STRING_length(id))),
              std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  }
}

TEST_F(PairingCertsTest, HostCertificateIsSelfIssuedWithEmptyName) {
  auto host = read_cert(certs_->host_certificate_pem);
  auto key = read_key(certs_->private_key_pem);
  EXPECT_EQ(name_der(X509_get_subject_name(host.get())), std::string("\x30\x00", 2));
  EXPECT_EQ(name_der(X509_get_issuer_name(host.get())), std::string("\x30\x00", 2));
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(host.get()), key.get()), 1);
}

TEST_F(PairingCertsTest, DeviceCertificateCarriesThePhoneKeyAndCnDevice) {
  auto device = read_cert(certs_->device_certificate_pem);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(device.get()), phone_.key), 1);
  for (X509_NAME* name : {X509_get_subject_name(device.get()), X509_get_issuer_name(device.get())}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value))), "Device");
  }
}

TEST_F(PairingCertsTest, EachCallMakesANewKeyWithTheSameSerial) {
  auto again = generate_pairing_certificates(phone_key_pem(phone_.key, "RSA PUBLIC KEY"));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->private_key_pem, certs_->private_key_pem);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(read_cert(again->host_certificate_pem).get())), 1);
}

TEST_F(PairingCertsTest, TimesOfACertificateMadeAtNewYear2026) {
  auto key = read_key(certs_->private_key_pem);
  auto der = build_pairing_certificate(key.get(), key.get(), std::nullopt, int64_t{1'767'225'600});
  ASSERT_TRUE(der.ok());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::shared_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  ASSERT_TRUE(cert);
  EXPECT_EQ(time_text(X509_get0_notBefore(cert.get())), "260101000000Z");
  EXPECT_EQ(time_text(X509_get0_notAfter(cert.get())), "53711012000000Z");
}

TEST_F(PairingCertsTest, RefusesKeysThatAreNotPkcs1RsaPem) {
  for (const std::string& bad : {phone_key_pem(phone_.key, "PUBLIC KEY"), std::string("no pem here"),
                                 std::string("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n")}) {
    auto made = generate_pairing_certificates(bad);
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(made.error().is(OstrelError::PemParseFailed)) << made.error().chain_text();
  }
}

TEST_F(PairingCertsTest, LeadingTextBeforeThePemIsSkipped) {
  auto made = generate_pairing_certificates("junk line\n" + phone_key_pem(phone_.key, "RSA PUBLIC KEY"));
  EXPECT_TRUE(made.ok());
}

}  // namespace
}  // namespace ostrel::pairing_certs
