/*
 * Reads free space, provisioning profiles and installed apps from a phone and turns the raw
 * answers into small values. The coroutines talk to the phone and hand each answer to plain
 * parsing functions, which return nullopt for data that is missing or malformed. The space and
 * profile reads run under a limit given by the caller, while the app lookup uses the caller's
 * client and sets no limit itself.
 */
#include "app/phones/phone_facts.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "ostrel/message_share.hpp"
#include "ostrel/services/lockdown.hpp"
#include "ostrel/services/misagent.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr uint64_t kMiB = 1048576;

vz::Task<vz::Result<std::optional<uint64_t>>> read_facts(const ostrel::OstrelProvider& provider) {
  VZ_CO_TRY(auto client, co_await ostrel::LockdownClient::connect(provider));
  VZ_CO_TRY(auto record, co_await provider.load_pairing_file());
  VZ_CO_TRY(auto legacy, co_await client.start_session(record));
  (void)legacy;
  // A value the phone does not give is no error: free_mib gets null and the result is "unknown".
  // Failures to connect, load the record or start the session are returned as errors.
  auto amount = co_await client.get_value("AmountDataAvailable", "com.apple.disk_usage");
  co_return free_mib(amount ? &*amount : nullptr);
}

vz::Task<vz::Result<std::vector<ProfileSummary>>> read_profiles(const ostrel::OstrelProvider& provider) {
  VZ_CO_TRY(auto agent, co_await ostrel::MisagentClient::connect(provider));
  VZ_CO_TRY(auto blocks, co_await agent.copy_all());
  std::vector<ProfileSummary> out;
  for (const auto& b : blocks) {
    // What a profile's list builds is counted with the rest from outside.
    auto share = co_await ostrel::MessageShare::for_list(b.size());
    // A profile that cannot be read is skipped, so it does not cost the caller the others.
    if (auto s = profile_summary(b, share.list_limit())) out.push_back(std::move(*s));
  }
  co_return out;
}

std::optional<std::string> text_of(const vz::Plist* v) {
  if (v && v->as_string()) return *v->as_string();
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> free_mib(const vz::Plist* amount) {
  if (!amount) return std::nullopt;
  // Whole MiB, rounded down: 1572864 bytes are 1.5 MiB and give 1.
  if (auto u = amount->as_uint()) return *u / kMiB;
  if (auto d = amount->as_real()) {
    if (!std::isfinite(*d) || *d < 0) return std::nullopt;
    // The constant is 2^64. Converting a double that large to uint64_t is undefined, so it is
    // replaced by the largest value, which gives 17592186044415 MiB.
    uint64_t bytes = *d >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(*d);
    return bytes / kMiB;
  }
  return std::nullopt;
}

vz::Task<vz::Result<std::optional<uint64_t>>> read_phone_facts(std::chrono::steady_clock::duration limit,
                                                               const ostrel::OstrelProvider& provider) {
  co_return co_await ostrel::with_limit(read_facts(provider), limit);
}

vz::Task<vz::Result<std::vector<ProfileSummary>>> list_phone_profiles(std::chrono::steady_clock::duration limit,
                                                                       const ostrel::OstrelProvider& provider) {
  co_return co_await ostrel::with_limit(read_profiles(provider), limit);
}

std::optional<size_t> find_bytes(std::string_view bytes, std::string_view pattern) {
  size_t at = bytes.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// A provisioning profile is a signed container with its property list inside as plain XML, so the
// list is cut out by its first and last tags without decoding the container.
std::optional<vz::PlistDict> profile_plist_slice(std::string_view profile, vz::PlistReadLimit limit) {
  constexpr std::string_view kStart = "<?xml";
  constexpr std::string_view kEnd = "</plist>";
  auto start = find_bytes(profile, kStart);
  if (!start) return std::nullopt;
  auto end = find_bytes(profile.substr(*start), kEnd);
  if (!end) return std::nullopt;
  // `end` counts from `start`, not from the beginning of the profile. With the start at 60 and the
  // closing tag 500 bytes after it, the slice begins at 60 and is 508 bytes long, the 8 of the tag
  // included.
  auto parsed = vz::parse_plist(profile.substr(*start, *end + kEnd.size()), limit);
  if (!parsed) return std::nullopt;
  auto* dict = parsed->as_dict();
  if (!dict) return std::nullopt;
  return std::move(*dict);
}

// The UUID is the one field a summary cannot do without; each other field stays empty when it is
// absent or of another type.
std::optional<ProfileSummary> profile_summary(std::string_view profile, vz::PlistReadLimit limit) {
  auto dict = profile_plist_slice(profile, limit);
  if (!dict) return std::nullopt;
  auto uuid = text_of(dict->find("UUID"));
  if (!uuid) return std::nullopt;
  ProfileSummary s;
  s.uuid = *uuid;
  if (const vz::Plist* ent = dict->find("Entitlements")) s.appId = text_of(ent->get("application-identifier"));
  // Just the first team is kept, and the test for an empty array has to come before front().
  if (const vz::Plist* teams = dict->find("TeamIdentifier"); teams && teams->as_array() && !teams->as_array()->empty()) {
    s.teamId = text_of(&teams->as_array()->front());
  }
  if (const vz::Plist* c = dict->find("CreationDate")) s.createdAt = c->as_date();
  if (const vz::Plist* e = dict->find("ExpirationDate")) s.expiresAt = e->as_date();
  return s;
}

std::optional<InstalledApp> installed_app_from_lookup(const ostrel::services::installation_proxy::LookupResult& found,
                                                      const std::string& bundle_id) {
  auto it = found.find(bundle_id);
  if (it == found.end() || !it->second.is_dict()) return std::nullopt;
  const vz::Plist& entry = it->second;
  // An entry that names another bundle is dropped, while one that names none is accepted under the
  // id that was asked for.
  if (auto id = text_of(entry.get("CFBundleIdentifier")); id && *id != bundle_id) return std::nullopt;
  return InstalledApp{bundle_id, text_of(entry.get("CFBundleVersion")), text_of(entry.get("CFBundleExecutable"))};
}

vz::Task<vz::Result<std::vector<InstalledApp>>> lookup_installed_apps(ostrel::InstallationProxyClient& client,
                                                                      std::vector<std::string> bundle_ids) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (auto& id : bundle_ids) {
    // Drops empty and repeated ids and keeps the order: "a", "", "b", "a" becomes "a", "b". The
    // set stores its own copy, so the string can be moved afterwards.
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) co_return std::vector<InstalledApp>{};
  VZ_CO_TRY(auto found, co_await client.lookup(std::string("Any"), ids));
  std::vector<InstalledApp> out;
  // Walks the requested ids rather than the answer, so the result follows the caller's order and
  // simply lacks apps that were not found.
  for (const auto& id : ids) {
    if (auto app = installed_app_from_lookup(found, id)) out.push_back(std::move(*app));
  }
  co_return out;
}

}  // namespace velto_zozevadir_lib
