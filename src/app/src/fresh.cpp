#include "app/fresh.hpp"

#include <sys/stat.h>

#include "app/settings.hpp"
#include "app/state_files.hpp"
#include "app/text.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib::fresh";

// Whether the entry is gone (or was never there).
bool remove_entry(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // a plain file or link is removed as a file
  return !ec;
}

// A decimal as the fingerprint writes one: digits without a leading zero
// (bar "0" itself), within a signed 64-bit number.
bool is_written_number(std::string_view s) {
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return s.size() < 19 || s <= "9223372036854775807";
}

// "major.minor.patch", each part as is_written_number.
bool is_written_version(std::string_view s) {
  for (int part = 0; part < 3; ++part) {
    auto dot = s.find('.');
    if ((part < 2) != (dot != std::string_view::npos)) return false;
    if (!is_written_number(s.substr(0, dot)) || s.substr(0, dot).size() > 9) return false;
    s = part < 2 ? s.substr(dot + 1) : std::string_view();
  }
  return true;
}

constexpr size_t kCheckLength = 16;

// The first 8 bytes of the fingerprint's SHA-256, in lower-case hex.
std::string check_value(std::string_view fingerprint) {
  namespace crypto = tandril::util::crypto;
  return crypto::to_hex(crypto::sha256(fingerprint)).substr(0, kCheckLength);
}

}  // namespace

bool is_install_fingerprint(std::string_view text) {
  if (!vz::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return false;
  // The path between the version and the size may itself hold "|" and any
  // other character a file name can.
  auto first = text.find('|');
  auto last = text.rfind('|');
  if (first == std::string_view::npos || last == 0) return false;
  auto before_last = text.rfind('|', last - 1);
  if (before_last == std::string_view::npos || before_last <= first) return false;
  auto path = text.substr(first + 1, before_last - first - 1);
  return is_written_version(text.substr(0, first)) && (path.empty() || path[0] == '/') &&
         is_written_number(text.substr(before_last + 1, last - before_last - 1)) &&
         is_written_number(text.substr(last + 1));
}

std::string install_record(std::string_view fingerprint) {
  return check_value(fingerprint) + "|" + std::string(fingerprint);
}

bool is_install_record(std::string_view text) {
  if (!vz::is_valid_utf8(text)) return false;
  // A record: the check value comes first, so no part of a record, nor a
  // record with more after it, has the form of a bare fingerprint.
  if (text.size() > kCheckLength && text[kCheckLength] == '|' &&
      text.substr(0, kCheckLength) == check_value(text.substr(kCheckLength + 1)))
    return true;
  // A bare fingerprint, as builds before the check value wrote install.json.
  return is_install_fingerprint(text);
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
  std::string record = install_record(fingerprint);
  auto file = data_dir / "install.json";
  // The fingerprint is UTF-8 text, so a file that is not never matches it.
  auto stored = vz::read_state_file(file);
  if (stored && (trim(*stored) == record || trim(*stored) == fingerprint)) return false;
  // Only what this program writes for another build means another
  // installation. Anything else (cut short, grown, doubled, a stray byte,
  // binary) is damage: it is kept aside and replaced, and nothing the user
  // has is thrown away.
  if (stored && !is_install_record(trim(*stored))) {
    keep_damaged_file(file, "not an installation fingerprint");
    if (auto written = vz::write_file_atomic(file, record); !written)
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

  // The keychain items go first: while the keychain cannot delete them, the
  // whole reset waits for a start that can, and the remembered e-mail that
  // names the password stays to find it then.
  auto before = Settings::read(data_dir);
  if (!before) {
    vz::log::warn(kTarget, "a new install of Velto Zozevadir, but the settings could not be read; starting over "
                           "waits for the next start: {}", before.error().chain_text());
    return false;
  }
  vz::Status token_gone = hooks.delete_device_token ? hooks.delete_device_token() : vz::ok();
  vz::Status password_gone = before->rememberedEmail && hooks.forget_saved_password
                                 ? hooks.forget_saved_password(*before->rememberedEmail)
                                 : vz::ok();
  for (const vz::Status* gone : {&token_gone, &password_gone}) {
    if (*gone) continue;
    vz::log::warn(kTarget, "a new install of Velto Zozevadir, but the keychain could not forget the last one's "
                           "link and password; starting over waits for the next start: {}",
                  gone->error().chain_text());
    return false;
  }
  // One settings change, under the lock every change of the file holds.
  auto saved = Settings::change(data_dir, [&](Settings& settings) {
    settings.rememberedEmail.reset();
    settings.anisetteLastGood.reset();
    settings.veltoAccount.reset();
    settings.veltoLinks.clear();
    settings.veltoForgetting.reset();
  });
  bool done = static_cast<bool>(saved);
  if (!saved)
    vz::log::warn(kTarget, "could not save the settings after a reset: {}", saved.error().chain_text());
  for (const char* name : {"installs.json", "wireless.json", "ipas", "work", "lockdown"}) {
    if (remove_entry(data_dir / name)) continue;
    vz::log::warn(kTarget, "could not remove {} after a reset", name);
    done = false;
  }
  // Written last: a reset cut short anywhere before runs again at the next start.
  if (!done) return true;
  if (auto written = vz::write_file_atomic(file, record); !written)
    vz::log::warn(kTarget, "could not keep this install's fingerprint: {}", written.error().chain_text());
  return true;
}

}  // namespace velto_zozevadir_lib
