// Writes the property lists (most of them 16 MiB) that the hostile phones and hosts of
// hostile_peers.sh send the companion, into a folder, and says how the
// property-list reader takes each (read or refused, and what it counted):
//   refused.plist   a lockdown answer whose objects share one subtree that
//                   stands for 30 values a byte: refused as it builds;
//   accepted.plist  a lockdown answer of distinct integers beside a shared
//                   tree as large as the reader's bound for shared values;
//   nested.plist    a lockdown answer of 511 nested arrays, each
//                   [next, L1..Lm], the same m leaves in every one and read
//                   only at the bottom, beside that shared tree;
//   xml-true.plist  a lockdown answer in XML of as many <true/> as it holds;
//   lookup.plist    an installation-proxy Lookup answer of two apps, one
//                   holding that shared tree, the other the distinct integers;
//   lookup_plain.plist  a Lookup answer in XML of as many ordinary apps as
//                   it holds;
//   small_refused.plist, small_nested.plist, small_xml.plist
//                   the shared tree, the nested arrays and <true/> in 60 KiB,
//                   within what lockdown takes before a session.
//   hostile_lists OUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/plist_shapes.hpp"
#include "vz/plist.hpp"

namespace {

// The largest message the phone's services frame.
constexpr uint64_t kMessage = 16u * 1024 * 1024;
// Each array of the shared trees holds the one below it this many times.
constexpr uint64_t kInner = 4096;
// The nested arrays: one fewer than the reader's depth leaves room for the
// answer's dictionary around them.
constexpr int kNesting = 511;

// A binary list built object by object; the first object is the top.
class Builder {
 public:
  explicit Builder(unsigned ref_size) : r_(ref_size) {}
  unsigned ref_size() const { return r_; }
  uint64_t add(std::string object) {
    objects_.push_back(std::move(object));
    return objects_.size() - 1;
  }
  // Room for an object written once its references are known.
  uint64_t reserve() { return add(""); }
  void set(uint64_t ref, std::string object) { objects_[ref] = std::move(object); }
  uint64_t text(const std::string& s) { return add(vz_test::ascii_object(s)); }
  std::string dict(const std::vector<std::pair<uint64_t, uint64_t>>& entries) const {
    std::string out = vz_test::container_head(0xD, entries.size());
    for (const auto& e : entries) out += vz_test::big_endian(e.first, r_);
    for (const auto& e : entries) out += vz_test::big_endian(e.second, r_);
    return out;
  }
  // An array holding the next one `outer` times, which holds `true` kInner
  // times.
  uint64_t tree(uint64_t outer) {
    const uint64_t first = objects_.size();
    for (auto& o : vz_test::shared_tree(first, r_, outer, kInner)) add(std::move(o));
    return first;
  }
  std::string bytes() const { return vz_test::bplist_of(objects_, r_); }

