#include "app/fresh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "app/settings.hpp"
#include "app/state_files.hpp"
#include "app/text.hpp"
#include "tandril/util/crypto.hpp"
#include "vz/fs.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib::fresh";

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

namespace {

constexpr const char* kForgetFile = "keychain-forget.json";

// One forget of the keychain at a time: a finish, a note and a settle each
// read and write the record whole.
std::mutex g_forget_mu;
// The cause last logged for a part the keychain would not finish, so that a
// caller that asks every few seconds does not log it each time.
std::string g_forget_logged;

std::string email_key(std::string_view email) { return ascii_lower(trim(email)); }

std::optional<KeychainForget> parse_keychain_forget(std::string_view text) {
  auto parsed = vz::parse_json(text);
  // The program always writes each key once, and the token part as true or
  // false: a record without it, or with a key twice, says nothing sure.
  if (!parsed || !parsed->value.is_object() || has_duplicate(*parsed, {"deviceToken", "oldLinks", "passwords"}))
    return std::nullopt;
  const auto& o = parsed->value;
  KeychainForget f;
  auto token = o.find("deviceToken");
  if (token == o.end() || !token->is_boolean()) return std::nullopt;
  f.deviceToken = token->get<bool>();
  for (auto [key, out] : {std::pair{"oldLinks", &f.oldLinks}, std::pair{"passwords", &f.passwords}}) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      out->push_back(v.get<std::string>());
    }
  }
  return f;
}

// What is still to do when the record says nothing readable: the token of
// some installation before this one may still be in the keychain.
KeychainForget unknown_forget() {
  KeychainForget unknown;
  unknown.deviceToken = true;
  return unknown;
}

// Logs a cause the keychain forget met, unless it is the one logged last.
template <class... Args>
void warn_once(std::string cause, fmt::format_string<Args..., std::string&> text, Args&&... args) {
  if (cause != g_forget_logged) vz::log::warn(kTarget, text, std::forward<Args>(args)..., cause);
  g_forget_logged = std::move(cause);
}

// What is left of a forget whose record could not be written anew (a file
// that can be neither read nor set aside, an immutable one, a read-only
// mount, a data folder the program may not write), by data folder: kept
// here, and not read from the file again, for the rest of the run. Under
// g_forget_mu.
std::map<std::filesystem::path, KeychainForget> g_unwritable;

// The record's file; it goes once nothing is left to do.
vz::Status write_forget_file(const std::filesystem::path& file, const KeychainForget& f) {
  if (f.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return vz::Error(vz::FsError::Io, "could not remove " + file.string() + ": " + ec.message());
    return vz::ok();
  }
  vz::OrderedJson j = vz::OrderedJson::object();
  j["deviceToken"] = f.deviceToken;
  j["oldLinks"] = f.oldLinks;
  j["passwords"] = f.passwords;
  auto text = vz::to_pretty_json(j);
  if (!text) return vz::Error(vz::JsonError::InvalidUtf8, "the keychain forget holds text that is not UTF-8");
  return vz::write_file_atomic(file, *text, {.mode = 0600, .exact_mode = true});
}

// Written under g_forget_mu. What the file would not take is kept in memory
// instead, said once per run: read from the file again, it would be done
// and logged again at every read.
vz::Status write_forget_locked(const std::filesystem::path& data_dir, const KeychainForget& f) {
  auto written = write_forget_file(data_dir / kForgetFile, f);
  if (written) {
    g_unwritable.erase(data_dir);
    return written;
  }
  if (g_unwritable.insert_or_assign(data_dir, f).second)
    vz::log::warn(kTarget,
                  "could not write {} anew, so what the keychain has to forget is kept until Velto Zozevadir quits: {}",
                  kForgetFile, written.error().chain_text());
  return written;
}

// The record as read, and whether it was damaged.
struct ReadForget {
  KeychainForget forget;
  bool damaged = false;
};

// Read under g_forget_mu. The record is the program's own: one that is
// damaged, or that it may not read (another user's, as a run with sudo
// leaves it), says nothing sure. It is set aside, and the forget of unknown
// items is written in its place at once, so that it is not lost with it.
// Only a data folder that cannot be searched, which tells nothing of any
// record, fails.
vz::Result<KeychainForget> read_forget_locked(const std::filesystem::path& data_dir) {
  if (auto kept = g_unwritable.find(data_dir); kept != g_unwritable.end()) return kept->second;
  const auto file = data_dir / kForgetFile;
  auto parse = [](std::string_view text) -> std::optional<ReadForget> {
    auto f = parse_keychain_forget(text);
    if (!f) return std::nullopt;
    return ReadForget{std::move(*f)};
  };
  auto read = read_state<ReadForget>(file, parse, "not a keychain forget record", nullptr,
                                     ReadForget{unknown_forget(), true});
  if (read && !read->damaged) return std::move(read->forget);
  if (!read) {
    if (!vz::file_stamp(file)) return std::move(read).error();
    keep_damaged_file(file, "could not be read: " + read.error().chain_text());
  }
  (void)write_forget_locked(data_dir, unknown_forget());
  return unknown_forget();
}

void add_unique(std::vector<std::string>& to, const std::vector<std::string>& more) {
  for (const auto& m : more)
    if (std::find(to.begin(), to.end(), m) == to.end()) to.push_back(m);
}

