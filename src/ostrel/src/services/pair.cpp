/*
 * Pairs with a device over an existing lockdown client and returns the record needed for later
 * sessions. It reads the device's public key and WiFi address, generates certificates from that
 * key, and sends the pair request until the device gives a final answer. The request carries the
 * certificates as PEM, while the returned record holds them as DER together with the private key,
 * which is never put in the request.
 */
#include "ostrel/services/pair.hpp"

#include "ostrel/pairing_certs.hpp"
#include "ostrel/pem.hpp"
#include "vz/log.hpp"

namespace ostrel::services::lockdown {
namespace {

constexpr std::string_view kTarget = "ostrel::services::lockdown";

// Fails both when the PEM cannot be parsed and when it parses but has no certificate section; the
// two checks keep these cases apart.
vz::Result<std::string> certificate_der(const std::string& pem) {
  auto section = first_pem_section(pem, {"CERTIFICATE"});
  if (!section) return section.error();
  if (!*section) return unexpected_response("no certificate section");
  return (*section)->der;
}

}  // namespace

vz::PlistDict pair_request(const PairRequestInput& in) {
  vz::PlistDict record;
  record.set("DevicePublicKey", vz::Plist::data(in.device_public_key));
  record.set("DeviceCertificate", vz::Plist::data(in.device_certificate_pem));
  record.set("HostCertificate", vz::Plist::data(in.host_certificate_pem));
  record.set("HostID", in.host_id);
  // The host certificate doubles as the root certificate, matching the PairingFile that pair()
  // fills in, where both roles also share one private key.
  record.set("RootCertificate", vz::Plist::data(in.host_certificate_pem));
  record.set("WiFiMACAddress", in.wifi_address);
  record.set("SystemBUID", in.system_buid);

  vz::PlistDict options;
  options.set("ExtendedPairingErrors", true);

  vz::PlistDict req;
  req.set("Label", in.label);
  req.set("Request", "Pair");
  // The key is left out entirely when no host name was given.
  if (in.host_name) req.set("HostName", *in.host_name);
  req.set("PairRecord", std::move(record));
  req.set("ProtocolVersion", "2");
  req.set("PairingOptions", std::move(options));
  return req;
}

// Does not start a session itself; it works on the client's connection as it stands.
vz::Task<vz::Result<PairingFile>> pair(LockdownClient& client, std::string host_id, std::string system_buid,
                                       std::optional<std::string> host_name,
                                       std::chrono::steady_clock::duration retry_interval) {
  VZ_CO_TRY(vz::Plist public_key, co_await client.get_value(std::string("DevicePublicKey")));
  if (!public_key.as_data()) {
    vz::log::warn(kTarget, "Did not get public key data response");
    co_return unexpected_response("missing DevicePublicKey data in pair response");
  }
  VZ_CO_TRY(vz::Plist wifi, co_await client.get_value(std::string("WiFiAddress")));
  if (!wifi.as_string()) {
    vz::log::warn(kTarget, "Did not get WiFiAddress string");
    co_return unexpected_response("missing WiFiAddress string in pair response");
  }
  VZ_CO_TRY(pairing_certs::PairingCertificates certs,
            pairing_certs::generate_pairing_certificates(*public_key.as_data()));

  // host_id and system_buid are copied, not moved, because both are needed again for the returned
  // PairingFile.
  PairRequestInput input{
      .label = client.connection().label(),
      .host_name = std::move(host_name),
      .device_public_key = *public_key.as_data(),
      .wifi_address = *wifi.as_string(),
      .host_id = host_id,
      .system_buid = system_buid,
      .host_certificate_pem = certs.host_certificate_pem,
      .device_certificate_pem = certs.device_certificate_pem,
  };
  // Built once, outside the loop, so every retry offers the same certificates, and the ones
  // accepted are the ones stored below.
  const vz::PlistDict request = pair_request(input);

  vz::PlistDict reply;
  for (;;) {
    VZ_CO_TRY_STATUS(co_await client.connection().send_plist(request));
    auto answer = co_await client.connection().read_plist();
    if (answer) {
      reply = std::move(*answer);
      break;
    }
    // Only the pending dialog error leads to another try after retry_interval; any other error
    // ends pairing. There is no limit on attempts here, so a caller that wants one must impose it
    // from outside.
    if (!is(answer.error(), OstrelError::PairingDialogResponsePending)) co_return std::move(answer).error();
    co_await vz::sleep_for(retry_interval);
  }

  auto device_der = certificate_der(certs.device_certificate_pem);
  auto host_der = certificate_der(certs.host_certificate_pem);
  if (!device_der || !host_der) {
    // If both conversions failed, the device certificate's error is the one logged. The caller
    // gets a general error, and the detail goes to the log only.
    const vz::Error& why = !device_der ? device_der.error() : host_der.error();
    vz::log::warn("ostrel::pairing_file", "Unable to convert raw pairing file into pairing file: {}",
                  why.chain_text());
    co_return unexpected_response("failed to convert raw pairing file into pairing file");
  }
  PairingFile out;
  out.device_certificate = *device_der;
  out.host_private_key = certs.private_key_pem;
  out.host_certificate = *host_der;
  out.root_private_key = certs.private_key_pem;
  out.root_certificate = *host_der;
  out.system_buid = std::move(system_buid);
  out.host_id = std::move(host_id);
  // The escrow bag is optional: without one, pairing still succeeds and the field keeps its
  // default.
  if (const vz::Plist* bag = reply.find("EscrowBag"); bag && bag->as_data()) out.escrow_bag = *bag->as_data();
  out.wifi_mac_address = *wifi.as_string();
  co_return out;
}

}  // namespace ostrel::services::lockdown
