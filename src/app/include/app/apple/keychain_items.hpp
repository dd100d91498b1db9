// The companion's own keychain item that start-up and the state touch: the
// remembered Apple ID password (the account link's token is the link's).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// Deletes the saved password of the e-mail (trimmed, lower-cased); an absent
// one is no error, a keychain that cannot delete it (locked, not running) is.
vz::Status forget_saved_password(const std::string& email);
// The saved password of the e-mail (lower-cased), nothing when none is saved,
// or the keychain's error when it cannot tell (a locked keyring). A password
// the last installation saved under that e-mail is forgotten first, never
// given: while the keychain cannot forget it, its error is answered.
vz::Result<std::optional<std::string>> load_saved_password(const std::filesystem::path& data_dir,
                                                           const std::string& email);

}  // namespace velto_zozevadir_lib
