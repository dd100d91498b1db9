/*
 * Makes the X.509 material for a pairing: a fresh RSA host key, a certificate for that key signed
 * by itself, and a second certificate that carries the phone's key but is signed by the host key.
 * generate_pairing_certificates drives it: it reads the phone's PEM key, makes the host key, has
 * build_pairing_certificate produce both certificates as DER, and writes the results as PEM.
 * OpenSSL objects sit in owning pointers, so an early return frees what was made so far. Error
 * texts are drawn from OpenSSL's error queue, which therefore has to be left empty after a failure
 * that was handled.
 */
#include "ostrel/pairing_certs.hpp"

#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "ostrel/error.hpp"
#include "vz/openssl_ptr.hpp"

namespace ostrel::pairing_certs {
namespace {

using Bio = vz::OpensslPtr<BIO, BIO_free_all>;
using Pkey = vz::OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using Cert = vz::OpensslPtr<X509, X509_free>;
using Name = vz::OpensslPtr<X509_NAME, X509_NAME_free>;
using Octets = vz::OpensslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Bits = vz::OpensslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Constraints = vz::OpensslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;

struct FreeDer {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// Takes the oldest queued error, usually the root cause, and drops the others so that a later
// failure can't report them as its own. An empty queue gives code 0 and the fixed text.
std::string openssl_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

vz::Error openssl_failure(std::string_view what) {
  return tls_error(fmt::format("{}: {}", what, openssl_text()));
}

// The pointer leads into the BIO's own memory, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// The phone's key: exactly one PEM section labelled "RSA PUBLIC KEY" (PKCS#1).
vz::Result<Pkey> read_device_key(std::string_view pem) {
  // The BIO reads straight from `pem` without copying it, so the caller's bytes must outlive this
  // function's use of it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openssl_failure("cannot read the phone's key");
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (PEM_read_bio(bio.get(), &label, &header, &der, &der_len) != 1) {
    return pem_error(fmt::format("the phone's public key is not PEM: {}", openssl_text()));
  }
  // The label is copied first so that both C strings can be freed here, ahead of the checks that
  // return early; `owned` does the same for the DER bytes.
  std::string name = label;
  OPENSSL_free(label);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, FreeDer> owned(der);
  if (name != "RSA PUBLIC KEY") {
    return pem_error(fmt::format("the phone's public key is labelled \"{}\", not \"RSA PUBLIC KEY\"", name));
  }
  const unsigned char* p = der;
  // d2i_PublicKey moves `p` past what it parsed. Comparing it with the end refuses a valid key
  // that has extra bytes behind it; EVP_PKEY_free takes null, so one branch serves both cases.
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der_len);
  if (!key || p != der + der_len) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return pem_error("the phone's public key is not an RSA public key");
  }
  return Pkey(key);
}

// Must run after X509_set_pubkey, because the key identifier is hashed from the key already stored
// in the certificate. On false the cause is still in OpenSSL's queue for the caller to report.
bool add_extensions(X509* cert) {
  // subjectKeyIdentifier: SHA-1 of the subjectPublicKey bits.
  ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(cert);
  if (!key_bits) return false;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(key_bits->data, static_cast<size_t>(key_bits->length), digest);
  Octets ski(ASN1_OCTET_STRING_new());
  if (!ski || !ASN1_OCTET_STRING_set(ski.get(), digest, sizeof digest)) return false;
  if (X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_APPEND) != 1)
    return false;

  Constraints bc(BASIC_CONSTRAINTS_new());
  if (!bc) return false;
  // Any non-zero value marks a CA; 0xff is how DER writes TRUE. No path length is set, so the
  // extension puts no limit on the chain. The 1 in the call below marks it critical, unlike the
  // key identifier above.
  bc->ca = 0xff;
  if (X509_add1_ext_i2d(cert, NID_basic_constraints, bc.get(), 1, X509V3_ADD_APPEND) != 1)
    return false;

  Bits usage(ASN1_BIT_STRING_new());
  // Bits are numbered from the most significant one, so 5 and 6 set 0x04 and 0x02 and the usage
  // byte becomes 0x06.
  if (!usage || !ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) ||  // keyCertSign
      !ASN1_BIT_STRING_set_bit(usage.get(), 6, 1))              // cRLSign
    return false;
  return X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_APPEND) == 1;
}