// Removes what a reset clears from the data folder. What cannot be removed
// (a folder of another user inside, as a run with sudo leaves) is set aside
// under a name nothing reads, so this installation starts with the name
// free; what cannot even be set aside is logged with its path and left.
void clear_entry(const std::filesystem::path& data_dir, const char* name) {
  auto path = data_dir / name;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return;
  const std::string why = ec.message();
  auto aside = path;
  const std::string stamp = compact_utc_stamp();
  aside += ".left-" + stamp;
  for (int n = 2; n < 100 && std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
    aside = path;
    aside += ".left-" + stamp + "-" + std::to_string(n);
  }
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    vz::log::warn(kTarget, "could not remove {} after a reset ({}); set it aside as {}", path.string(), why,
                  aside.string());
    return;
  }
  vz::log::warn(kTarget, "could not remove {} after a reset, left as it is: {}", path.string(), why);
}

}  // namespace

vz::Result<KeychainForget> read_keychain_forget(const std::filesystem::path& data_dir) {
  std::lock_guard lock(g_forget_mu);
  return read_forget_locked(data_dir);
}

vz::Status note_keychain_forget(const std::filesystem::path& data_dir, const KeychainForget& more) {
  std::lock_guard lock(g_forget_mu);
  VZ_TRY(KeychainForget f, read_forget_locked(data_dir));
  f.deviceToken = f.deviceToken || more.deviceToken;
  add_unique(f.oldLinks, more.oldLinks);
  add_unique(f.passwords, more.passwords);
  return write_forget_locked(data_dir, f);
}

KeychainForget finish_keychain_forget(const std::filesystem::path& data_dir, const ForgetHooks& hooks) {
  std::lock_guard lock(g_forget_mu);
  auto read = read_forget_locked(data_dir);
  if (!read) {
    warn_once(read.error().chain_text(), "could not read {}, so the last installation's keychain items stay unused: {}",
              kForgetFile);
    return unknown_forget();
  }
  KeychainForget left = *read;
  if (left.empty()) return left;
  std::optional<vz::Error> refused;
  if (left.deviceToken) {
    if (auto gone = hooks.forget_token ? hooks.forget_token(left.oldLinks) : vz::ok(); gone) left.deviceToken = false;
    else refused = std::move(gone).error();
  }
  for (auto it = left.passwords.begin(); it != left.passwords.end();) {
    auto gone = hooks.forget_password ? hooks.forget_password(*it) : vz::ok();
    if (gone) {
      it = left.passwords.erase(it);
    } else {
      if (!refused) refused = std::move(gone).error();
      ++it;
    }
  }
  if (!left.deviceToken) left.oldLinks.clear();
  if (!(left == *read)) {
    // A record the file will not take is kept in memory (said there once).
    (void)write_forget_locked(data_dir, left);
    if (left.empty()) vz::log::info(kTarget, "the keychain forgot the last installation's link and password");
  }
  if (refused)
    warn_once(refused->chain_text(), "the keychain could not forget the last installation's link and password yet; "
                                     "they stay unused until it can: {}");
  else
    g_forget_logged.clear();
  return left;
}

vz::Status settle_password_forget(const std::filesystem::path& data_dir, const std::string& email,
                                  const std::function<vz::Status(const std::string&)>& forget_password) {
  std::lock_guard lock(g_forget_mu);
  VZ_TRY(KeychainForget f, read_forget_locked(data_dir));
  auto it = std::find_if(f.passwords.begin(), f.passwords.end(),
                         [&](const std::string& e) { return email_key(e) == email_key(email); });
  if (it == f.passwords.end()) return vz::ok();
  if (auto gone = forget_password(*it); !gone) return gone;
  f.passwords.erase(it);
  // Not struck off, it would be forgotten again over a password saved now. A
  // strike-off the file will not take is kept in memory for the run, and
  // the save or read goes on.
  (void)write_forget_locked(data_dir, f);
  return vz::ok();
}

bool check_fresh_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe) {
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

  // The keychain's part is noted first, with the e-mail that names the
  // password, before the settings lose it.
  auto before = Settings::read(data_dir);
  if (!before)
    vz::log::warn(kTarget, "a new install of Velto Zozevadir, but the settings could not be read: {}",
                  before.error().chain_text());
  KeychainForget forget;
  forget.deviceToken = true;
  if (before) {
    for (const auto& [id, label] : before->veltoLinks) forget.oldLinks.push_back(id);
    if (before->veltoForgetting) add_unique(forget.oldLinks, {*before->veltoForgetting});
    if (before->rememberedEmail) forget.passwords.push_back(*before->rememberedEmail);
  }
  if (auto noted = note_keychain_forget(data_dir, forget); !noted)
    vz::log::warn(kTarget, "could not note the last installation's keychain items to forget: {}",
                  noted.error().chain_text());
  // One settings change, under the lock every change of the file holds.
  auto saved = Settings::change(data_dir, [&](Settings& settings) {
    settings.rememberedEmail.reset();
    settings.anisetteLastGood.reset();
    settings.veltoAccount.reset();
    settings.veltoLinks.clear();
    settings.veltoForgetting.reset();
  });
  if (!saved)
    vz::log::warn(kTarget, "could not save the settings after a reset: {}", saved.error().chain_text());
  for (const char* name : {"installs.json", "wireless.json", "ipas", "work", "lockdown"}) clear_entry(data_dir, name);
  // Written last: a reset cut short anywhere before runs again at the next
  // start; one written is this installation's from then on.
  if (auto written = vz::write_file_atomic(file, record); !written)
    vz::log::warn(kTarget, "could not keep this install's fingerprint: {}", written.error().chain_text());
  return true;
}

}  // namespace velto_zozevadir_lib
