/*
 * Builds a certificate chain in memory for the HTTPS fakes: a self-signed CA and a localhost
 * server certificate signed by it, each with a fresh P-256 key. The result is made on first use
 * and shared for the rest of the process, so a client that trusts this CA accepts every server
 * using it.
 */
#include "test_ca.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fakes/phone/identity.hpp"

namespace fakes::apple {
namespace {

EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid:always" are worked out from the certificates set here, so the public key,
  // and the issuer's key identifier, must exist beforehand.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, iss, NID_ext_key_usage, "serverAuth");
    add_ext(cert, iss, NID_authority_key_identifier, "keyid:always");
  }
  // Must come last, since the signature covers all the fields and extensions above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

TestCa make() {
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, "Fake Apple Test CA", nullptr, nullptr, 1, true);
  EVP_PKEY* key = make_key();
  X509* leaf = make_cert(key, "localhost", ca, ca_key, 2, false);
  TestCa out{fakes::phone::cert_pem(ca), fakes::phone::cert_pem(leaf), fakes::phone::key_pem_pkcs8(key)};
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace

const TestCa& test_ca() {
  static const TestCa ca = make();
  return ca;
}

}  // namespace fakes::apple
