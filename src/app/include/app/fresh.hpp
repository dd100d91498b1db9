// A new installation starts from a clean slate: the installation fingerprint
// in install.json tells whether this is the same installation as last time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velto_zozevadir_lib {

// What a reset forgets outside the data folder (the keychain items).
struct ResetHooks {
  std::function<void()> delete_device_token;
  std::function<void(const std::string& email)> forget_saved_password;
};

// "0.1.11|<executable path>|<size>|<modification time in ms>"
std::string install_fingerprint(const std::filesystem::path& exe);

// True when `text` has the shape of a fingerprint: UTF-8 without control
// characters, a version, a path (which may hold "|"), and a decimal size and
// time.
bool is_install_fingerprint(std::string_view text);

// Compares the fingerprint with install.json and resets on a mismatch with
// another well-formed fingerprint or when the file is missing. A file that
// cannot be read is logged and left; one that holds no fingerprint is kept
// aside as damaged and replaced. Neither resets. Answers whether a reset
// happened.
bool check_fresh_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                         const ResetHooks& hooks);

}  // namespace velto_zozevadir_lib
