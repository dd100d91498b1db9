/*
 * Decides whether a device seen over Wi-Fi is a given paired phone and picks the addresses to
 * reach it on. A sighting matches when the name before its '@' equals the phone's MAC address, or
 * when one of its tags equals an HMAC of its identifier under a key derived from the pairing's
 * host ID. Address selection is separate from matching and does not check that the sighting
 * matched.
 */
#include "ostrel/mdns.hpp"

#include "ostrel/pairing_file.hpp"
#include "ostrel/pem.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace ostrel::mdns {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Compares the MAC address with the part of the name before '@', ignoring ASCII case: "AB:12"
// matches "ab:12@phone". Without an '@', find returns npos and the whole name is compared.
bool mac_rule(std::optional<std::string_view> wifi_mac_address, std::string_view instance_name) {
  if (!wifi_mac_address) return false;
  std::string_view mac = trim(*wifi_mac_address);
  // Without this check a blank address would match a name that starts with '@'.
  if (mac.empty()) return false;
  std::string_view head = instance_name.substr(0, instance_name.find('@'));
  return equal_ignoring_ascii_case(mac, head);
}

bool tag_rule(std::string_view host_id, const WifiSighting& sighting) {
  if (host_id.empty() || !sighting.identifier || sighting.auth_tags.empty()) return false;
  WifiAuthTag expected = wifi_auth_tag(wifi_auth_key(host_id), *sighting.identifier);
  for (const std::string& entry : sighting.auth_tags) {
    auto decoded = decode_base64_strict(trim(entry));
    // The size check has to come first, since the comparison below reads expected.size() bytes
    // from both buffers. An entry that fails to decode is skipped so that later ones still get
    // their turn.
    if (!decoded || decoded->size() != expected.size()) continue;
    if (CRYPTO_memcmp(decoded->data(), expected.data(), expected.size()) == 0) return true;
  }
  return false;
}

}  // namespace

// If base64_decode accepts the unpadded "QQ" as the byte 'A', encoding that byte gives "QQ==",
// which differs from the input, so the text is rejected.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  // The canonical padded form is the only text that encodes back to itself.
  auto bytes = base64_decode(text);
  if (!bytes || base64_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

WifiAuthKey wifi_auth_key(std::string_view host_id) {
  WifiAuthKey key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can be released here, also
  // when creating the context failed.
  EVP_KDF_free(kdf);
  if (ctx) {
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(host_id.data()),
                                          host_id.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(""), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx, key.data(), key.size(), params) != 1) key.fill(0);
    EVP_KDF_CTX_free(ctx);
  }
  return key;
}

WifiAuthTag wifi_auth_tag(const WifiAuthKey& key, std::string_view identifier) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(identifier.data()), identifier.size(), mac, &mac_len);
  WifiAuthTag tag{};
  // Keeps only the leading bytes of the HMAC, so the tag type must not be larger than the 32 bytes
  // SHA-256 yields.
  std::memcpy(tag.data(), mac, tag.size());
  return tag;
}

bool sighting_matches_phone(std::string_view host_id, std::optional<std::string_view> wifi_mac_address,
                            const WifiSighting& sighting) {
  // The cheap name comparison runs first; the key derivation and HMAC are needed only when it
  // fails.
  return mac_rule(wifi_mac_address, sighting.instance_name) || tag_rule(host_id, sighting);
}

bool sighting_matches_phone(const PairingFile& pairing, const WifiSighting& sighting) {
  // The address is passed as present even when it is blank; mac_rule treats blank as no match.
  return sighting_matches_phone(pairing.host_id, std::string_view(pairing.wifi_mac_address), sighting);
}

// Ignores the instance name, so a matching MAC address alone is not enough here.
bool sighting_tag_matches_phone(const PairingFile& pairing, const WifiSighting& sighting) {
  return tag_rule(pairing.host_id, sighting);
}

// Two passes put IPv4 addresses ahead of IPv6 ones and keep the sighting's order within each
// group.
std::vector<boost::asio::ip::address> sighting_addresses(const WifiSighting& sighting) {
  std::vector<boost::asio::ip::address> out;
  for (const auto& a : sighting.addresses)
    if (a.is_v4()) out.push_back(a);
  for (const auto& a : sighting.addresses) {
    if (!a.is_v6()) continue;
    auto b = a.to_v6().to_bytes();
    // Tests for fe80::/10, where the top two bits of the second byte are 10: 0x80 to 0xbf are
    // dropped and 0xc0 is kept. Link-local addresses need an interface scope to be usable.
    bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    if (!link_local) out.push_back(a);
  }
  return out;
}

// Gives the first IPv4 address if there is one, and nullopt when the sighting has no addresses or
// only link-local IPv6 ones.
std::optional<boost::asio::ip::address> sighting_address(const WifiSighting& sighting) {
  auto all = sighting_addresses(sighting);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace ostrel::mdns
