// The companion's own keychain item that start-up and the state touch: the
// remembered Apple ID password (the account link's token is the link's).
#pragma once

#include <optional>
#include <string>

namespace velto_zozevadir_lib {

// Deletes the saved password of the e-mail (trimmed, lower-cased); failures are ignored.
void forget_saved_password(const std::string& email);
// The saved password of the e-mail (lower-cased), or nothing; a keychain error counts as nothing.
std::optional<std::string> load_saved_password(const std::string& email);

}  // namespace velto_zozevadir_lib
