// A new installation starts from a clean slate: the installation fingerprint
// in install.json tells whether this is the same installation as last time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// What a reset forgets outside the data folder (the keychain items); each
// answers whether the item is gone (an absent one counts as gone).
struct ResetHooks {
  std::function<vz::Status()> delete_device_token;
  std::function<vz::Status(const std::string& email)> forget_saved_password;
};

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
// text is kept aside as damaged and replaced. Neither resets. A reset is
// done whole or not at all: while the keychain cannot delete the device
// token or the saved password (locked, not running), nothing is reset and
// install.json is left as it is, so the next start tries again; the record
// is written only once every part of the reset is done. Answers whether a
// reset happened.
bool check_fresh_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                         const ResetHooks& hooks);

}  // namespace velto_zozevadir_lib