 private:
  unsigned r_;
  std::vector<std::string> objects_;
};

// A list of one dictionary around a shared tree of `outer` arrays.
std::string tree_alone(unsigned ref_size, uint64_t outer) {
  Builder b(ref_size);
  const uint64_t top = b.reserve(), key = b.text("Tree"), tree = b.tree(outer);
  b.set(top, b.dict({{key, tree}}));
  return b.bytes();
}

// The widest shared tree whose values the reader still takes: what it
// counts as shared grows by the same step with each array of the tree.
uint64_t widest_tree(unsigned ref_size) {
  auto shared = [&](uint64_t outer) {
    vz::PlistReadCost cost;
    (void)vz::parse_plist(tree_alone(ref_size, outer), &cost);
    return cost.shared;
  };
  const uint64_t two = shared(2), step = shared(3) - two;
  const uint64_t base = two - 2 * step;
  // One array below the bound, for what the rest of the list may share.
  return (vz::kPlistSharedMemory - base) / step - 1;
}

// Distinct integers in an array at `array`, as many as fill the list to
// kMessage; `finish` writes the objects that refer to the array.
template <class Finish>
std::string filled_with_integers(Builder b, uint64_t array, Finish finish) {
  auto with = [&](uint64_t count) {
    Builder c = b;
    std::vector<uint64_t> refs(count);
    for (uint64_t i = 0; i < count; ++i) refs[i] = c.add("\x12" + vz_test::big_endian(i, 4));
    c.set(array, vz_test::array_of(refs, c.ref_size()));
    finish(c);
    return c.bytes();
  };
  const uint64_t base = with(0).size();
  // Each integer takes 5 bytes, its reference and its offset 4 each.
  uint64_t count = (kMessage - base - 9) / (5 + 2 * b.ref_size());
  std::string out = with(count);
  while (out.size() > kMessage) out = with(--count);
  return out;
}

std::string accepted_answer(uint64_t outer) {
  Builder b(4);
  const uint64_t top = b.reserve(), request = b.text("Request"), get_value = b.text("GetValue");
  const uint64_t tree_key = b.text("Tree"), tree = b.tree(outer);
  const uint64_t value_key = b.text("Value"), values = b.reserve();
  return filled_with_integers(b, values, [&](Builder& c) {
    c.set(top, c.dict({{request, get_value}, {tree_key, tree}, {value_key, values}}));
  });
}

std::string lookup_answer(uint64_t outer) {
  Builder b(4);
  const uint64_t top = b.reserve(), result_key = b.text("LookupResult"), result = b.reserve();
  const uint64_t status_key = b.text("Status"), complete = b.text("Complete");
  const uint64_t tree_app = b.text("com.example.tree"), tree_attributes = b.reserve();
  const uint64_t values_app = b.text("com.example.values"), values_attributes = b.reserve();
  const uint64_t tree_key = b.text("Tree"), tree = b.tree(outer);
  const uint64_t values_key = b.text("Values"), values = b.reserve();
  return filled_with_integers(b, values, [&](Builder& c) {
    c.set(top, c.dict({{result_key, result}, {status_key, complete}}));
    c.set(result, c.dict({{tree_app, tree_attributes}, {values_app, values_attributes}}));
    c.set(tree_attributes, c.dict({{tree_key, tree}}));
    c.set(values_attributes, c.dict({{values_key, values}}));
  });
}

// kNesting arrays, each [next, L1..Lm] (the last one without next), the m
// leaves distinct `true` objects; references two bytes wide, the narrowest
// that reaches that many objects.
std::string nested_answer(uint64_t outer) {
  auto with = [&](uint64_t m) {
    Builder b(2);
    const uint64_t top = b.reserve(), request = b.text("Request"), get_value = b.text("GetValue");
    const uint64_t tree_key = b.text("Tree"), tree = b.tree(outer);
    const uint64_t value_key = b.text("Value");
    std::vector<uint64_t> arrays(kNesting);
    for (auto& a : arrays) a = b.reserve();
    std::vector<uint64_t> leaves(m);
    for (auto& l : leaves) l = b.add("\x09");
    for (int i = 0; i < kNesting; ++i) {
      std::vector<uint64_t> refs;
      if (i + 1 < kNesting) refs.push_back(arrays[i + 1]);
      refs.insert(refs.end(), leaves.begin(), leaves.end());
      b.set(arrays[i], vz_test::array_of(refs, 2));
    }
    b.set(top, b.dict({{request, get_value}, {tree_key, tree}, {value_key, arrays[0]}}));
    return b.bytes();
  };
  const uint64_t base = with(0).size();
  // Each leaf: a reference in every array, its byte and its offset.
  uint64_t m = (kMessage - base) / (2 * kNesting + 1 + 4);
  std::string out = with(m);
  while (out.size() > kMessage) out = with(--m);
  return out;
}

std::string xml_true_answer(uint64_t size = kMessage) {
  const std::string head = "<plist version=\"1.0\"><dict><key>Request</key><string>GetValue</string>"
                           "<key>Value</key><array>";
  const std::string tail = "</array></dict></plist>";
  const std::string one = "<true/>";
  std::string out = head;
  const uint64_t count = (size - head.size() - tail.size()) / one.size();
  out.reserve(size);
  for (uint64_t i = 0; i < count; ++i) out += one;
  return out + tail;
}

// A Lookup answer in XML of as many ordinary apps as fill kMessage, each
// with a few texts of its own, as a phone lists its apps.
std::string plain_lookup_answer() {
  std::string out = "<plist version=\"1.0\"><dict><key>LookupResult</key><dict>";
  const std::string tail = "</dict><key>Status</key><string>Complete</string></dict></plist>";
  for (uint64_t i = 0;; ++i) {
    const std::string id = fmt::format("com.example.app{}", i);
    std::string app = fmt::format(
        "<key>{0}</key><dict><key>CFBundleIdentifier</key><string>{0}</string><key>CFBundleVersion</key>"
        "<string>{1}.0</string><key>CFBundleExecutable</key><string>App{1}</string><key>Path</key>"
        "<string>/private/var/containers/Bundle/Application/{1:08}-0000-4000-8000-000000000000/App{1}.app</string>"
        "<key>ApplicationType</key><string>User</string></dict>",
        id, i);
    if (out.size() + app.size() + tail.size() > kMessage) break;
    out += app;
  }
  return out + tail;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostile_lists OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const uint64_t outer4 = widest_tree(4), outer2 = widest_tree(2);
  struct List {
    const char* file;
    std::string bytes;
  };
  std::vector<List> lists;
  lists.push_back({"refused.plist", vz_test::shared_tree_list(kMessage, false, {{"Request", "GetValue"}})});
  lists.push_back({"accepted.plist", accepted_answer(outer4)});
  lists.push_back({"nested.plist", nested_answer(outer2)});
  lists.push_back({"xml-true.plist", xml_true_answer()});
  lists.push_back({"lookup.plist", lookup_answer(outer4)});
  // Lists that fit in what lockdown takes before a session, each of the
  // shapes that build most from their bytes.
  constexpr uint64_t kSmall = 60 * 1024;
  lists.push_back({"small_refused.plist", vz_test::shared_tree_list(kSmall, true, {{"Request", "GetValue"}})});
  lists.push_back({"small_nested.plist", vz_test::nested_shared_leaves(kSmall * 7 / 8, {{"Request", "GetValue"}})});
  lists.push_back({"small_xml.plist", xml_true_answer(kSmall)});
  lists.push_back({"lookup_plain.plist", plain_lookup_answer()});
  std::printf("%-16s %10s %10s %10s  %s\n", "list", "bytes", "own MiB", "shared MiB", "the reader");
  for (const auto& l : lists) {
    std::ofstream out(dir / l.file, std::ios::binary);
    out << l.bytes;
    if (!out.flush()) {
      std::fprintf(stderr, "could not write %s\n", (dir / l.file).c_str());
      return 1;
    }
    vz::PlistReadCost cost;
    auto read = vz::parse_plist(l.bytes, &cost);
    const std::string verdict = read ? "reads it" : fmt::format("refuses it: {}", read.error().message());
    std::printf("%-16s %10zu %10.1f %10.1f  %s\n", l.file, l.bytes.size(), cost.own / 1048576.0,
                cost.shared / 1048576.0, verdict.c_str());
  }
  return 0;
}
