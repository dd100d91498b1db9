// The companion's own keychain items that start-up and the state touch:
// the account link's device token and the remembered Apple ID password.
#pragma once

#include <optional>
#include <string>

namespace velto_zozevadir_lib {

// Deletes the account link's token; failures are ignored.
void delete_device_token();
// Deletes the saved password of the e-mail (trimmed, lower-cased); failures are ignored.
void forget_saved_password(const std::string& email);
// The saved password of the e-mail (lower-cased), or nothing; a keychain error counts as nothing.
std::optional<std::string> load_saved_password(const std::string& email);

}  // namespace velto_zozevadir_lib
