#include "ostrel/pairing_file.hpp"

#include <fmt/format.h>

#include "ostrel/pem.hpp"
#include "vz/log.hpp"

namespace ostrel::pairing_file {
namespace {

constexpr const char* kTarget = "ostrel::pairing_file";

struct Raw {
  std::string device_certificate, host_private_key, host_certificate, root_private_key,
      root_certificate, system_buid, host_id, wifi_mac_address;
  std::optional<std::string> escrow_bag, udid;
};

constexpr const char* kKeys[] = {"DeviceCertificate", "HostPrivateKey", "HostCertificate",
                                 "RootPrivateKey",    "RootCertificate", "SystemBUID",
                                 "HostID",            "EscrowBag",       "WiFiMACAddress",
                                 "UDID"};

// The property-list reader keeps the last of two equal keys; a record that
// names a field twice is refused instead. (A record holds no nested
// dictionaries, and text values cannot hide a raw "<key>" tag.)
std::optional<std::string> duplicate_key(std::string_view bytes) {
  if (bytes.substr(0, 6) == "bplist") return std::nullopt;
  for (const char* key : kKeys) {
    std::string tag = fmt::format("<key>{}</key>", key);
    size_t first = bytes.find(tag);
    if (first != std::string_view::npos && bytes.find(tag, first + 1) != std::string_view::npos)
      return std::string(key);
  }
  return std::nullopt;
}

vz::Result<Raw> decode_raw(std::string_view bytes) {
  if (auto dup = duplicate_key(bytes)) return plist_error(fmt::format("duplicate field `{}`", *dup));
  auto parsed = vz::parse_plist(bytes, vz::PlistReadLimit{kPairRecordMemory});
  if (!parsed) return parsed.error();
  const vz::PlistDict* dict = parsed->as_dict();
  if (!dict) return plist_error("pairing record is not a dictionary");
  Raw raw;
  auto data = [&](const char* key, std::string& out) -> vz::Status {
    const vz::Plist* v = dict->find(key);
    if (!v) return plist_error(fmt::format("missing field `{}`", key));
    if (!v->as_data()) return plist_error(fmt::format("field `{}` is not data", key));
    out = *v->as_data();
    return {};
  };
  auto text = [&](const char* key, std::string& out) -> vz::Status {
    const vz::Plist* v = dict->find(key);
    if (!v) return plist_error(fmt::format("missing field `{}`", key));
    if (!v->as_string()) return plist_error(fmt::format("field `{}` is not a string", key));
    out = *v->as_string();
    return {};
  };
  VZ_TRY_STATUS(data("DeviceCertificate", raw.device_certificate));
  VZ_TRY_STATUS(data("HostPrivateKey", raw.host_private_key));
  VZ_TRY_STATUS(data("HostCertificate", raw.host_certificate));
  VZ_TRY_STATUS(data("RootPrivateKey", raw.root_private_key));
  VZ_TRY_STATUS(data("RootCertificate", raw.root_certificate));
  VZ_TRY_STATUS(text("SystemBUID", raw.system_buid));
  VZ_TRY_STATUS(text("HostID", raw.host_id));
  VZ_TRY_STATUS(text("WiFiMACAddress", raw.wifi_mac_address));
  if (const vz::Plist* v = dict->find("EscrowBag")) {
    if (!v->as_data()) return plist_error("field `EscrowBag` is not data");
    raw.escrow_bag = *v->as_data();
  }
  if (const vz::Plist* v = dict->find("UDID")) {
    if (!v->as_string()) return plist_error("field `UDID` is not a string");
    raw.udid = *v->as_string();
  }
  return raw;
}

// True when `bytes` are one whole DER SEQUENCE (tag, definite length, and
// nothing after it). Raw DER can consist of base64 characters only (a short
// length byte is often one), so it is told from base64 text by structure,
// not by its characters; base64 text of a certificate begins "MII", never
// with the SEQUENCE tag "0".
bool is_der_sequence(std::string_view bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x30) return false;
  const auto first = static_cast<unsigned char>(bytes[1]);
  size_t header = 2, length = first;
  if (first >= 0x80) {
    const size_t n = first & 0x7F;
    if (n == 0 || n > 4 || bytes.size() < 2 + n) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
    header += n;
  }
  return length == bytes.size() - header;
}

// The PEM text of stored bytes: kept when they are PEM, base64 of the bytes
// when they are DER, else as the record's reader takes them.
std::string stored_pem(std::string_view stored, std::string_view label) {
  if (is_der_sequence(stored)) return ensure_pem(base64_encode(stored), label);
  return ensure_pem(stored, label);
}

vz::Result<std::string> certificate_der(const std::string& stored, const char* field) {
  if (is_der_sequence(stored)) return stored;
  std::string pem = ensure_pem(stored, "CERTIFICATE");
  auto section = first_pem_section(pem, {"CERTIFICATE"});
  if (!section)
    return vz::Error(PemError::Malformed, fmt::format("{}: {}", field, section.error().message()));
  if (!*section)
    return vz::Error(PemError::Malformed, fmt::format("{} holds no certificate", field));
  return std::move((*section)->der);
}

std::string size_text(const std::string& bytes) { return fmt::format("<{} bytes>", bytes.size()); }

std::string opt_text(const std::optional<std::string>& v, bool bytes) {
  if (!v) return "None";
  return bytes ? fmt::format("Some({})", size_text(*v)) : fmt::format("Some(\"{}\")", *v);
}

}  // namespace

