/*
 * Turns on Wi-Fi connections on an iPhone through a lockdown session opened with its pairing
 * record, all steps together under one time limit. Wi-Fi debugging is asked for as well, but a
 * refusal of it is only logged.
 */
#include "app/phones/wifi_enable.hpp"

#include "ostrel/services/lockdown.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kDomain = "com.apple.mobile.wireless_lockdown";

vz::Task<vz::Result<bool>> enable(const ostrel::OstrelProvider& provider) {
  VZ_CO_TRY(auto record, co_await provider.load_pairing_file());
  VZ_CO_TRY(auto client, co_await ostrel::LockdownClient::connect(provider));
  VZ_CO_TRY(auto legacy, co_await client.start_session(record));
  (void)legacy;
  VZ_CO_TRY_STATUS(co_await client.set_value("EnableWifiConnections", vz::Plist(true), kDomain));
  auto debugging = co_await client.set_value("EnableWifiDebugging", vz::Plist(true), kDomain);
  if (!debugging) {
    vz::log::info("velto_zozevadir_lib::wifi", "the iPhone kept Wi-Fi debugging off: {}",
                  debugging.error().message());
  }
  auto back = co_await client.get_value("EnableWifiConnections", kDomain);
  // Only an explicit false read back counts as not enabled; a failed read or a value that is no
  // boolean still gives true, since the set itself succeeded.
  if (back && back->as_bool() == std::optional<bool>(false)) co_return false;
  co_return true;
}

}  // namespace

vz::Task<vz::Result<bool>> enable_wifi_connections(const ostrel::OstrelProvider& provider,
                                                   std::chrono::steady_clock::duration limit) {
  co_return co_await ostrel::with_limit(enable(provider), limit);
}

}  // namespace velto_zozevadir_lib
