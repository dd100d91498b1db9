#include "ostrel/mdns.hpp"

#include "ostrel/pairing_file.hpp"

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ostrel::mdns {
namespace {

using boost::asio::ip::make_address;

const std::string kHostId = "8C9B3A52-6F0E-4B7D-9E21-0D4C5A1F2B3E";

// HKDF written out as RFC 5869 defines it, as a cross-check of the library call.
std::string reference_tag(const std::string& host_id, const std::string& identifier) {
  unsigned char zeros[64] = {};
  unsigned char prk[64];
  unsigned int n = 0;
  HMAC(EVP_sha512(), zeros, 64, reinterpret_cast<const unsigned char*>(host_id.data()), host_id.size(),
       prk, &n);
  unsigned char one = 1;
  unsigned char okm[64];
  HMAC(EVP_sha512(), prk, 64, &one, 1, okm, &n);
  unsigned char tag[32];
  HMAC(EVP_sha256(), okm, 64, reinterpret_cast<const unsigned char*>(identifier.data()),
       identifier.size(), tag, &n);
  unsigned char b64[16] = {};
  EVP_EncodeBlock(b64, tag, 8);
  return reinterpret_cast<char*>(b64);
}

WifiSighting sighting(std::string name, std::optional<std::string> identifier = std::nullopt,
                      std::vector<std::string> tags = {}) {
  return WifiSighting{std::move(name), std::move(identifier), std::move(tags), {make_address("192.168.1.20")}};
}

TEST(WifiIdentity, MacRule) {
  struct Case {
    std::optional<std::string_view> mac;
    std::string instance;
    bool match;
  };
  const Case cases[] = {
      {"a4:c3:f0:12:0b:9e", "A4:C3:F0:12:0B:9E@fe80::1._apple-mobdev2._tcp.local", true},
      {" a4:c3:f0:12:0b:9e\n", "A4:C3:F0:12:0B:9E@x", true},
      {"a4:c3:f0:12:0b:9e", "a4:c3:f0:12:0b:9e", true},      // no "@": the whole name
      {"04:c3:f0:12:0b:9e", "4:c3:f0:12:0b:9e@x", false},    // no leading zeros added
      {"a4:c3:f0:12:0b:9e", "a4-c3-f0-12-0b-9e@x", false},   // no separator change
      {"", "@x", false},
      {std::nullopt, "a4:c3:f0:12:0b:9e@x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sighting_matches_phone("", c.mac, sighting(c.instance)), c.match) << c.instance;
  }
}

TEST(WifiIdentity, KeyAndTagFollowHkdfAndHmac) {
  const std::string identifier = "7f3e9c1a-2b44-4e0a-9d6b-5c8f1e2d3a4b";
  WifiAuthTag tag = wifi_auth_tag(wifi_auth_key(kHostId), identifier);
  unsigned char b64[16] = {};
  EVP_EncodeBlock(b64, tag.data(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b64)), reference_tag(kHostId, identifier));
}

TEST(WifiIdentity, TagRule) {
  const std::string identifier = "phone-identifier";
  const std::string good = reference_tag(kHostId, identifier);
  // 7 and 9 byte tags, from the good tag's bytes.
  auto good_bytes = *decode_base64_strict(good);
  unsigned char seven[16] = {}, nine[16] = {};
  EVP_EncodeBlock(seven, reinterpret_cast<const unsigned char*>(good_bytes.data()), 7);
  std::string nine_bytes = good_bytes + "x";
  EVP_EncodeBlock(nine, reinterpret_cast<const unsigned char*>(nine_bytes.data()), 9);
  std::string unpadded = good.substr(0, good.find('='));

  struct Case {
    std::string host_id;
    std::optional<std::string> identifier;
    std::vector<std::string> tags;
    bool match;
  };
  const Case cases[] = {
      {kHostId, identifier, {good}, true},
      {kHostId, identifier, {"garbage", good + "\n"}, true},  // trailing newline trimmed
      {kHostId, identifier, {reinterpret_cast<char*>(seven)}, false},
      {kHostId, identifier, {reinterpret_cast<char*>(nine)}, false},
      {kHostId, identifier, {unpadded}, false},
      {"", identifier, {good}, false},                        // empty host id: no tag rule
      {kHostId, std::nullopt, {good}, false},
      {kHostId, identifier, {}, false},
      {"other-host", identifier, {good}, false},
      {kHostId, std::string(), {reference_tag(kHostId, "")}, true},  // empty identifier is allowed
  };
  for (const Case& c : cases) {
    // No MAC address in the pairing record: only the tag can match.
    EXPECT_EQ(sighting_matches_phone(c.host_id, std::nullopt, sighting("Phone@x", c.identifier, c.tags)),
              c.match)
        << (c.tags.empty() ? "" : c.tags.back());
  }
}

TEST(WifiIdentity, PairingRecordFields) {
  PairingFile record;
  record.host_id = kHostId;
  record.wifi_mac_address = "a4:c3:f0:12:0b:9e";
  EXPECT_TRUE(sighting_matches_phone(record, sighting("A4:C3:F0:12:0B:9E@fe80::1")));
  EXPECT_TRUE(sighting_matches_phone(record, sighting("Other@x", "id", {reference_tag(kHostId, "id")})));
  EXPECT_FALSE(sighting_matches_phone(record, sighting("Other@x", "id", {reference_tag("someone-else", "id")})));
}

TEST(WifiIdentity, StrictBase64) {
  EXPECT_EQ(decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(decode_base64_strict("aGk"), std::nullopt);
  EXPECT_EQ(decode_base64_strict("aGl="), std::nullopt);  // non-canonical trailing bits
  EXPECT_EQ(decode_base64_strict("a=k="), std::nullopt);
  EXPECT_EQ(decode_base64_strict("aGk-"), std::nullopt);  // URL alphabet
  EXPECT_EQ(decode_base64_strict("aGk=aGk="), std::nullopt);
}

TEST(WifiIdentity, AddressChoice) {
  auto pick = [](std::vector<std::string> texts) {
    WifiSighting s;
    for (auto& t : texts) s.addresses.push_back(make_address(t));
    auto a = sighting_address(s);
    return a ? a->to_string() : std::string("none");
  };
  EXPECT_EQ(pick({"2001:db8::5", "192.168.1.7"}), "192.168.1.7");
  EXPECT_EQ(pick({"fe80::1", "febf::2", "2001:db8::5"}), "2001:db8::5");
  EXPECT_EQ(pick({"fe80::1", "fe80::2"}), "none");
  EXPECT_EQ(pick({"fec0::1"}), "fec0::1");
  EXPECT_EQ(pick({}), "none");
  // Every address to connect to: the IPv4 ones, then the IPv6 ones that are not link-local.
  WifiSighting all;
  for (const char* t : {"2001:db8::5", "fe80::1", "192.168.1.7", "10.0.0.2"}) all.addresses.push_back(make_address(t));
  EXPECT_EQ(sighting_addresses(all), (std::vector<boost::asio::ip::address>{
                                         make_address("192.168.1.7"), make_address("10.0.0.2"), make_address("2001:db8::5")}));
}

}  // namespace
}  // namespace ostrel::mdns
