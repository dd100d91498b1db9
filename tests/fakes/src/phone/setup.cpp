#include "fakes/phone/setup.hpp"

#include <algorithm>
#include <cctype>

#include "fakes/phone/phone_services.hpp"
#include "fakes/phone/trust_dialog.hpp"
#include "vz/json.hpp"
#include "vz/uuid.hpp"

namespace fakes::phone {

vz::Result<Setup> build_setup(asio::any_io_executor ex, std::string_view json_text, const std::string& trusted_root) {
  auto parsed = vz::parse_json(json_text);
  if (!parsed) return vz::Error(SetupError::BadJson, "phones file is not JSON", parsed.error());
  const vz::Json& root = parsed->value;
  if (!root.is_object() || !root.contains("phones") || !root["phones"].is_array())
    return vz::Error(SetupError::BadJson, "phones file needs a \"phones\" array");
  Setup setup;
  setup.mux = FakeMux::create(ex);
  if (root.contains("buid") && root["buid"].is_string()) setup.mux->buid() = root["buid"];
  uint32_t position = 0;
  for (const auto& p : root["phones"]) {
    ++position;
    if (!p.is_object()) return vz::Error(SetupError::BadPhone, "a phone must be an object");
    auto text = [&](const char* key, std::string fallback) {
      return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : fallback;
    };
    auto flag = [&](const char* key) { return p.contains(key) && p[key].is_boolean() && p[key].get<bool>(); };
    PhoneInfo info;
    info.udid = text("udid", "");
    if (info.udid.empty()) return vz::Error(SetupError::BadPhone, "a phone needs a \"udid\"");
    info.name = text("name", info.name);
    info.product_version = text("productVersion", info.product_version);
    info.product_type = text("productType", info.product_type);
    info.wifi_mac = text("wifiMac", info.wifi_mac);
    info.folder = text("folder", "");
    auto phone = FakePhone::create(info);
    phone->switches().locked = flag("locked");
    const int trust_after =
        p.contains("trustAfter") && p["trustAfter"].is_number_unsigned() ? p["trustAfter"].get<int>() : 0;
    add_standard_services(*phone, text("trust", "accepted"), trust_after, trusted_root);

    MuxEntry entry;
    entry.phone = phone;
    entry.device_id = p.contains("deviceId") && p["deviceId"].is_number_unsigned()
                          ? p["deviceId"].get<uint32_t>()
                          : position;
    entry.connection_type = text("connection", "USB");
    if (entry.connection_type == "Network") {
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(text("address", ""), ec);
      if (ec) return vz::Error(SetupError::BadPhone, "a Network phone needs an \"address\"");
      if (!phone->listen_tcp(ex, addr))
        return vz::Error(SetupError::Listen, "cannot listen on " + addr.to_string() + ":62078");
      entry.network_address = sockaddr_bytes(addr);
    }
    if (flag("paired")) {
      std::string host_id = text("hostId", "");
      if (host_id.empty()) {
        host_id = vz::uuid_v4();
        std::transform(host_id.begin(), host_id.end(), host_id.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      }
      vz::PlistDict record = phone->pair_new_host(host_id, setup.mux->buid());
      setup.mux->pair_records()[info.udid] = vz::plist_to_xml(vz::Plist(std::move(record))).value();
    }
    setup.mux->attach(std::move(entry));
    setup.phones.push_back(std::move(phone));
  }
  return setup;
}

}  // namespace fakes::phone
