// Property lists of the shapes that cost a reader most, as a peer or a
// package can send them: dictionaries of many keys, keys that all share
// libstdc++'s string hash, arrays nested to the limit, binary lists whose
// objects share one subtree; and the lists Python's plistlib writes. For the
// tests and the bench of the readers.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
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

// `v` in `size` bytes, big-endian.
inline std::string big_endian(uint64_t v, unsigned size) {
  std::string out;
  for (unsigned b = size; b-- > 0;) out.push_back(static_cast<char>(v >> (8 * b)));
  return out;
}

// A binary array or dictionary marker (`kind` 0xA or 0xD) with its count.
inline std::string container_head(unsigned kind, uint64_t count) {
  if (count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
  return std::string(1, static_cast<char>(kind << 4 | 0xF)) + "\x13" + big_endian(count, 8);
}

// An array of the references `refs`, each `ref_size` bytes wide.
inline std::string array_of(const std::vector<uint64_t>& refs, unsigned ref_size) {
  std::string out = container_head(0xA, refs.size());
  for (uint64_t r : refs) out += big_endian(r, ref_size);
  return out;
}

// A binary list of `objects` (their references already written `ref_size`
// bytes wide), then `padding` bytes that no object uses, then the offset
// table with `offsets` added to it (each standing for the object at that
// offset), offsets 4 bytes wide.
inline std::string bplist_of(const std::vector<std::string>& objects, unsigned ref_size, uint64_t padding = 0,
                             uint64_t top = 0, const std::vector<uint64_t>& offsets = {}) {
  std::string out = "bplist00";
  std::vector<uint64_t> table;
  for (const auto& o : objects) {
    table.push_back(out.size());
    out += o;
  }
  table.insert(table.end(), offsets.begin(), offsets.end());
  out.append(padding, '\0');
  const uint64_t at = out.size();
  for (uint64_t off : table) out += big_endian(off, 4);
  out += std::string(6, '\0') + '\x04' + static_cast<char>(ref_size);
  return out + big_endian(table.size(), 8) + big_endian(top, 8) + big_endian(at, 8);
}

// Objects from `first` on: an array holding the next one `outer` times,
// which holds `true` `inner` times: outer * inner values from a few bytes
// for each of them.
inline std::vector<std::string> shared_tree(uint64_t first, unsigned ref_size, uint64_t outer, uint64_t inner) {
  return {array_of(std::vector<uint64_t>(outer, first + 1), ref_size),
          array_of(std::vector<uint64_t>(inner, first + 2), ref_size), "\x09"};
}

// A binary text object of ASCII `s`.
inline std::string ascii_object(const std::string& s) {
  return s.size() < 15 ? static_cast<char>(0x50 | s.size()) + s : "\x5F\x13" + big_endian(s.size(), 8) + s;
}

// A binary dictionary of `entries` (text to text), then `key` with the
// first of `value`: encoded objects whose references, four bytes wide,
// count from that one's number, value_number(entries.size()). An Info.plist
// with a value of a chosen shape.
inline uint64_t value_number(size_t entries) { return 2 * (entries + 1); }
inline std::string dict_with(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& key,
                             const std::vector<std::string>& value) {
  const uint64_t n = entries.size() + 1;
  std::string top = container_head(0xD, n);
  for (uint64_t i = 1; i <= 2 * n; ++i) top += big_endian(i, 4);
  std::vector<std::string> objects{top};
  for (const auto& [k, v] : entries) objects.push_back(ascii_object(k));
  objects.push_back(ascii_object(key));
  for (const auto& [k, v] : entries) objects.push_back(ascii_object(v));
  objects.insert(objects.end(), value.begin(), value.end());
  return bplist_of(objects, 4);
}

// A binary dictionary of about `size` bytes whose objects share one subtree
// of 30 values for each byte of the file, under "Tree": the tree followed by
// bytes that no object uses (`filled` false), or beside "Values", an array of
// distinct integers that uses every other byte of the file. `entries` (text
// to text) come first, so that the list can stand for a reply or an
// Info.plist.
inline std::string shared_tree_list(uint64_t size, bool filled,
                                     const std::vector<std::pair<std::string, std::string>>& entries = {}) {
  const unsigned r = 4;
  std::vector<std::string> keys, values;
  for (const auto& [k, v] : entries) {
    keys.push_back(ascii_object(k));
    values.push_back(ascii_object(v));
  }
  keys.push_back(ascii_object("Tree"));
  if (filled) keys.push_back(ascii_object("Values"));
  // The dictionary, its keys, its text values, the tree, then the integers'
  // array and the integers.
  const uint64_t n = keys.size(), tree = 1 + n + entries.size(), values_array = tree + 3;
  const uint64_t inner = 4096, outer = std::max<uint64_t>(1, 30 * size / inner);
  std::vector<uint64_t> refs;
  for (uint64_t i = 0; i < n; ++i) refs.push_back(1 + i);
  for (uint64_t i = 0; i < entries.size(); ++i) refs.push_back(1 + n + i);
  refs.push_back(tree);
  if (filled) refs.push_back(values_array);
  std::string top = container_head(0xD, n);
  for (uint64_t ref : refs) top += big_endian(ref, r);
  std::vector<std::string> objects{top};
  objects.insert(objects.end(), keys.begin(), keys.end());
  objects.insert(objects.end(), values.begin(), values.end());
  for (auto& o : shared_tree(tree, r, outer, inner)) objects.push_back(std::move(o));
  const uint64_t used = bplist_of(objects, r).size();
  if (!filled) return bplist_of(objects, r, size > used ? size - used : 0);
  // Each integer takes 5 bytes, its reference 4 and its offset 4.
  const uint64_t count = size > used + 13 ? (size - used - 13) / 13 : 0;
  std::vector<uint64_t> ints(count);
  for (uint64_t i = 0; i < count; ++i) ints[i] = values_array + 1 + i;
  objects.push_back(array_of(ints, r));
  for (uint64_t i = 0; i < count; ++i) objects.push_back("\x12" + big_endian(i, 4));
  return bplist_of(objects, r);
}

// A binary dictionary of about `size` bytes whose "Leaves" are arrays nested
// one in the other, each holding the next one first and then the same
// leaves (distinct objects, each true): the leaves are read for the first
// time only at the bottom, and every level refers to them. References are
// one byte wide up to about 16 KiB, with as many levels as leaves, about the
// square root of the size each; two bytes wide beyond, with 511 levels, the
// most the readers take under a dictionary. `entries` (text to text) come
// first, as in shared_tree_list.
inline std::string nested_shared_leaves(uint64_t size,
                                        const std::vector<std::pair<std::string, std::string>>& entries = {}) {
  std::vector<std::string> objects{""};
  for (const auto& entry : entries) objects.push_back(ascii_object(entry.first));
  objects.push_back(ascii_object("Leaves"));
  for (const auto& entry : entries) objects.push_back(ascii_object(entry.second));
  const uint64_t keys = entries.size() + 1, first_level = objects.size();
  uint64_t root = 1;
  while ((root + 1) * (root + 1) <= size) ++root;
  const uint64_t side = root > 7 ? root - 6 : 1;
  const bool narrow = 2 * side + first_level <= 256;
  const unsigned r = narrow ? 1 : 2;
  const uint64_t levels = narrow ? side : 511;
  const uint64_t leaves =
      narrow ? side : std::clamp<uint64_t>(size / (2 * levels + 5), 1, 65536 - first_level - levels);
  std::string top = container_head(0xD, keys);
  for (uint64_t i = 0; i < keys; ++i) top += big_endian(1 + i, r);
  for (uint64_t i = 0; i < keys; ++i) top += big_endian(1 + keys + i, r);
  objects[0] = top;
  for (uint64_t l = 0; l < levels; ++l) {
    std::vector<uint64_t> refs;
    if (l + 1 < levels) refs.push_back(first_level + l + 1);
    for (uint64_t i = 0; i < leaves; ++i) refs.push_back(first_level + levels + i);
    objects.push_back(array_of(refs, r));
  }
  objects.resize(objects.size() + leaves, "\x09");
  return bplist_of(objects, r);
}

// Lists as Python's plistlib writes them, made by it in a folder of their
// own, by file name: an equal string stored once and referred to 16,000
// ("strings100.plist") or 100,000 times ("strings64.plist"), one dictionary
// of 16 keys 10,000 times ("dicts.plist"), and a phone's list of 800 apps in
// both forms ("apps.plist", "apps.xml"). Empty when python3 fails.
inline std::map<std::string, std::string> python_lists() {
  const char* script =
      "import plistlib, sys\n"
      "text = lambda n: ''.join(chr(97 + i % 26) for i in range(n))\n"
      "shared = {'strings100': [text(100)] * 16000, 'strings64': [text(64)] * 100000,\n"
      "          'dicts': [{'k%02d' % i: i for i in range(16)}] * 10000}\n"
      "for name, value in shared.items():\n"
      "    with open(sys.argv[1] + '/' + name + '.plist', 'wb') as f:\n"
      "        plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)\n"
      "app = lambda i: {'CFBundleIdentifier': 'com.example.app%d' % i, 'CFBundleName': 'App %d' % i,\n"
      "    'CFBundleDisplayName': 'App %d' % i, 'CFBundleVersion': str(i % 7), 'CFBundleShortVersionString': '1.0',\n"
      "    'ApplicationType': 'User', 'UIDeviceFamily': [1, 2], 'IsAppClip': False, 'MinimumOSVersion': '15.0',\n"
      "    'Path': '/private/var/containers/Bundle/Application/%08X/App.app' % i,\n"
      "    'Container': '/private/var/mobile/Containers/Data/Application/%08X' % i,\n"
      "    'StaticDiskUsage': i * 4096, 'SignerIdentity': 'Apple Development: someone@example.com (ABCDE12345)',\n"
      "    'Entitlements': {'application-identifier': 'ABCDE12345.com.example.app%d' % i, 'get-task-allow': True,\n"
      "                     'keychain-access-groups': ['ABCDE12345.com.example.app%d' % i]},\n"
      "    'UIRequiredDeviceCapabilities': ['arm64'], 'CFBundleURLTypes': [{'CFBundleURLSchemes': ['app%d' % i]}]}\n"
      "apps = {'ReturnAttributes': 'All', 'Status': 'Complete', 'CurrentList': [app(i) for i in range(800)]}\n"
      "for form, name in ((plistlib.FMT_BINARY, 'apps.plist'), (plistlib.FMT_XML, 'apps.xml')):\n"
      "    with open(sys.argv[1] + '/' + name, 'wb') as f:\n"
      "        plistlib.dump(apps, f, fmt=form)\n";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vz-plist-python-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  std::ofstream(dir / "lists.py") << script;
  std::map<std::string, std::string> out;
  if (std::system(("python3 '" + (dir / "lists.py").string() + "' '" + dir.string() + "'").c_str()) == 0) {
    for (const char* name : {"strings100.plist", "strings64.plist", "dicts.plist", "apps.plist", "apps.xml"}) {
      std::ifstream in(dir / name, std::ios::binary);
      out[name] = std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
  }
  fs::remove_all(dir, ec);
  return out;
}

}  // namespace vz_test
