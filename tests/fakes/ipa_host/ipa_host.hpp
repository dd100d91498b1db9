// An HTTPS host of app packages for the download tests: it streams bodies of
// any length without holding them, can leave out the length, stop sending
// for a while, drop the connection, or answer with any status and redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes::ipa_host {

struct Plan {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `body` when set, else `size` bytes of a fixed pattern.
  std::optional<std::string> body;
  uint64_t size = 0;
  bool send_length = true;
  // Announces this length instead of the real one.
  std::optional<uint64_t> announced_length;
  // After this many body bytes, stop sending for `stall` (then close).
  std::optional<uint64_t> stall_after;
  std::chrono::milliseconds stall{0};
  // After this many body bytes, close the connection.
  std::optional<uint64_t> drop_after;
};

struct Seen {
  std::string target;   // path and query
  std::vector<std::pair<std::string, std::string>> headers;
};

using Planner = std::function<Plan(const std::string& target)>;

class IpaHost {
 public:
  explicit IpaHost(Planner planner, bool tls = true);
  ~IpaHost();
  IpaHost(const IpaHost&) = delete;
  IpaHost& operator=(const IpaHost&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<Seen> seen() const;
  // The byte the pattern body has at `offset`.
  static char pattern_byte(uint64_t offset) { return static_cast<char>('a' + offset % 23); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes::ipa_host
