// DNS messages as multicast DNS uses them (RFC 1035 framing with the
// RFC 6762 cache-flush and unicast-response bits): questions and the A, AAAA,
// PTR, SRV and TXT records, name compression when reading and writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vz::platform::mdns {

enum RecordType : uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, NSEC = 47, ANY = 255 };

// Names are texts of labels joined with ".", ending with "."; a "." or "\"
// inside a label is written "\." or "\\".
std::vector<std::string> split_name(std::string_view name);
std::string join_labels(const std::vector<std::string>& labels);
// One label in name text ("My Mac 2.0" -> "My Mac 2\.0").
std::string escape_label(std::string_view label);
// The name as people read it: the escapes removed.
std::string unescape_name(std::string_view name);
// Names compare without ASCII case.
bool same_name(std::string_view a, std::string_view b);
std::string name_key(std::string_view name);
// The same into `out`, whose room is kept (for a caller that keys many names).
void name_key_into(std::string& out, std::string_view name);

struct Question {
  std::string name;
  uint16_t type = ANY;
  bool unicast_response = false;  // the QU bit
};

struct Record {
  std::string name;
  uint16_t type = 0;
  bool cache_flush = false;
  uint32_t ttl = 0;
  std::string target;  // PTR, SRV
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;  // TXT strings, raw bytes
  boost::asio::ip::address address;  // A, AAAA
  std::string raw;  // any other type's data as it came

  // Same name, type and data (the TTL and the cache-flush bit aside).
  bool same_data(const Record& other) const;
  // The data in wire form, without compression (for comparisons).
  std::string data_bytes() const;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  bool truncated = false;  // the TC bit: a query whose known answers go on in the next message
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// None for a message that is not well formed.
std::optional<Message> parse_message(std::string_view bytes);
std::string write_message(const Message& m);

// TXT strings as key and value: "key=value", "key" (no value), "key=" (empty).
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtProperty&) const = default;
};
std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings);
std::vector<std::string> txt_strings(const std::vector<TxtProperty>& properties);

}  // namespace vz::platform::mdns
