// A new installation starts from a clean slate: the installation fingerprint
// in install.json tells whether this is the same installation as last time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace velto_zozevadir_lib {

// What a reset forgets outside the data folder (the keychain items).
struct ResetHooks {
  std::function<void()> delete_device_token;
  std::function<void(const std::string& email)> forget_saved_password;
};

// "0.1.11|<executable path>|<size>|<modification time in ms>"
std::string install_fingerprint(const std::filesystem::path& exe);

// Compares the fingerprint with install.json and resets on a mismatch or
// when the file is missing; a file that cannot be read is logged and no
// reset happens. Answers whether a reset happened.
bool check_fresh_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                         const ResetHooks& hooks);

}  // namespace velto_zozevadir_lib
