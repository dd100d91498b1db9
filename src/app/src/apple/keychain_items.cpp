/*
 * Reads and deletes the Apple ID password in the system keychain, filed under one service name
 * with the lower-cased email as the account.
 */
#include "app/apple/keychain_items.hpp"

#include "app/fresh.hpp"
#include "app/text.hpp"
#include "keychain_secret.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace keychain = vz::platform::keychain;

constexpr const char* kAppleIdService = "one.velto.zozevadir.apple-id";

}  // namespace

vz::Status forget_saved_password(const std::string& email) {
  return keychain::delete_password(kAppleIdService, ascii_lower(trim(email)));
}

vz::Result<std::optional<std::string>> load_saved_password(const std::filesystem::path& data_dir,
                                                           const std::string& email) {
  // This step gets forget_saved_password as its way to delete, and must succeed before the
  // keychain is read.
  if (auto settled = settle_password_forget(data_dir, email, forget_saved_password); !settled)
    return std::move(settled).error();
  return keychain::get_password(kAppleIdService, ascii_lower(email));
}

}  // namespace velto_zozevadir_lib
