// A new installation starts from a clean slate: the installation fingerprint
// in install.json tells whether this is the same installation as last time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// The keychain's part of a new installation's reset, kept in the data
// folder's keychain-forget.json until the keychain has done it: the old
// installation's device token and its saved Apple ID passwords. Each part is
// struck off on its own as the keychain finishes it; nothing of it is read,
// used or sent meanwhile.
struct KeychainForget {
  // The old installation's device token is still to go: whatever token the
  // keychain holds, unless this installation linked it since.
  bool deviceToken = false;
  // The link ids the old installation kept its labels under: a token of one
  // of them is the old installation's wherever its id is noted now.
  std::vector<std::string> oldLinks;
  // The e-mails (as remembered) whose saved passwords are still to go.
  std::vector<std::string> passwords;

  bool empty() const { return !deviceToken && passwords.empty(); }
  bool operator==(const KeychainForget&) const = default;
};

// What the keychain is asked to forget; each answers whether the item is
// gone (an absent one counts as gone) or kept as this installation's.
struct ForgetHooks {
  // Deletes the device token unless this installation linked it.
  std::function<vz::Status(const std::vector<std::string>& old_links)> forget_token;
  std::function<vz::Status(const std::string& email)> forget_password;
};

// The forget still to do; none when the file is missing. A damaged file, or
// one that cannot be read, is kept aside, and forgetting the device token is
// then still to do (an unknown password cannot be named): that is written in
// its place at once. Whatever of the forget the file will not take (it
// cannot be written over: not set aside, immutable, on a read-only mount, in
// a folder the program may not write) is kept in memory for the rest of the
// run, and said once. Fails only when the data folder cannot be searched.
vz::Result<KeychainForget> read_keychain_forget(const std::filesystem::path& data_dir);
// Adds `more` to what is still to do, in one write.
vz::Status note_keychain_forget(const std::filesystem::path& data_dir, const KeychainForget& more);
// Asks the keychain for every part still to do and strikes off each that is
// done; the file goes with the last. Answers what is still to do (all of it
// when the data folder cannot be searched). Runs one at a time in the process.
KeychainForget finish_keychain_forget(const std::filesystem::path& data_dir, const ForgetHooks& hooks);
// Settles the saved password of one e-mail before anything reads or replaces
// it: while the old installation's password of that e-mail is still to go, it
// is forgotten first. Fails with the keychain's error while it cannot be; a
// strike-off the file will not take is kept in memory and does not fail it.
vz::Status settle_password_forget(const std::filesystem::path& data_dir, const std::string& email,
                                  const std::function<vz::Status(const std::string&)>& forget_password);

// "0.1.11|<executable path>|<size>|<modification time in ms>"
std::string install_fingerprint(const std::filesystem::path& exe);

// What install.json holds: a check value of the fingerprint (16 lower-case
// hex digits), "|", then the fingerprint itself.
std::string install_record(std::string_view fingerprint);

// True when `text` is a fingerprint in the form the program writes one:
// UTF-8, a version "major.minor.patch", an empty or absolute path (which may
// hold "|" and control characters), and a size and a time as decimals
// without leading zeros within 64 bits.
bool is_install_fingerprint(std::string_view text);

// True when `text` is what this program may have written to install.json for
// some build: a record whose check value matches its fingerprint, or a bare
// fingerprint as earlier builds wrote it.
bool is_install_record(std::string_view text);

// Compares this build's record (or its bare fingerprint) with install.json
// and resets when the file holds what the program writes for another build,
// or is missing. A file that cannot be read is logged and left; any other
// text is kept aside as damaged and replaced. Neither resets. A reset does
// the data folder's part at once, whatever the keychain can do: it notes the
// keychain's part (keychain-forget.json) before the settings lose the e-mail
// that names the password, clears the settings, removes the old files (one
// that cannot be removed is set aside, or logged with its path) and writes
// the record last, so a reset cut short runs again at the next start and one
// finished never again. The keychain's part is left to
// finish_keychain_forget. Answers whether a reset happened.
bool check_fresh_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe);

}  // namespace velto_zozevadir_lib
