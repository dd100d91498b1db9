// An in-memory secret storage for unit tests.
#pragma once

#include <map>
#include <mutex>

#include "tandril/util/storage.hpp"

namespace tandril_test {

class MemoryStorage : public tandril::util::storage::Storage {
 public:
  vz::Status set(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu_);
    items_[std::string(key)] = std::string(value);
    return vz::ok();
  }
  vz::Result<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lk(mu_);
    auto it = items_.find(std::string(key));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  vz::Status remove(std::string_view key) override {
    std::lock_guard lk(mu_);
    items_.erase(std::string(key));
    return vz::ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

}  // namespace tandril_test
