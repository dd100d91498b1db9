/*
 * Reads and deletes the program's keychain entries. Failures are not reported: a failed delete is
 * dropped, and a failed read looks like a password that was never saved.
 */
#include "app/keychain_items.hpp"

#include "app/text.hpp"
#include "keychain_secret.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace keychain = vz::platform::keychain;

constexpr const char* kAccountService = "one.velto.zozevadir.velto-account";
constexpr const char* kTokenAccount = "device-token";
constexpr const char* kAppleIdService = "one.velto.zozevadir.apple-id";

}  // namespace

void delete_device_token() { (void)keychain::delete_password(kAccountService, kTokenAccount); }

void forget_saved_password(const std::string& email) {
  (void)keychain::delete_password(kAppleIdService, ascii_lower(trim(email)));
}

std::optional<std::string> load_saved_password(const std::string& email) {
  // Entries are keyed by the address in lower case, so its capitals make no difference.
  auto found = keychain::get_password(kAppleIdService, ascii_lower(email));
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace velto_zozevadir_lib
