// The keychain on Linux: generic password items of the Secret Service
// (through libsecret), addressed by a service name and an account name. A
// call that fails is tried once more on a new connection to the service (the
// keyring daemon may have restarted).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vz/result.hpp"

namespace vz::platform::keychain {

enum class KeychainError {
  Unavailable,  // no Secret Service, or the collection cannot be opened
  Failed,       // the service refused or failed the call
  Encoding,     // the stored secret is not UTF-8 text
  Locked,       // the keyring is locked: an item there cannot be read, or none written or deleted
};

// Every call tells three answers apart: done (or the password), no such item,
// and cannot tell (an error: no Secret Service, a locked keyring, a failure).

// Stores the password of (service, account), replacing an existing one. A
// locked keyring fails with Locked.
Status set_password(std::string_view service, std::string_view account, std::string_view password);
// The password, or nothing when there is no such item. An item that is there
// but cannot be read (a locked keyring, however it was locked) is Locked,
// never "nothing".
Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account);
// Deletes the item; an absent item is not an error, one a locked keyring
// keeps is Locked.
Status delete_password(std::string_view service, std::string_view account);

}  // namespace vz::platform::keychain
