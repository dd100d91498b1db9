// The host identity and the phone's certificate made when this computer pairs
// with a phone: one new RSA key that is both host and root identity, a
// self-signed certificate for it, and a certificate for the phone's own key
// signed by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "vz/result.hpp"

namespace ostrel::pairing_certs {

struct PairingCertificates {
  std::string host_certificate_pem;    // "CERTIFICATE", for the new key (also the root)
  std::string device_certificate_pem;  // "CERTIFICATE", for the phone's key, CN=Device
  std::string private_key_pem;         // "PRIVATE KEY" (PKCS#8), the new key
};

// Certificates live this long: 1,222,020 days of 86,400 s.
inline constexpr int64_t kCertificateLifetimeSeconds = 105'582'528'000;

// From the phone's `DevicePublicKey` (PEM "RSA PUBLIC KEY"): a new 2048-bit
// key and the two certificates. Failures are `PemParseFailed` (the phone's key
// cannot be read) or `Tls` (key or certificate making failed).
vz::Result<PairingCertificates> generate_pairing_certificates(std::string_view device_public_key_pem);

// One certificate over `subject_key`, signed by `signer` (SHA-256, PKCS#1 v1.5);
// subject and issuer are empty, or CN=`common_name`. `now_unix` stands for the
// clock (tests); absent means the system time. The DER bytes.
vz::Result<std::string> build_pairing_certificate(EVP_PKEY* signer, EVP_PKEY* subject_key,
                                                  std::optional<std::string_view> common_name,
                                                  std::optional<int64_t> now_unix = std::nullopt);

}  // namespace ostrel::pairing_certs