// Repeats until the modulus has exactly 2048 bits; a key of another size is freed and made anew.
vz::Result<Pkey> new_host_key() {
  for (;;) {
    // The function is variadic and reads the RSA size as a size_t, so the cast is needed: a plain
    // int would be fetched with the wrong type.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (!key) return openssl_failure("cannot make the pairing key");
    if (EVP_PKEY_get_bits(key) == 2048) return Pkey(key);
    EVP_PKEY_free(key);
  }
}

}  // namespace

// Returns the certificate as DER. `signer` needs its private half, while `subject_key` only has
// its public half embedded; both stay owned by the caller. Without `common_name` the name stays
// empty, and `now_unix` replaces the system clock, which makes the validity dates repeatable.
vz::Result<std::string> build_pairing_certificate(EVP_PKEY* signer, EVP_PKEY* subject_key,
                                                  std::optional<std::string_view> common_name,
                                                  std::optional<int64_t> now_unix) {
  int64_t now = 0;
  if (now_unix) {
    now = *now_unix;
  } else {
    now = static_cast<int64_t>(std::time(nullptr));
  }
  if (now < 0) {
    return tls_error(fmt::format("system time before unix epoch: {} s", now));
  }

  Cert cert(X509_new());
  Name name(X509_NAME_new());
  if (!cert || !name) return openssl_failure("cannot make a certificate");
  if (common_name) {
    // Position -1 with set 0 appends the entry as a name component of its own.
    if (X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(common_name->data()),
                                   static_cast<int>(common_name->size()), -1, 0) != 1)
      return openssl_failure("cannot write the certificate name");
  }
  vz::OpensslPtr<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
  if (!serial || !ASN1_INTEGER_set(serial.get(), 1)) return openssl_failure("cannot write the serial number");

  // notAfter is far beyond 2049, so the library writes it as GeneralizedTime.
  constexpr long kLifetimeDays = static_cast<long>(kCertificateLifetimeSeconds / 86'400);
  // The chain stops at the first failure, and its order matters: the key goes in before
  // add_extensions reads it. Subject and issuer receive the same name, even when the signer is a
  // different key.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now)) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), static_cast<time_t>(now), kLifetimeDays, 0) ||
      X509_set_pubkey(cert.get(), subject_key) != 1 || !add_extensions(cert.get())) {
    return openssl_failure("cannot fill the certificate");
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, hence the test against zero.
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return openssl_failure("cannot sign the certificate");

  // The first call only measures. The second writes and moves `out` to the end of the data, which
  // is why it gets a pointer of its own.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return openssl_failure("cannot encode the certificate");
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &out) != len) return openssl_failure("cannot encode the certificate");
  return der;
}

// Only the host's private key is returned, since the phone keeps its own. The first certificate
// has the host key as both signer and subject; the second puts the phone's key under the host's
// signature with the name "Device".
vz::Result<PairingCertificates> generate_pairing_certificates(std::string_view device_public_key_pem) {
  VZ_TRY(Pkey device_key, read_device_key(device_public_key_pem));
  VZ_TRY(Pkey host_key, new_host_key());
  VZ_TRY(std::string host_der, build_pairing_certificate(host_key.get(), host_key.get(), std::nullopt));
  VZ_TRY(std::string device_der,
         build_pairing_certificate(host_key.get(), device_key.get(), std::string_view("Device")));

  PairingCertificates out;
  // Each pair ties a DER string to the output field that receives its PEM text. The DER is parsed
  // again because the PEM writer takes an X509 object.
  for (auto [der, pem] : {std::pair{&host_der, &out.host_certificate_pem},
                          std::pair{&device_der, &out.device_certificate_pem}}) {
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    Bio bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
      return openssl_failure("cannot write the certificate as PEM");
    *pem = bio_text(bio.get());
  }
  Bio key_bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so whoever holds the text can
  // use the key.
  if (!key_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), host_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return openssl_failure("cannot write the pairing key as PEM");
  out.private_key_pem = bio_text(key_bio.get());
  return out;
}

}  // namespace ostrel::pairing_certs
