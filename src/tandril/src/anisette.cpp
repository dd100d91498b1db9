/*
 * Supplies anisette data, from a short-lived cache or from a provider that may first need
 * provisioning, and turns it into HTTP headers or a property list. A request checks the cached
 * copy's age, then asks the provider for headers and provisions it when told to. The provider's
 * lock is held shared for reading and exclusively for provisioning.
 */
#include "tandril/anisette/anisette.hpp"

#include "tandril/error.hpp"
#include "vz/log.hpp"

namespace tandril::anisette {

namespace {
constexpr std::string_view kLog = "tandril::anisette";
}

vz::Task<vz::Result<AnisetteDataPtr>> get_anisette_data(AnisettePart& part, GrandSlamPtr grandslam) {
  if (part.cache) {
    auto age = vz::utc_now() - part.cache->created;
    // A creation time in the future means the clock moved back, so the age proves nothing and new
    // data is fetched.
    if (age < std::chrono::nanoseconds::zero()) {
      // Ages are cut to whole seconds: 60.9 counts as 60 and is reused, while 61.0 is refreshed.
      vz::log::warn(kLog, "Unable to determine anisette data age, treating as expired");
    } else if (std::chrono::duration_cast<std::chrono::seconds>(age).count() < 61) {
      co_return part.cache;
    }
  }
  auto fresh = co_await provision_with_retries(part.provider, grandslam, 3);
  if (!fresh) co_return std::move(fresh).error();
  // The cache changes only after success.
  part.cache = *fresh;
  co_return std::move(fresh).value();
}

vz::Task<vz::Result<AnisetteDataPtr>> provision_with_retries(std::shared_ptr<LockedProvider> provider,
                                                             GrandSlamPtr grandslam, unsigned attempts) {
  for (; attempts > 0; --attempts) {
    // Declared outside the block so it outlives the shared lock, which must be released before the
    // exclusive one is awaited.
    NeedsProvisioning needs;
    {
      auto guard = co_await provider->lock.lock_shared();
      auto outcome = co_await provider->provider->get_anisette_headers();
      if (!outcome) co_return std::move(outcome).error();
      if (auto* data = std::get_if<AnisetteDataPtr>(&*outcome)) co_return *data;
      needs = std::get<NeedsProvisioning>(*outcome);
    }
    auto guard = co_await provider->lock.lock();
    auto provisioned = co_await provider->provider->provision(grandslam, needs.server_rejected);
    if (!provisioned) co_return std::move(provisioned).error();
  }
  co_return message("Max anisette provisioning attempts reached");
}

vz::Result<vz::http::Headers> anisette_header_map(const AnisetteData& data) {
  vz::http::Headers h;
  const std::pair<const char*, const std::string*> items[] = {
      {"X-Mme-Device-Id", &data.device_id}, {"X-Apple-I-MD", &data.one_time_password}, {"X-Apple-I-MD-M", &data.machine_id}};
  for (const auto& [name, value] : items) {
    // Each value is checked before it is added, and one bad value fails the whole map.
    VZ_TRY_STATUS(vz::http::check_header(name, *value));
    h.add(name, *value);
  }
  return h;
}

vz::PlistDict client_provided_data(const AnisetteData& data) {
  vz::PlistDict d;
  // These flags are sent as strings, not property list booleans.
  d.set("bootstrap", "true");
  d.set("icscrec", "true");
  d.set("loc", "en_US");
  d.set("pbe", "false");
  d.set("prkgen", "true");
  d.set("svct", "iCloud");
  d.set("X-Mme-Device-Id", data.device_id);
  d.set("X-Apple-I-MD", data.one_time_password);
  d.set("X-Apple-I-MD-M", data.machine_id);
  return d;
}

}  // namespace tandril::anisette
