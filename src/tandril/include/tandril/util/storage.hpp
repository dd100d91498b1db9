// Secret storage: a key-value store of text with byte operations on top, and
// the keychain-backed implementation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vz/result.hpp"

namespace tandril::util::storage {

enum class StorageError { Decode };

class Storage {
 public:
  virtual ~Storage() = default;
  virtual vz::Status set(std::string_view key, std::string_view value) = 0;
  // Nothing when there is no such entry.
  virtual vz::Result<std::optional<std::string>> get(std::string_view key) = 0;
  // Deleting an absent entry succeeds.
  virtual vz::Status remove(std::string_view key) = 0;

  // Bytes kept as standard padded base64 text.
  vz::Status set_data(std::string_view key, std::string_view bytes);
  vz::Result<std::optional<std::string>> get_data(std::string_view key);
};

}  // namespace tandril::util::storage

namespace tandril::util::keyring_storage {

// Every entry is a keychain item (service name, key).
class KeyringStorage : public storage::Storage {
 public:
  explicit KeyringStorage(std::string service) : service_(std::move(service)) {}
  // The storage with the service name "tandril".
  static KeyringStorage make_default() { return KeyringStorage("tandril"); }

  vz::Status set(std::string_view key, std::string_view value) override;
  vz::Result<std::optional<std::string>> get(std::string_view key) override;
  vz::Status remove(std::string_view key) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace tandril::util::keyring_storage
