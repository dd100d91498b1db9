// Property lists of the shapes that cost a reader most, as a peer or a
// package can send them: dictionaries of many keys, keys that all share
// libstdc++'s string hash, arrays nested to the limit. For the tests and the
// bench of the readers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vz/plist.hpp"

namespace vz_test {

// std::hash<std::string> of libstdc++ on 64-bit targets: the multiplying
// hash over 8-byte blocks with its fixed seed. Each step can be run
// backwards, so the last block of a key can be chosen to reach any state.
class OneHashKeys {
 public:
  static constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  static constexpr uint64_t kSeed = 0xc70f6907ULL;

  // `length`: a multiple of 8, at least 16.
  explicit OneHashKeys(size_t length = 64) : length_(length) {
    inverse_ = kMul;
    for (int i = 0; i < 6; ++i) inverse_ *= 2 - kMul * inverse_;
    std::string first(length_, 'k');
    target_ = state_of(first, length_ / 8);
    prefix_ = state_of(first, length_ / 8 - 2);
  }

  // `count` different keys of ASCII without U+0000, "<" or "&" (text either
  // form holds as it is), all with the hash of "kkk...k".
  std::vector<std::string> make(size_t count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    keys.emplace_back(length_, 'k');
    std::string key(length_, 'k');
    const size_t blocks = length_ / 8;
    while (keys.size() < count) {
      // The next-to-last block counts up, in printable digits; the last one
      // is what leads from there to the state of "kkk...k".
      for (size_t i = 0; i < 8 && ++digits_[i] == 93; ++i) digits_[i] = 0;
      for (size_t i = 0; i < 8; ++i) key[(blocks - 2) * 8 + i] = printable(digits_[i]);
      uint64_t block;
      std::memcpy(&block, &key[(blocks - 2) * 8], 8);
      const uint64_t h = (prefix_ ^ mix(block)) * kMul;
      const uint64_t last = unmix((target_ * inverse_) ^ h);
      std::memcpy(&key[(blocks - 1) * 8], &last, 8);
      bool ok = true;
      for (size_t i = (blocks - 1) * 8; i < length_ && ok; ++i) ok = key[i] > 0 && key[i] != '<' && key[i] != '&';
      if (ok && key != keys.front()) keys.push_back(key);
    }
    return keys;
  }

 private:
  static char printable(uint64_t digit) {
    // 93 characters: 0x20..0x7E without "&" and "<".
    char c = static_cast<char>(0x20 + digit);
    if (c >= '&') ++c;
    if (c >= '<') ++c;
    return c;
  }
  static uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }
  static uint64_t mix(uint64_t k) { return shift_mix(k * kMul) * kMul; }
  // The block whose mix is `m`.
  uint64_t unmix(uint64_t m) const { return shift_mix(m * inverse_) * inverse_; }

  // The hash's state after the first `blocks` blocks of a key of length_.
  uint64_t state_of(const std::string& key, size_t blocks) const {
    uint64_t h = kSeed ^ (length_ * kMul);
    for (size_t b = 0; b < blocks; ++b) {
      uint64_t k;
      std::memcpy(&k, key.data() + b * 8, 8);
      h = (h ^ mix(k)) * kMul;
    }
    return h;
  }

  size_t length_;
  uint64_t inverse_ = 0;
  uint64_t target_ = 0;
  uint64_t prefix_ = 0;  // the state after the blocks all keys share
  unsigned digits_[8] = {};
};

// A dictionary of `keys` in order, each with a small integer value.
inline vz::Plist dict_of(const std::vector<std::string>& keys) {
  vz::PlistDict d;
  d.items.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) d.items.emplace_back(keys[i], vz::Plist(static_cast<int64_t>(i)));
  return vz::Plist(std::move(d));
}

// The same dictionary as compact XML (no indentation), as a peer may send it.
inline std::string dict_xml(const std::vector<std::string>& keys) {
  std::string xml = "<plist version=\"1.0\"><dict>";
  for (size_t i = 0; i < keys.size(); ++i) xml += "<key>" + keys[i] + "</key><integer>" + std::to_string(i) + "</integer>";
  return xml + "</dict></plist>";
}

// A dictionary reply whose entries are arrays nested `depth` deep around a
// string, `chains` of them: the deepest reply the readers take, many times.
inline std::string deep_xml(int depth, size_t chains) {
  std::string chain;
  for (int i = 0; i < depth; ++i) chain += "<array>";
  chain += "<string>leaf</string>";
  for (int i = 0; i < depth; ++i) chain += "</array>";
  std::string xml = "<plist version=\"1.0\"><dict>";
  for (size_t c = 0; c < chains; ++c) xml += "<key>k" + std::to_string(c) + "</key>" + chain;
  return xml + "</dict></plist>";
}

inline vz::Plist deep_value(int depth, size_t chains) {
  vz::PlistDict d;
  for (size_t c = 0; c < chains; ++c) {
    vz::Plist v("leaf");
    for (int i = 0; i < depth; ++i) {
      vz::PlistArray a;
      a.push_back(std::move(v));
      v = vz::Plist(std::move(a));
    }
    d.items.emplace_back("k" + std::to_string(c), std::move(v));
  }
  return vz::Plist(std::move(d));
}

}  // namespace vz_test
