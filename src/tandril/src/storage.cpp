/*
 * Lets binary values live in a store that holds text. Storage wraps the set and get of the
 * concrete store in base64, and KeyringStorage supplies these by passing each call to the platform
 * keychain under its service_ name.
 */
#include "tandril/util/storage.hpp"

#include "keychain_secret.hpp"
#include "tandril/util/crypto.hpp"

namespace tandril::util::storage {

vz::Status Storage::set_data(std::string_view key, std::string_view bytes) {
  return set(key, crypto::base64_encode(bytes));
}

// A missing key is a success with an empty optional, unlike a failed read or text that is not
// base64, which are errors.
vz::Result<std::optional<std::string>> Storage::get_data(std::string_view key) {
  VZ_TRY(auto text, get(key));
  if (!text) return std::optional<std::string>();
  auto bytes = crypto::base64_decode(*text);
  if (!bytes) return vz::Error(StorageError::Decode, "Invalid padding or symbol in stored base64 text");
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tandril::util::storage

namespace tandril::util::keyring_storage {

vz::Status KeyringStorage::set(std::string_view key, std::string_view value) {
  return vz::platform::keychain::set_password(service_, key, value);
}

vz::Result<std::optional<std::string>> KeyringStorage::get(std::string_view key) {
  return vz::platform::keychain::get_password(service_, key);
}

vz::Status KeyringStorage::remove(std::string_view key) {
  return vz::platform::keychain::delete_password(service_, key);
}

}  // namespace tandril::util::keyring_storage
