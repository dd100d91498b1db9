// Property lists as plain C++ values, read from and written to XML or binary
// form. Dictionaries keep their key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vz/result.hpp"
#include "vz/time.hpp"

namespace vz {

// Parse: not a property list, or one past the readers' bounds. OverLimit:
// a list that needs more memory than the read allows (PlistReadLimit).
enum class PlistError { Parse, Type, OverLimit };

struct Plist;
using PlistArray = std::vector<Plist>;

// Ordered dictionary: insertion order is kept; `set` replaces in place.
struct PlistDict {
  std::vector<std::pair<std::string, Plist>> items;

  const Plist* find(std::string_view key) const;
  Plist* find(std::string_view key);
  void set(std::string key, Plist value);
  bool erase(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  using const_iterator = std::vector<std::pair<std::string, Plist>>::const_iterator;
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  bool operator==(const PlistDict&) const;
};

struct PlistData {
  std::string bytes;
  bool operator==(const PlistData&) const = default;
};
// A date as both forms hold one: seconds from 2001-01-01T00:00:00Z. The
// readers take any year from 0000 to 9999 (Apple's distant past, 0001, and
// distant future, 4001, among them) and keep the seconds as read, so a date
// is written back as it was read.
struct PlistDate {
  double seconds = 0;

  PlistDate() = default;
  PlistDate(UtcTime t);
  static PlistDate from_seconds(double since_2001) {
    PlistDate d;
    d.seconds = since_2001;
    return d;
  }
  // To the microsecond; a date the clock cannot hold is the nearest one it holds.
  UtcTime time() const;
  bool operator==(const PlistDate&) const = default;
};
struct PlistUid {
  uint64_t value = 0;
  bool operator==(const PlistUid&) const = default;
};
// Integers are kept as 64-bit two's complement; `is_unsigned` marks values
// above INT64_MAX.
struct PlistInt {
  int64_t value = 0;
  bool is_unsigned = false;
  bool operator==(const PlistInt&) const = default;
};

struct Plist {
  using Value = std::variant<bool, PlistInt, double, std::string, PlistData, PlistDate, PlistUid,
                             PlistArray, PlistDict>;
  Value v;

  Plist() : v(PlistDict{}) {}
  Plist(bool b) : v(b) {}
  Plist(PlistInt i) : v(i) {}
  Plist(int i) : v(PlistInt{i, false}) {}
  Plist(int64_t i) : v(PlistInt{i, false}) {}
  Plist(uint64_t i) : v(PlistInt{static_cast<int64_t>(i), i > static_cast<uint64_t>(INT64_MAX)}) {}
  Plist(unsigned i) : v(PlistInt{static_cast<int64_t>(i), false}) {}
  Plist(double d) : v(d) {}
  Plist(const char* s) : v(std::string(s)) {}
  Plist(std::string s) : v(std::move(s)) {}
  Plist(std::string_view s) : v(std::string(s)) {}
  Plist(PlistData d) : v(std::move(d)) {}
  Plist(PlistDate d) : v(d) {}
  Plist(PlistUid u) : v(u) {}
  Plist(PlistArray a) : v(std::move(a)) {}
  Plist(PlistDict d) : v(std::move(d)) {}

  static Plist data(std::string bytes) { return Plist(PlistData{std::move(bytes)}); }

  bool is_dict() const { return std::holds_alternative<PlistDict>(v); }
  bool is_array() const { return std::holds_alternative<PlistArray>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_int() const { return std::holds_alternative<PlistInt>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_data() const { return std::holds_alternative<PlistData>(v); }

  const PlistDict* as_dict() const { return std::get_if<PlistDict>(&v); }
  PlistDict* as_dict() { return std::get_if<PlistDict>(&v); }
  const PlistArray* as_array() const { return std::get_if<PlistArray>(&v); }
  PlistArray* as_array() { return std::get_if<PlistArray>(&v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  std::optional<int64_t> as_int() const;
  std::optional<uint64_t> as_uint() const;
  std::optional<bool> as_bool() const;
  std::optional<double> as_real() const;
  const std::string* as_data() const;  // the bytes of a data value
  std::optional<UtcTime> as_date() const;  // see PlistDate::time

  // Dictionary member lookup; nullptr when this is not a dictionary or has no such key.
  const Plist* get(std::string_view key) const;

  bool operator==(const Plist& o) const { return v == o.v; }
};

// Defined where Plist is complete: clang instantiates them at once.
inline size_t PlistDict::size() const { return items.size(); }
inline bool PlistDict::empty() const { return items.empty(); }
inline PlistDict::const_iterator PlistDict::begin() const { return items.begin(); }
inline PlistDict::const_iterator PlistDict::end() const { return items.end(); }

// What reading a list took from the heap at most, in bytes of memory as the
// heap hands them out, counted before it is taken. An object read for the
// first time, from bytes of the file that no other object read, is paid for
// by those bytes: that part, `own`, stays within kPlistOwnMemoryPerByte for
// each byte of the file. Objects of a binary list read again (one value
// referred to from many places, as writers store an equal value once) build
// more than their bytes; all of that together, `shared`, stays within
// kPlistSharedMemory, whatever the file's size. A binary list that would
// need more of either is refused. An XML list holds no shared values: all
// it builds is its own, and stays within the same multiple of its size.
struct PlistReadCost {
  uint64_t own = 0;
  uint64_t shared = 0;
};
inline constexpr uint64_t kPlistOwnMemoryPerByte = 32;
inline constexpr uint64_t kPlistSharedMemory = uint64_t{64} << 20;

// What one read may take from the heap, own and shared together, in the
// count of PlistReadCost. A list that needs more is refused, as
// PlistError::OverLimit, before that memory is taken.
struct PlistReadLimit {
  uint64_t memory = UINT64_MAX;
};

// Parses XML or binary form (detected from the bytes) within the list's
// bounds, and with a limit, within that limit too.
Result<Plist> parse_plist(std::string_view bytes, PlistReadCost* cost = nullptr);
Result<Plist> parse_plist(std::string_view bytes, PlistReadLimit limit, PlistReadCost* cost = nullptr);
// Dates are written to the whole second, as the XML form holds them. Text
// XML cannot hold (control characters but tab, line feed and carriage
// return, U+0000 among them; U+FFFE, U+FFFF), in a value or in a key, is an
// error that names the key it stands under.
Result<std::string> plist_to_xml(const Plist& p);
// `text` as the XML form holds it: each character plist_to_xml would refuse
// as U+FFFD.
std::string plist_xml_held_text(std::string_view text);
// An equal value is written once, wherever it stands, so that a list read
// compactly is written as compactly: in time and memory in proportion to
// the tree.
std::string plist_to_binary(const Plist& p);
// The writers for a list that came from outside, whose text may be far
// larger than the list it was read from (the XML form's indentation, the
// binary form's UTF-16): an error (PlistError::Type) once the text would
// pass `max_bytes`, found as it is written, so that no more than about that
// much is ever held. The dictionary's forms write it as the top value
// without a copy of it.
Result<std::string> plist_to_xml(const Plist& p, uint64_t max_bytes);
Result<std::string> plist_to_xml(const PlistDict& top, uint64_t max_bytes);
Result<std::string> plist_to_binary(const Plist& p, uint64_t max_bytes);
Result<std::string> plist_to_binary(const PlistDict& top, uint64_t max_bytes);

}  // namespace vz
