// The Velto service's JSON answers: update records, account apps and device
// builds are read whole or refused, never crash, and a device build's
// download address is checked like any other.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/service/updater.hpp"
#include "app/service/velto.hpp"
#include "vz/http_client.hpp"

namespace vzl = velto_zozevadir_lib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)vzl::parse_updates(body);
  (void)vzl::parse_account_apps(body);
  vz::http::Response reply;
  reply.status = 200;
  reply.body = std::string(body);
  reply.headers.add("Content-Type", "application/json");
  (void)vzl::parse_service_json(reply);
  if (auto build = vzl::parse_device_build(reply)) (void)vzl::check_ipa_url(build->ipaUrl);
  return 0;
}
