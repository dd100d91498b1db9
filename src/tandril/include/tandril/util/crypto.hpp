// Small wrappers over OpenSSL and the encodings the Apple-side code needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandril::util::crypto {

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// Empty on failure (iterations of 0).
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations, size_t length);
// AES-256-CBC decryption with PKCS#7 padding; nothing when the key, IV, length
// or padding is wrong.
std::optional<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data);
// AES-256-GCM decryption with a 128-bit tag (an IV of any length); nothing
// when the key is not 32 bytes or the tag does not match.
std::optional<std::string> aes256_gcm_decrypt(std::string_view key, std::string_view iv, std::string_view aad,
                                              std::string_view ciphertext, std::string_view tag);

std::string to_hex(std::string_view bytes);
// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Standard base64 with canonical padding required; nothing when invalid.
std::optional<std::string> base64_decode(std::string_view text);

bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tandril::util::crypto
