// A keychain kept in memory for tests: one map per keychain service, shared
// by every storage made for that service, so items outlive a sign-in.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tandril/util/storage.hpp"

namespace app_test {

class SharedMemoryStorage : public tandril::util::storage::Storage {
 public:
  explicit SharedMemoryStorage(std::shared_ptr<std::map<std::string, std::string>> items) : items_(std::move(items)) {}
  vz::Status set(std::string_view key, std::string_view value) override {
    (*items_)[std::string(key)] = std::string(value);
    return vz::ok();
  }
  vz::Result<std::optional<std::string>> get(std::string_view key) override {
    auto it = items_->find(std::string(key));
    if (it == items_->end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  vz::Status remove(std::string_view key) override {
    items_->erase(std::string(key));
    return vz::ok();
  }

 private:
  std::shared_ptr<std::map<std::string, std::string>> items_;
};

// The keychain services of one test, by service name.
struct MemoryKeychain {
  std::map<std::string, std::shared_ptr<std::map<std::string, std::string>>> services;
  std::unique_ptr<tandril::util::storage::Storage> storage(const std::string& service) {
    auto& items = services[service];
    if (!items) items = std::make_shared<std::map<std::string, std::string>>();
    return std::make_unique<SharedMemoryStorage>(items);
  }
};

}  // namespace app_test
