/*
 * Wraps OpenSSL hashing, key derivation and AES decryption in functions that take string views and
 * return raw bytes in a std::string, with hex and Base64 conversions beside them. No state is
 * shared between calls: each decryption creates and frees its own context. Failure is signalled in
 * two ways: the decryption and decoding functions return an empty optional, while pbkdf2_sha256
 * returns an empty string. The app token code relies on hmac_sha256 for its checksum and on
 * aes256_gcm_decrypt for the reply.
 */
#include "tandril/util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "vz/base64.hpp"

namespace tandril::util::crypto {

// The result is 32 raw bytes that may include zeros, so the string is built with an explicit
// length.
std::string sha256(std::string_view data) {
  unsigned char out[32];
  EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// An empty string means failure, including a request for zero iterations, so callers must test for
// it before using the result as a key.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations, size_t length) {
  if (iterations == 0) return {};
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return {};
  return out;
}

std::optional<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  // Padded CBC data is at least one whole 16-byte block, so empty or uneven input is refused
  // before OpenSSL is called.
  if (data.empty() || data.size() % 16 != 0) return std::nullopt;
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL asks for room for one extra block during decryption. With 32 bytes holding 20 bytes of
  // text, the buffer starts at 48, the update writes 16, the final step 4, and the resize below
  // cuts it to 20.
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // The trailing 0 selects decryption. The final step checks the padding, and CBC has no tag, so
  // that is the only check made on the decrypted data.
  bool good = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data()), 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                               reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::optional<std::string> aes256_gcm_decrypt(std::string_view key, std::string_view iv, std::string_view aad,
                                              std::string_view ciphertext, std::string_view tag) {
  if (key.size() != 32 || iv.empty() || tag.size() != 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ciphertext.size(), '\0');
  int n = 0, fin = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // The order matters. The cipher is chosen without a key so that the IV length can be set first;
  // the default is 12 bytes, and app tokens use 16. The first update has no output buffer and only
  // feeds in the additional data. The tag must be set before the final call, which compares it.
  bool good = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, u(key), u(iv)) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, u(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, u(ciphertext),
                                static_cast<int>(ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) {
    // By now the buffer may hold plaintext whose tag did not match, so it is wiped before being
    // released.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // GCM adds no padding, so the plaintext is as long as the ciphertext and needs no resize.
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the index in range: 0xAF gives "af", whereas a negative char would
  // index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view in) { return vz::base64_encode(in); }

// Strict decoding: the length must be a multiple of four, and line breaks or spaces are refused.
// Empty input is valid and gives an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pads = 0;
    // Padding is recognised in the last group only; an "=" anywhere else reaches the lookup, gets
    // -1 and fails the call.
    if (last && text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (k >= 4 - pads) {
        if (c != '=') return std::nullopt;
        v <<= 6;
        continue;
      }
      int d = value(c);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // "TQ==" gives 0x4D0000 and decodes to "M". "TR==" gives 0x4D1000, whose leftover bits would
    // be lost, so it is refused and each byte string has a single accepted encoding.
    if (pads == 2 && (v & 0xffff) != 0) return std::nullopt;  // stray bits
    if (pads == 1 && (v & 0xff) != 0) return std::nullopt;
    out.push_back(static_cast<char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// Different lengths return at once, so the length is not hidden. For equal lengths, the time taken
// does not depend on where the bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tandril::util::crypto
