// Replies of Apple's account service and of anisette servers: the body as
// text, the property-list and JSON readers, GrandSlam's status check, the
// two-factor decoders and the masking of reply texts for the log.
#include <cstdint>
#include <string>

#include "tandril/auth/apple_account.hpp"
#include "tandril/auth/grandslam.hpp"
#include "tandril/error.hpp"
#include "vz/http_client.hpp"
#include "vz/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vz::http::Response reply;
  reply.status = 200;
  reply.body.assign(reinterpret_cast<const char*>(data), size);
  reply.headers.add("Content-Type", size % 2 ? "text/plain; charset=ISO-8859-1" : "application/json");
  const std::string text = reply.text();
  (void)tandril::redact_secrets(text);
  if (auto dict = tandril::auth::grandslam::parse_plist_dict(reply)) {
    (void)tandril::auth::grandslam::check_grandslam_status(*dict);
  }
  if (auto json = vz::parse_json(text)) (void)tandril::auth::apple_account::parse_trusted_numbers(json->value);
  (void)tandril::auth::apple_account::parse_service_errors(text);
  return 0;
}
