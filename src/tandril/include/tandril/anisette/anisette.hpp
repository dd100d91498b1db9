// Anisette data: the machine-identity values every Apple request carries, the
// interface of their sources, the account's short-lived cache of them and the
// header map and client-provided-data dictionary made from them.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "tandril/util/async_rw_lock.hpp"
#include "vz/async.hpp"
#include "vz/http_client.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"
#include "vz/time.hpp"

namespace tandril::auth::grandslam {
struct GrandSlam;
}

namespace tandril::anisette {

struct AnisetteData {
  std::string machine_id;         // X-Apple-I-MD-M
  std::string one_time_password;  // X-Apple-I-MD
  std::string routing_info;       // X-Apple-I-MD-RINFO
  std::string client_info;
  std::string device_id;   // X-Mme-Device-Id
  std::string local_user;  // X-Apple-I-MD-LU
  vz::UtcTime created;
};
using AnisetteDataPtr = std::shared_ptr<const AnisetteData>;

struct AnisetteClientInfo {
  std::string client_info;
  std::string user_agent;
};

struct NeedsProvisioning {
  bool server_rejected = false;
};
using HeadersOutcome = std::variant<AnisetteDataPtr, NeedsProvisioning>;

using GrandSlamPtr = std::shared_ptr<const auth::grandslam::GrandSlam>;

class AnisetteProvider {
 public:
  virtual ~AnisetteProvider() = default;
  virtual vz::Task<vz::Result<HeadersOutcome>> get_anisette_headers() = 0;
  virtual vz::Task<vz::Result<HeadersOutcome>> get_anisette_headers_for(std::string resync) = 0;
  virtual vz::Task<vz::Result<AnisetteClientInfo>> get_client_info() = 0;
  virtual vz::Task<vz::Status> provision(GrandSlamPtr grandslam, bool reset) = 0;
};

// A provider behind its read-write lock: shared for header fetches, exclusive
// for provisioning.
struct LockedProvider {
  explicit LockedProvider(std::unique_ptr<AnisetteProvider> p) : provider(std::move(p)) {}
  util::AsyncRwLock lock;
  std::unique_ptr<AnisetteProvider> provider;
};

// The anisette source of an account or developer session with its cache.
struct AnisettePart {
  std::shared_ptr<LockedProvider> provider;
  AnisetteDataPtr cache;
};

// Cached data younger than 61 whole seconds, else fresh data (which then
// replaces the cache).
vz::Task<vz::Result<AnisetteDataPtr>> get_anisette_data(AnisettePart& part, GrandSlamPtr grandslam);
vz::Task<vz::Result<AnisetteDataPtr>> provision_with_retries(std::shared_ptr<LockedProvider> provider,
                                                             GrandSlamPtr grandslam, unsigned attempts);

// X-Mme-Device-Id, X-Apple-I-MD, X-Apple-I-MD-M.
vz::Result<vz::http::Headers> anisette_header_map(const AnisetteData& data);
// The `cpd` dictionary of GrandSlam requests.
vz::PlistDict client_provided_data(const AnisetteData& data);

}  // namespace tandril::anisette
