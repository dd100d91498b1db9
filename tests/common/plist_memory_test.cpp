// Both property-list readers count what a read takes from the heap before
// they take it. This binary counts every allocation as the heap hands it
// out: reading lists ordinary and hostile, in both forms, holds no more than
// the reader counted, and a read refused at its limit held no more than
// that limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "support/heap_count.hpp"
#include "support/plist_shapes.hpp"
#include "vz/plist.hpp"

namespace {

constexpr uint64_t kMiB = 1 << 20;
// Beyond what a refused read counted: the text of its error.
constexpr size_t kErrorText = 256;

struct Read {
  vz::Result<vz::Plist> value = vz::Error(vz::PlistError::Parse, "");
  vz::PlistReadCost cost;
  size_t most_held = 0;  // above what was held before the read
};

Read read_counting(const std::string& bytes, vz::PlistReadLimit limit = {}) {
  Read r;
  const size_t before = vz_test::heap::held.load();
  vz_test::heap::most_held = before;
  r.value = vz::parse_plist(bytes, limit, &r.cost);
  r.most_held = vz_test::heap::most_held.load() - before;
  return r;
}

std::string repeated(const std::string& head, const std::string& item, const std::string& tail, uint64_t size) {
  std::string out = head;
  out.reserve(size + tail.size());
  while (out.size() + item.size() + tail.size() <= size) out += item;
  return out + tail;
}

// Each of `n` objects after the top array, `object(i)`, referred to once.
std::string distinct(uint64_t n, const std::function<std::string(uint64_t)>& object) {
  std::vector<uint64_t> refs(n);
  std::iota(refs.begin(), refs.end(), uint64_t{1});
  std::vector<std::string> objects{vz_test::array_of(refs, 4)};
  for (uint64_t i = 0; i < n; ++i) objects.push_back(object(i));
  return vz_test::bplist_of(objects, 4);
}

// A UTF-16 text of `units` units, each U+00E9.
std::string utf16_object(uint64_t units) {
  std::string out(1, static_cast<char>(0x60 | units));
  for (uint64_t i = 0; i < units; ++i) out += std::string("\x00\xE9", 2);
  return out;
}

struct Shape {
  std::string name;
  std::string bytes;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (auto& [name, bytes] : vz_test::python_lists()) out.push_back({"plistlib " + name, std::move(bytes)});
  // Dictionaries whose keys are merged, in both forms.
  std::vector<std::string> keys;
  for (int i = 0; i < 50000; ++i) keys.push_back("key" + std::to_string(i % 40000));
  out.push_back({"50,000 keys, 10,000 given twice, XML", vz_test::dict_xml(keys)});
  out.push_back({"50,000 keys, 10,000 given twice, binary", vz::plist_to_binary(vz_test::dict_of(keys))});
  out.push_back({"nested 511 deep, XML", vz_test::deep_xml(511, 200)});
  out.push_back({"nested 511 deep, binary", vz::plist_to_binary(vz_test::deep_value(511, 200))});
  // The smallest XML values, as many as 16 MiB holds; texts that grow and
  // are replaced as they are read.
  out.push_back({"16 MiB of XML <true/>", repeated("<plist><array>", "<true/>", "</array></plist>", 16 * kMiB)});
  out.push_back({"16 MiB of XML <dict/>", repeated("<plist><array>", "<dict/>", "</array></plist>", 16 * kMiB)});
  out.push_back(
      {"16 MiB of XML <key/><true/>", repeated("<plist><dict>", "<key/><true/>", "</dict></plist>", 16 * kMiB)});
  out.push_back({"XML texts of 20 bytes, entities among them",
                 repeated("<array>", "<string>&lt;a&#x20AC;cdefghijklmnop</string>", "</array>", 4 * kMiB)});
  out.push_back({"XML texts that are not UTF-8",
                 repeated("<array>", "<string>\xFF\xFE\xFF\xFE\xFF\xFE\xFF\xFE\xFF\xFE\xFF\xFE</string>", "</array>",
                          4 * kMiB)});
  out.push_back({"XML data with spaces", repeated("<array>", "<data>  AAAA  </data><data>" + std::string(200, ' ') +
                                                                 "QUJD</data>",
                                                  "</array>", 4 * kMiB)});
  out.push_back({"XML of one text of 8 MiB", "<string>" + std::string(8 * kMiB, 'x') + "</string>"});
  // Binary lists a package or a peer may send.
  out.push_back({"shared tree beside 4 MiB of distinct integers", vz_test::shared_tree_list(4 * kMiB, true)});
  out.push_back({"shared tree and 4 MiB no object uses", vz_test::shared_tree_list(4 * kMiB, false)});
  out.push_back({"arrays nested over the same leaves, 11 KiB", vz_test::nested_shared_leaves(11 << 10)});
  out.push_back({"arrays nested over the same leaves, 1 MiB", vz_test::nested_shared_leaves(kMiB)});
  out.push_back({"arrays nested over the same leaves, 4 MiB", vz_test::nested_shared_leaves(4 * kMiB)});
  out.push_back({"4 MiB of one-byte references to one value",
                 vz_test::bplist_of({vz_test::array_of(std::vector<uint64_t>(4 * kMiB, 1), 1), "\x09"}, 1)});
  out.push_back({"a million distinct values", distinct(1'000'000, [](uint64_t) { return "\x09"; })});
  out.push_back({"distinct UTF-16 texts of 8 and 12 units",
                 distinct(200'000, [](uint64_t i) { return utf16_object(i % 2 ? 8 : 12); })});
  out.push_back({"one UTF-16 text referred to 200,000 times",
                 vz_test::bplist_of({vz_test::array_of(std::vector<uint64_t>(200'000, 1), 4), utf16_object(9)}, 4)});
  out.push_back({"distinct texts that are not UTF-8",
                 distinct(200'000, [](uint64_t) { return "\x56\xFF\xFE\xFF\xFE\xFF\xFE"; })});
  out.push_back(
      {"distinct data of 16 bytes", distinct(200'000, [](uint64_t) { return "\x40" + std::string(16, 'd'); })});
  return out;
}

}  // namespace

// Every read holds no more than it counted, and that count stays within
// the list's bounds. A read allowed what it counted reads as before; one
// allowed less, or a small fixed amount, is refused as past its limit,
// having held no more than that.
TEST(PlistMemory, ReadsHoldNoMoreThanTheyCountNorThanTheirLimit) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    const Read full = read_counting(s.bytes);
    const uint64_t counted = full.cost.own + full.cost.shared;
    EXPECT_LE(full.most_held, counted + (full.value ? 0 : kErrorText));
    EXPECT_LE(full.cost.own, vz::kPlistOwnMemoryPerByte * s.bytes.size());
    EXPECT_LE(full.cost.shared, vz::kPlistSharedMemory);
    if (!full.value) {
      EXPECT_TRUE(full.value.error().is(vz::PlistError::Parse)) << full.value.error().message();
    }
    const Read enough = read_counting(s.bytes, {counted});
    ASSERT_EQ(enough.value.ok(), full.value.ok());
    if (full.value) {
      EXPECT_EQ(*enough.value, *full.value);
    }
    for (uint64_t limit : {counted - 1, uint64_t{64} << 10}) {
      if (limit >= counted) continue;
      SCOPED_TRACE(limit);
      const Read limited = read_counting(s.bytes, {limit});
      ASSERT_FALSE(limited.value);
      EXPECT_TRUE(limited.value.error().is(vz::PlistError::OverLimit));
      EXPECT_EQ(limited.value.error().message(), "property list: needs more memory than this read allows (" +
                                                     std::to_string(limit) + " bytes)");
      EXPECT_LE(limited.cost.own + limited.cost.shared, limit);
      EXPECT_LE(limited.most_held, limit + kErrorText);
    }
  }
}
