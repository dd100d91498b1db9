// Deciding whether a Wi-Fi announcement of `_apple-mobdev2._tcp` belongs to
// the phone of a pairing record: by the phone's Wi-Fi MAC address in the
// instance name, or by the short tag in the TXT record that only a computer
// holding the record's host id can check. Pure computation.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace ostrel::pairing_file {
struct PairingFile;
}
namespace ostrel {
using pairing_file::PairingFile;
}

namespace ostrel::mdns {

// The parts of one announcement that identify the phone.
struct WifiSighting {
  std::string instance_name;
  std::optional<std::string> identifier;  // TXT "identifier", bytes
  std::vector<std::string> auth_tags;     // TXT "authTag" values, bytes (base64 text)
  std::vector<boost::asio::ip::address> addresses;
};

using WifiAuthKey = std::array<unsigned char, 64>;
using WifiAuthTag = std::array<unsigned char, 8>;

// HKDF-SHA512 of the host id (no salt, empty info), 64 bytes.
WifiAuthKey wifi_auth_key(std::string_view host_id);
// The first 8 bytes of HMAC-SHA256(key, identifier).
WifiAuthTag wifi_auth_tag(const WifiAuthKey& key, std::string_view identifier);

// MAC rule first, then the tag rule.
bool sighting_matches_phone(std::string_view host_id, std::optional<std::string_view> wifi_mac_address,
                            const WifiSighting& sighting);
bool sighting_matches_phone(const PairingFile& pairing, const WifiSighting& sighting);
// The tag rule alone: only a computer that holds the pairing record's host
// id can make a tag that matches, while anyone can announce a MAC address.
bool sighting_tag_matches_phone(const PairingFile& pairing, const WifiSighting& sighting);

// The first IPv4 address, else the first IPv6 address that is not link-local.
std::optional<boost::asio::ip::address> sighting_address(const WifiSighting& sighting);
// Every address to connect to, in that order: the IPv4 ones, then the IPv6
// ones that are not link-local.
std::vector<boost::asio::ip::address> sighting_addresses(const WifiSighting& sighting);

// Strict standard base64 (RFC 4648, padding required and canonical); none when malformed.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace ostrel::mdns
