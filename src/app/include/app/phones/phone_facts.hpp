// Reads about one phone: free storage, the provisioning profiles on it, and
// which of some apps are installed in which version.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/readings.hpp"
#include "ostrel/provider.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

// Free storage in MiB (rounded down), absent when the phone gives no usable
// number; an OstrelError (Timeout when `limit` passes).
vz::Task<vz::Result<std::optional<uint64_t>>> read_phone_facts(std::chrono::steady_clock::duration limit,
                                                               const ostrel::OstrelProvider& provider);
// AmountDataAvailable as MiB.
std::optional<uint64_t> free_mib(const vz::Plist* amount);

vz::Task<vz::Result<std::vector<ProfileSummary>>> list_phone_profiles(std::chrono::steady_clock::duration limit,
                                                                       const ostrel::OstrelProvider& provider);
// The summary of a profile, its property list read within `limit`.
std::optional<ProfileSummary> profile_summary(std::string_view profile, vz::PlistReadLimit limit = {});
std::optional<vz::PlistDict> profile_plist_slice(std::string_view profile, vz::PlistReadLimit limit = {});
std::optional<size_t> find_bytes(std::string_view bytes, std::string_view pattern);

vz::Task<vz::Result<std::vector<InstalledApp>>> lookup_installed_apps(ostrel::InstallationProxyClient& client,
                                                                      std::vector<std::string> bundle_ids);
std::optional<InstalledApp> installed_app_from_lookup(const ostrel::services::installation_proxy::LookupResult& found,
                                                      const std::string& bundle_id);

}  // namespace velto_zozevadir_lib
