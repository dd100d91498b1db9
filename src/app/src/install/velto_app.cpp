// The service's own iPhone app: its key and Info.plist entries.
#include "app/install/velto_app.hpp"

#include <openssl/rand.h>

#include "app/install/account.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"

namespace velto_zozevadir_lib {

namespace {
constexpr const char* kCouldNotPrepare = "Zozevadir could not prepare the Velto app, so try again.";
constexpr const char* kNoKey = "Zozevadir could not create a key for the Velto app, so try again.";
}  // namespace

vz::Status prepare_velto_app(const std::filesystem::path& app_dir, const std::string& udid, const std::string& key,
                             const std::string& companion_id) {
  auto path = app_dir / "Info.plist";
  auto dict = read_info_plist(path);
  if (!dict) return user_error(kCouldNotPrepare);
  dict->set("VeltoDeviceUDID", vz::Plist(udid));
  dict->set("VeltoZozevadirSecret", vz::Plist(key));
  dict->set("VeltoZozevadirId", vz::Plist(companion_id));
  if (!write_info_plist(path, *dict)) return user_error(kCouldNotPrepare);
  return vz::ok();
}

bool is_velto_app_package(const UnpackedApp& app) {
  return app.bundle_id == kVeltoBundleId && app.package_bundle_id == kVeltoBundleId;
}

vz::Status velto_app_key_step(AppState& state, const Phone& phone, const std::filesystem::path& app_dir) {
  // A key made now could never be kept (wireless.json was there but could
  // not be read): it would be lost at the next start while the phone's app
  // keeps signing with it.
  if (state.wireless_unreadable) return user_error(kNoKey);
  std::optional<std::string> key = state.wireless_list.with([&](Wireless& w) -> std::optional<std::string> {
    WirelessDevice& d = find_or_add_device(w, phone.udid, phone.name);
    if (!phone.name.empty()) d.name = phone.name;
    // A stored key that is not 32 bytes of hex counts as none: the LAN
    // server would refuse every request signed with it.
    if (!d.launcherSecret || !launcher_key_bytes(*d.launcherSecret)) {
      unsigned char bytes[32];
      if (RAND_bytes(bytes, sizeof bytes) == 1)
        d.launcherSecret = hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
      else
        d.launcherSecret.reset();
    }
    std::optional<std::string> copy = d.launcherSecret;
    (void)save_wireless(state, w);
    return copy;
  });
  if (!key) return user_error(kNoKey);
  return prepare_velto_app(app_dir, phone.udid, *key, zozevadir_id(state));
}

}  // namespace velto_zozevadir_lib