vz::Result<PairingFile> PairingFile::from_bytes(std::string_view bytes) {
  auto raw = decode_raw(bytes);
  if (!raw) {
    vz::log::warn(kTarget, "Unable to convert bytes to raw pairing file: {}",
                  ostrel::debug_text(raw.error()));
    return unexpected_response("failed to parse raw pairing file from bytes");
  }
  PairingFile pf;
  const std::pair<const std::string*, std::string*> certs[] = {
      {&raw->device_certificate, &pf.device_certificate},
      {&raw->host_certificate, &pf.host_certificate},
      {&raw->root_certificate, &pf.root_certificate}};
  const char* names[] = {"DeviceCertificate", "HostCertificate", "RootCertificate"};
  for (size_t i = 0; i < 3; ++i) {
    auto der = certificate_der(*certs[i].first, names[i]);
    if (!der) {
      vz::log::warn(kTarget, "Unable to convert raw pairing file into pairing file: {}",
                    der.error().chain_text());
      return unexpected_response("failed to convert raw pairing file into pairing file");
    }
    *certs[i].second = std::move(*der);
  }
  pf.host_private_key = std::move(raw->host_private_key);
  pf.root_private_key = std::move(raw->root_private_key);
  pf.system_buid = std::move(raw->system_buid);
  pf.host_id = std::move(raw->host_id);
  pf.escrow_bag = std::move(raw->escrow_bag);
  pf.wifi_mac_address = std::move(raw->wifi_mac_address);
  pf.udid = std::move(raw->udid);
  return pf;
}

vz::PlistDict PairingFile::to_plist() const {
  vz::PlistDict d;
  // Certificates are held as DER, which is always base64-encoded (DER made
  // only of base64 characters would otherwise be written as if it were the
  // base64 text, and read back as other bytes).
  auto cert_pem = [](const std::string& der) { return ensure_pem(base64_encode(der), "CERTIFICATE"); };
  d.set("DeviceCertificate", vz::Plist::data(cert_pem(device_certificate)));
  d.set("HostPrivateKey", vz::Plist::data(stored_pem(host_private_key, "PRIVATE KEY")));
  d.set("HostCertificate", vz::Plist::data(cert_pem(host_certificate)));
  d.set("RootPrivateKey", vz::Plist::data(stored_pem(root_private_key, "PRIVATE KEY")));
  d.set("RootCertificate", vz::Plist::data(cert_pem(root_certificate)));
  d.set("SystemBUID", system_buid);
  d.set("HostID", host_id);
  if (escrow_bag) d.set("EscrowBag", vz::Plist::data(*escrow_bag));
  d.set("WiFiMACAddress", wifi_mac_address);
  if (udid) d.set("UDID", *udid);
  return d;
}

vz::Result<std::string> PairingFile::serialize() const {
  auto xml = vz::plist_to_xml(vz::Plist(to_plist()));
  if (!xml) return plist_error("pairing record could not be serialized: " + xml.error().message());
  return std::move(xml).value();
}

std::string PairingFile::debug_text() const {
  return fmt::format(
      "PairingFile {{ device_certificate: {}, host_private_key: <hidden>, host_certificate: {}, "
      "root_private_key: <hidden>, root_certificate: {}, system_buid: \"{}\", host_id: \"{}\", "
      "escrow_bag: {}, wifi_mac_address: \"{}\", udid: {} }}",
      size_text(device_certificate), size_text(host_certificate), size_text(root_certificate),
      system_buid, host_id, opt_text(escrow_bag, true), wifi_mac_address, opt_text(udid, false));
}

}  // namespace ostrel::pairing_file
