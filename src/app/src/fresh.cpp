#include "app/fresh.hpp"

#include <sys/stat.h>

#include "app/settings.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib::fresh";

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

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
  return std::string(VZ_VERSION) + "|" + exe.string() + "|" + std::to_string(size) + "|" +
         std::to_string(millis);
}

bool check_fresh_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                         const ResetHooks& hooks) {
  std::string fingerprint = install_fingerprint(exe);
  auto file = data_dir / "install.json";
  if (auto stored = vz::read_file(file); stored && trim(*stored) == fingerprint) return false;

  if (hooks.delete_device_token) hooks.delete_device_token();
  Settings settings = Settings::load(data_dir);
  if (settings.rememberedEmail) {
    std::string email = *settings.rememberedEmail;
    settings.rememberedEmail.reset();
    if (hooks.forget_saved_password) hooks.forget_saved_password(email);
  }
  settings.anisetteLastGood.reset();
  settings.veltoAccount.reset();
  if (auto saved = Settings::save(data_dir, settings); !saved)
    vz::log::warn(kTarget, "could not save the settings after a reset: {}", saved.error().chain_text());
  for (const char* name : {"installs.json", "wireless.json", "ipas", "work", "lockdown"})
    remove_entry(data_dir / name);
  if (auto written = vz::write_file_atomic(file, fingerprint); !written)
    vz::log::warn(kTarget, "could not keep this install's fingerprint: {}", written.error().chain_text());
  return true;
}

}  // namespace velto_zozevadir_lib
