// The iPhone app's side of a signed LAN request, written from the request
// format: it signs with a phone's key on a clock of its own and never
// repeats a nonce unless told to.
#pragma once

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lan_test {

inline std::string lower_hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

inline std::string key_hex(unsigned char fill) { return lower_hex(std::vector<unsigned char>(32, fill).data(), 32); }

struct Signer {
  std::string udid;
  std::string secret_hex;  // the launcherSecret written into the app
  int64_t now = 1'700'000'000;
  int counter = 0;

  std::string fresh_nonce() {
    return fmt::format("{:016x}{:08x}{:08x}", static_cast<uint64_t>(now), std::hash<std::string>{}(udid) & 0xffffffffu,
                       ++counter);
  }

  // The MAC, as lower-case hex, of the six lines of a request.
  std::string mac(const std::string& method, const std::string& path, const std::string& time_line,
                  const std::string& nonce, const std::string& body) const {
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    std::string text = "VELTO-LAN-1\n" + method + "\n" + path + "\n" + time_line + "\n" + nonce + "\n" +
                       lower_hex(digest, 32);
    std::string key;
    for (size_t i = 0; i + 1 < secret_hex.size(); i += 2)
      key.push_back(static_cast<char>(std::stoi(secret_hex.substr(i, 2), nullptr, 16)));
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), out, &len);
    return lower_hex(out, len);
  }

  // The four headers of a request signed at `now`.
  std::vector<std::pair<std::string, std::string>> headers(const std::string& method, const std::string& path,
                                                            const std::string& body = "",
                                                            std::string nonce = "") {
    if (nonce.empty()) nonce = fresh_nonce();
    return {{"x-velto-device", udid},
            {"x-velto-time", std::to_string(now)},
            {"x-velto-nonce", nonce},
            {"x-velto-signature", mac(method, path, std::to_string(now), nonce, body)}};
  }
};

}  // namespace lan_test
