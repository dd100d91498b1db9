/*
 * Talks to a device's lockdown port to read and write values, open a TLS session and start other
 * services. Each method builds a request, sends it and waits for its reply on the one shared
 * connection. start_session upgrades that same connection in place, so later calls on the client
 * travel over TLS. start_service returns the port and TLS flag for a service but does not connect
 * to it.
 */
#include "ostrel/services/lockdown.hpp"

#include <charconv>

#include "vz/log.hpp"

namespace ostrel::services::lockdown {
namespace {
constexpr const char* kTarget = "ostrel::services::lockdown";
}

// The message limit depends on whether the connection already uses TLS. The body must use
// connection_, because the parameter has been moved from by then.
LockdownClient::LockdownClient(DeviceConnection connection) : connection_(std::move(connection)) {
  connection_.set_message_limit(connection_.is_tls() ? kSmallServiceMessage : kLockdownBeforeSession);
}

vz::Task<vz::Result<LockdownClient>> LockdownClient::connect(const OstrelProvider& provider) {
  VZ_CO_TRY(DeviceConnection conn, co_await provider.connect(kLockdownPort));
  co_return LockdownClient(std::move(conn));
}

vz::Task<vz::Result<vz::Plist>> LockdownClient::get_value(std::optional<std::string> key,
                                                          std::optional<std::string> domain) {
  vz::PlistDict req;
  req.set("Label", connection_.label());
  req.set("Request", "GetValue");
  if (key) req.set("Key", *key);
  if (domain) req.set("Domain", *domain);
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(vz::Plist(std::move(req))));
  VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
  vz::Plist* value = reply.find("Value");
  if (!value) co_return unexpected_response("missing Value in GetValue response");
  // The pointer refers into reply, so the value is moved out before reply is destroyed.
  co_return std::move(*value);
}

// Success means that the request was sent and a reply was read without error; the contents of the
// reply are not examined here.
vz::Task<vz::Status> LockdownClient::set_value(std::string key, vz::Plist value,
                                               std::optional<std::string> domain) {
  vz::PlistDict req;
  req.set("Label", connection_.label());
  req.set("Request", "SetValue");
  req.set("Key", std::move(key));
  req.set("Value", std::move(value));
  if (domain) req.set("Domain", *domain);
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(vz::Plist(std::move(req))));
  VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
  (void)reply;
  co_return vz::ok();
}

// True for a major version below 5: "4.3.5" gives 4 and is legacy, "17.2" is not. Null, non-text
// or unparsable input, and a major above 255, count as not legacy.
bool is_legacy_version(const vz::Plist* product_version) {
  const std::string* text = product_version ? product_version->as_string() : nullptr;
  if (!text) return false;
  std::string_view major(*text);
  major = major.substr(0, major.find('.'));
  // One leading plus sign is accepted, so "+4.1" reads as 4; a lone "+" leaves nothing and is
  // rejected by the next check.
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  for (char c : major)
    if (c < '0' || c > '9') return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || end != major.data() + major.size() || value > 255) return false;
  return value < 5;
}

// Asks for the version before the session because start_tls needs the legacy flag. That flag is
// also the result, so false means a session with a current device, not a failure.
vz::Task<vz::Result<bool>> LockdownClient::start_session(const PairingFile& pairing) {
  if (!connection_.has_stream()) co_return make_error(OstrelError::NoEstablishedConnection);
  bool legacy = false;
  {
    auto version = co_await get_value(std::string("ProductVersion"));
    // A phone that will not tell its version is taken as a current one; one
    // that did not answer, or whose answer dropped the connection, is not
    // asked for a session.
    if (version) legacy = is_legacy_version(&*version);
    else if (is(version.error(), OstrelError::Timeout) || !connection_.has_stream())
      co_return std::move(version).error();
  }

  vz::PlistDict req;
  req.set("Label", connection_.label());
  req.set("Request", "StartSession");
  req.set("HostID", pairing.host_id);
  req.set("SystemBUID", pairing.system_buid);
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(vz::Plist(std::move(req))));
  VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
  const vz::Plist* ssl = reply.find("EnableSessionSSL");
  if (!ssl || !ssl->is_bool())
    co_return unexpected_response("missing EnableSessionSSL in StartSession response");
  // A reply that declines TLS is an error, so success here always means that start_tls succeeded.
  if (!*ssl->as_bool())
    co_return unexpected_response("EnableSessionSSL is false in StartSession response");
  VZ_CO_TRY_STATUS(co_await connection_.start_tls(pairing, legacy));
  // Switched only after the TLS upgrade; until then the limit chosen in the constructor applies.
  connection_.set_message_limit(kSmallServiceMessage);
  co_return legacy;
}

vz::Task<vz::Result<StartedService>> LockdownClient::start_service(std::string service) {
  vz::PlistDict req;
  req.set("Request", "StartService");
  req.set("Service", std::move(service));
  VZ_CO_TRY_STATUS(co_await connection_.send_plist(vz::Plist(std::move(req))));
  VZ_CO_TRY(vz::PlistDict reply, co_await connection_.read_plist());
  StartedService out;
  // A missing or non-boolean flag is not an error; out.tls then keeps the default of
  // StartedService.
  if (const vz::Plist* ssl = reply.find("EnableServiceSSL"); ssl && ssl->is_bool())
    out.tls = *ssl->as_bool();
  const vz::Plist* port = reply.find("Port");
  if (!port || !port->is_int()) {
    vz::log::error(kTarget, "Response didn't contain an integer port");
    co_return unexpected_response("missing Port in StartService response");
  }
  auto value = port->as_uint();
  if (!value) {
    vz::log::error(kTarget, "Port isn't an unsigned integer!");
    co_return unexpected_response("Port is not an unsigned integer in StartService response");
  }
  // A port outside 1..65535 cannot be connected to; it is not cut down to 16 bits.
  if (*value == 0 || *value > 65535) {
    vz::log::error(kTarget, "Port {} is not a usable TCP port", *value);
    co_return unexpected_response("Port is out of range in StartService response");
  }
  // The range check above makes this cast lossless; without it, 70000 would turn into port 4464.
  out.port = static_cast<uint16_t>(*value);
  co_return out;
}

}  // namespace ostrel::services::lockdown
