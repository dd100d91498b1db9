#include "app/fresh.hpp"

#include <sys/stat.h>

#include "app/settings.hpp"
#include "app/state_files.hpp"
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

bool is_decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_install_fingerprint(std::string_view text) {
  if (!vz::is_valid_utf8(text)) return false;
  for (char32_t c : utf8_decode(text))
    if (is_control(c)) return false;
  // The path between the version and the size may itself hold "|".
  auto first = text.find('|');
  auto last = text.rfind('|');
  if (first == std::string_view::npos || first == 0) return false;
  auto before_last = last == 0 ? std::string_view::npos : text.rfind('|', last - 1);
  if (before_last == std::string_view::npos || before_last <= first) return false;
  return is_decimal(text.substr(before_last + 1, last - before_last - 1)) && is_decimal(text.substr(last + 1));
}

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
  // A file that is there but holds no fingerprint at all (cut short, a stray
  // byte, binary) is damage, not another installation: it is kept aside and
  // replaced, and nothing the user has is thrown away.
  if (stored && !is_install_fingerprint(trim(*stored))) {
    keep_damaged_file(file, "not an installation fingerprint");
    if (auto written = vz::write_file_atomic(file, fingerprint); !written)
      vz::log::warn(kTarget, "could not keep this install's fingerprint: {}", written.error().chain_text());
    return false;
  }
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
    settings.veltoLinks.clear();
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
