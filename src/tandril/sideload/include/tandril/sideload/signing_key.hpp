// The signing key of an Apple ID: a 2048-bit RSA key kept as PKCS#8 DER in
// the key storage, the form in which its public key is compared with a
// certificate's, and the certificate signing request sent to Apple.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tandril/util/storage.hpp"
#include "vz/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tandril::sideload {

enum class KeyError { Decode, Generate, Encode };

using PrivateKey = std::shared_ptr<EVP_PKEY>;
using Certificate = std::shared_ptr<X509>;

// "<64 lower-case hex digits of SHA-256(apple_id)>/key".
std::string key_entry_name(std::string_view apple_id);

// The key stored for the Apple ID, or a new one made and stored when there is
// none. A stored value that is not a PKCS#8 RSA key fails (and stays).
vz::Result<PrivateKey> load_or_create_key(util::storage::Storage& storage, std::string_view apple_id);

vz::Result<std::string> private_key_pkcs8_der(EVP_PKEY* key);
vz::Result<PrivateKey> private_key_from_pkcs8_der(std::string_view der);

// The PKCS#1 RSAPublicKey DER inside the key's SubjectPublicKeyInfo.
vz::Result<std::string> public_key_comparison_form(EVP_PKEY* key);
// The same bit string of a certificate's public key; fails when it does not
// end on a byte boundary.
vz::Result<std::string> certificate_public_key_form(X509* cert);

// The PEM text of a PKCS#10 request for the key, subject
// C=US, ST=STATE, L=LOCAL, O=ORGNIZATION, CN=CN, signed with SHA-256.
vz::Result<std::string> generate_csr(EVP_PKEY* key);

vz::Result<Certificate> certificate_from_der(std::string_view der);
vz::Result<std::string> certificate_der(X509* cert);

// The serial number in upper-case hexadecimal without leading zeros
// (00 9F 0A 12 gives "9F0A12").
std::string certificate_identifier(X509* cert);

}  // namespace tandril::sideload
