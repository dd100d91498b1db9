#include "app/fresh.hpp"

#include <sys/stat.h>

#include "app/settings.hpp"
#include "app/text.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib::fresh";

void remove_entry(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // a plain file or link is removed as a file
}

}  // namespace

std::string install_fingerprint(const std::filesystem::path& exe) {
  unsigned long long size = 0;
  long long millis = 0;
  struct stat st {};
  if (!exe.empty() && ::stat(exe.c_str(), &st) == 0) {
    size = static_cast<unsigned long long>(st.st_size);
    if (st.st_mtim.tv_sec >= 0)
      millis = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  // The path as display text: a name that is not UTF-8 gets U+FFFD in its place.
  return std::string(VZ_VERSION) + "|" + lossy_utf8(exe.string()) + "|" + std::to_string(size) + "|" +
         std::to_string(millis);
}

bool check_fresh_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                         const ResetHooks& hooks) {
  std::string fingerprint = install_fingerprint(exe);
  auto file = data_dir / "install.json";
  // The fingerprint is UTF-8 text, so a file that is not never matches it.
  auto stored = vz::read_state_file(file);
  if (stored && trim(*stored) == fingerprint) return false;
  // Only a missing file means a new installation: one that is there but
  // cannot be read (permissions, a folder of another user, no plain file)
  // says nothing, and a reset would throw away what the user has.
  if (!stored && !stored.error().is(vz::FsError::NotFound)) {
    vz::log::warn(kTarget, "could not read install.json, left as it is: {}", stored.error().chain_text());
    return false;
  }

  if (hooks.delete_device_token) hooks.delete_device_token();
  // One settings change, under the lock every change of the file holds.
  auto saved = Settings::change(data_dir, [&](Settings& settings) {
    if (settings.rememberedEmail) {
      std::string email = *settings.rememberedEmail;
      settings.rememberedEmail.reset();
      if (hooks.forget_saved_password) hooks.forget_saved_password(email);
    }
    settings.anisetteLastGood.reset();
    settings.veltoAccount.reset();
  });
  if (!saved)
    vz::log::warn(kTarget, "could not save the settings after a reset: {}", saved.error().chain_text());
  for (const char* name : {"installs.json", "wireless.json", "ipas", "work", "lockdown"})
    remove_entry(data_dir / name);
  if (auto written = vz::write_file_atomic(file, fingerprint); !written)
    vz::log::warn(kTarget, "could not keep this install's fingerprint: {}", written.error().chain_text());
  return true;
}

}  // namespace velto_zozevadir_lib
