// Keys and certificates for the simulated phones, the computers they pair
// with, and the developer root that signs certificates and profiles.
#include "fakes/phone/identity.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace fakes::phone {
namespace {

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied here,
// before the caller's BIO is freed.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake identity: ") + what);
}

// The certificate stands as both issuer and subject in the context, so "hash" is worked out from
// its own public key. That key must be set before this is called. X509_add_ext stores a copy,
// which is why the extension is freed here.
void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

Key generate_rsa_key(int bits) {
  Key k(EVP_RSA_gen(static_cast<unsigned>(bits)));
  check(k != nullptr, "key generation");
  return k;
}

// Takes an extra reference, so the returned owner and the existing one can each free theirs
// independently.
Key share(EVP_PKEY* k) {
  EVP_PKEY_up_ref(k);
  return Key(k);
}
Cert share(X509* c) {
  X509_up_ref(c);
  return Cert(c);
}

// Subject and issuer get the same name even when the signer's key is a different one, as with the
// device certificate in make_host_pairing. The serial is always 1, and an empty common name leaves
// both names empty.
Cert make_certificate(EVP_PKEY* subject_key, EVP_PKEY* signer, const std::string& common_name) {
  Cert cert(X509_new());
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME* name = X509_NAME_new();
  if (!common_name.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
  X509_set_subject_name(cert.get(), name);
  X509_set_issuer_name(cert.get(), name);
  X509_NAME_free(name);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
  X509_set_pubkey(cert.get(), subject_key);
  add_ext(cert.get(), NID_subject_key_identifier, "hash");
  add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Signing comes last because the signature covers every field set above.
  check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "signing");
  return cert;
}

// Unlike make_certificate, this takes the issuer name from the issuer's subject, so a verifier can
// link the two, and gives each leaf a random serial.
Cert issue_leaf_certificate(EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
                            const std::string& common_name) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // For example, 0xFF becomes 0x7F and 0x00 becomes 0x10. A clear top bit avoids a padding byte in
  // DER, and a nonzero first byte avoids a shortened number.
  serial[0] = (serial[0] & 0x7f) | 0x10;  // positive, always 8 bytes
  vz::OpensslPtr<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
  X509_set_pubkey(cert.get(), subject_key);
  add_ext(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), NID_key_usage, "critical,digitalSignature");
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

// The root is built on the first call and shared for the rest of the process, so certificates
// issued at different times chain to the same key.
const Authority& developer_root() {
  static const Authority root = [] {
    Authority a;
    a.key = generate_rsa_key(2048);
    a.cert = make_certificate(a.key.get(), a.key.get(), "Fake Worldwide Developer Relations CA");
    return a;
  }();
  return root;
}

std::string cert_der(X509* c) {
  // With a null output pointer, i2d_X509 allocates the buffer itself, so it has to be released
  // with OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  int n = i2d_X509(c, &out);
  check(n > 0, "certificate encoding");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string cert_pem(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), c);
  return bio_text(b.get());
}

Cert cert_from_der(const std::string& der) {
  // d2i_X509 moves the pointer it is given, hence the separate variable. Malformed input yields an
  // empty Cert instead of an exception.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string key_pem_pkcs8(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is passed, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b.get());
}

std::string rsa_public_key_pem(EVP_PKEY* k) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(k, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  check(ctx != nullptr, "public key encoder");
  unsigned char* out = nullptr;
  size_t len = 0;
  bool ok = OSSL_ENCODER_to_data(ctx, &out, &len) == 1;
  // Freed before the check, so that a throw does not leak the context.
  OSSL_ENCODER_CTX_free(ctx);
  check(ok, "public key encoding");
  std::string pem(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return pem;
}

bool same_public_key(X509* c, EVP_PKEY* k) {
  EVP_PKEY* pk = c ? X509_get0_pubkey(c) : nullptr;
  // EVP_PKEY_eq also returns negative values, such as for keys of different types, so only exactly
  // 1 counts as equal.
  return pk && k && EVP_PKEY_eq(pk, k) == 1;
}

// The host certificate is self-signed, and the host key also signs a certificate for the phone's
// key. No separate root is set, so accepts_client falls back to the host certificate.
HostPairing make_host_pairing(EVP_PKEY* device_key, std::string host_id, std::string system_buid) {
  HostPairing p;
  p.host_id = std::move(host_id);
  p.system_buid = std::move(system_buid);
  p.host_key = generate_rsa_key();
  p.host_certificate = make_certificate(p.host_key.get(), p.host_key.get(), "");
  p.device_certificate = make_certificate(device_key, p.host_key.get(), "Device");
  return p;
}

vz::PlistDict pair_record_plist(const HostPairing& p, const std::string& wifi_mac,
                                const std::string& udid) {
  std::string host_pem = cert_pem(p.host_certificate.get());
  std::string key_pem = key_pem_pkcs8(p.host_key.get());
  vz::PlistDict d;
  d.set("DeviceCertificate", vz::Plist::data(cert_pem(p.device_certificate.get())));
  d.set("HostPrivateKey", vz::Plist::data(key_pem));
  d.set("HostCertificate", vz::Plist::data(host_pem));
  // The root entries repeat the host's key and certificate, because the self-signed host
  // certificate is its own root.
  d.set("RootPrivateKey", vz::Plist::data(key_pem));
  d.set("RootCertificate", vz::Plist::data(host_pem));
  d.set("SystemBUID", p.system_buid);
  d.set("HostID", p.host_id);
  d.set("EscrowBag", vz::Plist::data("fake-escrow-bag"));
  d.set("WiFiMACAddress", wifi_mac);
  d.set("UDID", udid);
  return d;
}

}  // namespace fakes::phone
