// Keys and certificates for the simulated phones and the host records they
// trust, made with OpenSSL the way a computer makes them when it pairs.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "vz/openssl_ptr.hpp"
#include "vz/plist.hpp"

namespace fakes::phone {

using Key = vz::OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using Cert = vz::OpensslPtr<X509, X509_free>;

Key generate_rsa_key(int bits = 2048);
Key share(EVP_PKEY* k);  // one more reference to the same key
Cert share(X509* c);
// A v3 CA certificate for `subject_key` signed by `signer` (SHA-256); empty
// subject and issuer when `common_name` is empty.
Cert make_certificate(EVP_PKEY* subject_key, EVP_PKEY* signer, const std::string& common_name);

// A certificate that is no CA (digitalSignature, random serial, ten years)
// for `subject_key`, named `common_name` and issued by `issuer` with its key.
Cert issue_leaf_certificate(EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
                            const std::string& common_name);

// The root that the developer services issue their certificates and
// profile signers under, and that the simulated phone trusts for profiles;
// made once per process.
struct Authority {
  Key key;
  Cert cert;
};
const Authority& developer_root();

std::string cert_der(X509* c);
std::string cert_pem(X509* c);
Cert cert_from_der(const std::string& der);
std::string key_pem_pkcs8(EVP_PKEY* k);
std::string rsa_public_key_pem(EVP_PKEY* k);  // "RSA PUBLIC KEY" (PKCS#1)
bool same_public_key(X509* c, EVP_PKEY* k);

// What a computer keeps after pairing with a phone, and what the phone
// keeps about that computer.
struct HostPairing {
  std::string host_id;
  std::string system_buid;
  Key host_key;
  Cert host_certificate;    // self-signed, also the root
  Cert device_certificate;  // for the phone's key, CN=Device, signed by the host key
  Cert root_certificate;    // the record's root when it is not the host certificate
};

// A new host identity for a phone whose public key is `device_key`.
HostPairing make_host_pairing(EVP_PKEY* device_key, std::string host_id, std::string system_buid);

// The pairing record as the multiplexer stores it (certificates and keys as
// PEM data).
vz::PlistDict pair_record_plist(const HostPairing& p, const std::string& wifi_mac,
                                const std::string& udid);

}  // namespace fakes::phone
