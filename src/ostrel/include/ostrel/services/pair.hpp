// Pairing: the phone trusts this computer after its user tapped Trust. The
// Pair request is repeated every second while the phone's Trust dialog is
// still open.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ostrel/error.hpp"
#include "ostrel/pairing_file.hpp"
#include "ostrel/services/lockdown.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace ostrel::services::lockdown {

struct PairRequestInput {
  std::string label;
  std::optional<std::string> host_name;
  std::string device_public_key;  // as the phone gave it
  std::string wifi_address;
  std::string host_id;
  std::string system_buid;
  std::string host_certificate_pem;
  std::string device_certificate_pem;
};

// The Pair request; the record carries no private key.
vz::PlistDict pair_request(const PairRequestInput& input);

// Reads the phone's key and Wi-Fi address, makes the certificates and sends
// Pair until the phone accepts (the Trust dialog pending only delays it).
// The client's connection stays plain. The returned record has no udid.
vz::Task<vz::Result<PairingFile>> pair(LockdownClient& client, std::string host_id, std::string system_buid,
                                       std::optional<std::string> host_name,
                                       std::chrono::steady_clock::duration retry_interval = std::chrono::seconds(1));

}  // namespace ostrel::services::lockdown
