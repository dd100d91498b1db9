// The pairing record kept for one phone: certificates, keys and identifiers
// that let this computer open TLS sessions with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/error.hpp"

namespace ostrel::pairing_file {

// A record takes a few kilobytes; one whose list needs more memory than
// this to read is refused.
inline constexpr uint64_t kPairRecordMemory = uint64_t{4} << 20;

struct PairingFile {
  std::string device_certificate;  // DER
  std::string host_private_key;    // as stored (PEM text)
  std::string host_certificate;    // DER
  std::string root_private_key;    // as stored (PEM text)
  std::string root_certificate;    // DER
  std::string system_buid;
  std::string host_id;
  std::optional<std::string> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  // Reads a record from an XML or binary property list. Failures are
  // UnexpectedResponse ("failed to parse raw pairing file from bytes",
  // "failed to convert raw pairing file into pairing file").
  static vz::Result<PairingFile> from_bytes(std::string_view bytes);
  // The record as an XML property list in the usual key order.
  vz::Result<std::string> serialize() const;
  // The record's property-list dictionary (certificates and keys as PEM data).
  vz::PlistDict to_plist() const;

  // "PairingFile { device_certificate: <n bytes>, ... }"; keys not shown.
  std::string debug_text() const;

  bool operator==(const PairingFile&) const = default;
};

}  // namespace ostrel::pairing_file

namespace ostrel {
using pairing_file::PairingFile;
}
