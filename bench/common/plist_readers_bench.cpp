// Reads property lists of about 16 MiB (or the MiB given) in both forms:
// a plain list of small dictionaries, one dictionary of many keys, one of
// keys that all share libstdc++'s string hash, and a reply of arrays nested
// to the readers' limit many times over. Each is read in a child process of
// its own, which reports the time taken (by the clock and on the processor)
// and the peak memory it added while reading. Then binary lists that store
// one value once and refer to it many times (a 64-byte string, a dictionary
// of 16 keys), at three counts each: the time per reference stays flat.
// Then the peak memory of reading lists a package or a peer may send to make
// the reader build an enormous tree (a shared subtree, arrays nested over
// leaves read only at the bottom, the smallest XML values), with what the
// reader counted, beside the lists that Python's plistlib writes with shared
// values and a phone's list of 800 apps; and of writing the largest trees
// the readers build.
//   plist_readers_bench [MiB]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/plist_shapes.hpp"
#include "support/proc_status.hpp"
#include "vz/plist.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Figures {
  double clock_ms = 0, cpu_ms = 0;
  long peak_kib = 0;
  size_t values = 0;  // in the top array or dictionary
  int ok = 0;
  vz::PlistReadCost cost;
  size_t written = 0;  // bytes a writer wrote
};

// Runs `work` in a child of its own, so the peak is its alone, with what
// it reports.
Figures in_child(const std::function<void(Figures&)>& work) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f;
    // The peak from here on: the heap's free memory given back (the parent's
    // would hide what this work takes), the high-water mark set back to
    // what is in use.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = vz_test::status_kib("VmRSS:");
    const double cpu0 = cpu_ms();
    const auto t0 = Clock::now();
    work(f);
    f.clock_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    f.cpu_ms = cpu_ms() - cpu0;
    f.peak_kib = vz_test::status_kib("VmHWM:") - before;
    if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof f) != sizeof f) f.ok = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return f;
}

Figures read_in_child(const std::string& bytes) {
  return in_child([&](Figures& f) {
    auto read = vz::parse_plist(bytes, &f.cost);
    f.ok = read.ok();
    if (read) f.values = read->as_dict() ? read->as_dict()->size() : read->as_array() ? read->as_array()->size() : 1;
  });
}

// The bytes `make(n)` gives, n scaled until they are within 2% of `target`.
std::string of_size(size_t target, const std::function<std::string(size_t)>& make, size_t n) {
  for (int tries = 0;; ++tries) {
    std::string bytes = make(n);
    const double ratio = static_cast<double>(target) / static_cast<double>(bytes.size());
    if (tries == 4 || (ratio > 0.98 && ratio < 1.02)) return bytes;
    n = static_cast<size_t>(static_cast<double>(n) * ratio) + 1;
  }
}

vz::Plist plain(size_t n) {
  vz::PlistArray apps;
  for (size_t i = 0; i < n; ++i) {
    vz::PlistDict d;
    d.set("CFBundleIdentifier", "com.example.app" + std::to_string(i));
    d.set("CFBundleShortVersionString", "1." + std::to_string(i % 100));
    d.set("StaticDiskUsage", static_cast<int64_t>(i * 4096));
    d.set("UIDeviceFamily", vz::PlistArray{vz::Plist(1), vz::Plist(2)});
    d.set("IsPlaceholder", false);
    apps.push_back(vz::Plist(std::move(d)));
  }
  return vz::Plist(std::move(apps));
}

// A binary list as writers that store an equal value once write it: an
// array of `n` one-byte references to object 1, then `objects` (object 1
// first, referring to the others by number).
std::string shared_list(uint64_t n, const std::vector<std::string>& objects) {
  auto big_endian = [](std::string& out, uint64_t v, int bytes) {
    for (int b = bytes; b-- > 0;) out.push_back(static_cast<char>(v >> (8 * b)));
  };
  std::string out = "bplist00\xAF\x12";
  std::vector<uint64_t> offsets{8};
  big_endian(out, n, 4);
  out.append(n, '\x01');
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const uint64_t table = out.size();
  for (uint64_t off : offsets) big_endian(out, off, 4);
  out.append(6, '\0');
  out += "\x04\x01";
  big_endian(out, offsets.size(), 8);
  big_endian(out, 0, 8);
  big_endian(out, table, 8);
  return out;
}

// One 64-byte string; one dictionary of 16 keys "k00".."k15" to 0..15.
std::vector<std::string> one_string() { return {"\x5F\x10\x40" + std::string(64, 's')}; }
std::vector<std::string> one_dictionary() {
  std::vector<std::string> objects{"\xDF\x10\x10"};
  for (int i = 0; i < 32; ++i) objects[0].push_back(static_cast<char>(2 + i));
  for (int i = 0; i < 16; ++i) objects.push_back(std::string("\x53k") + char('0' + i / 10) + char('0' + i % 10));
  for (int i = 0; i < 16; ++i) objects.push_back(std::string("\x10") + char(i));
  return objects;
}

std::vector<std::string> counted_keys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back("NSKey" + std::to_string(i));
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const size_t target = mib << 20;
  std::printf("reading lists of about %zu MiB: time by the clock and on the processor, peak memory added\n", mib);
  std::printf("%-22s %-6s %10s %10s %10s %10s %10s\n", "shape", "form", "bytes", "values", "clock ms", "cpu ms",
              "peak MiB");

  // Keys of one hash, enough for either form.
  const std::vector<std::string> one_hash = vz_test::OneHashKeys(64).make(target / 80 + 1);
  auto first_of = [&](size_t n) {
    return std::vector<std::string>(one_hash.begin(), one_hash.begin() + static_cast<long>(std::min(n, one_hash.size())));
  };
  struct Shape {
    const char* name;
    std::function<vz::Plist(size_t)> value;
    std::function<std::string(size_t)> xml;  // as a peer may send it
  };
  const Shape shapes[] = {
      {"plain list", plain, [](size_t n) { return vz::plist_to_xml(plain(n)).value(); }},
      {"many keys", [](size_t n) { return vz_test::dict_of(counted_keys(n)); },
       [](size_t n) { return vz_test::dict_xml(counted_keys(n)); }},
      {"keys of one hash", [&](size_t n) { return vz_test::dict_of(first_of(n)); },
       [&](size_t n) { return vz_test::dict_xml(first_of(n)); }},
      {"nested 512 deep", [](size_t n) { return vz_test::deep_value(511, n); },
       [](size_t n) { return vz_test::deep_xml(511, n); }},
  };

  for (const Shape& s : shapes) {
    const std::string xml = of_size(target, s.xml, 1000);
    const std::string binary = of_size(target, [&](size_t n) { return vz::plist_to_binary(s.value(n)); }, 1000);
    for (const auto* form : {&xml, &binary}) {
      const Figures f = read_in_child(*form);
      std::printf("%-22s %-6s %10zu %10zu %10.1f %10.1f %10.1f%s\n", s.name, form == &binary ? "binary" : "xml",
                  form->size(), f.values, f.clock_ms, f.cpu_ms, f.peak_kib / 1024.0, f.ok == 1 ? "" : "  (not read)");
    }
  }

  std::printf("\nbinary lists of one value referred to many times: time per reference\n");
  std::printf("%-22s %10s %10s %10s %12s\n", "shape", "references", "bytes", "clock ms", "ns/reference");
  struct Shared {
    const char* name;
    std::vector<std::string> objects;
    std::vector<uint64_t> counts;
  };
  const Shared shared[] = {
      {"one 64-byte string", one_string(), {10'000, 50'000, 250'000}},
      {"one 16-key dictionary", one_dictionary(), {2'000, 10'000, 50'000}},
  };
  for (const Shared& s : shared) {
    for (uint64_t n : s.counts) {
      const std::string bytes = shared_list(n, s.objects);
      const Figures f = read_in_child(bytes);
      std::printf("%-22s %10llu %10zu %10.2f %12.1f%s\n", s.name, static_cast<unsigned long long>(n), bytes.size(),
                  f.clock_ms, f.clock_ms * 1e6 / static_cast<double>(n),
                  f.ok == 1 && f.values == n ? "" : "  (not read)");
    }
  }

  std::printf("\nlists a package or a peer may send, and ordinary ones: what reading them builds and takes\n");
  std::printf("%-44s %10s %10s %10s %10s %10s\n", "list", "bytes", "own MiB", "shared MiB", "peak MiB", "cpu ms");
  constexpr uint64_t kMiB = 1 << 20;
  std::vector<std::pair<std::string, std::string>> outside;
  for (uint64_t size : {kMiB, 4 * kMiB, 16 * kMiB}) {
    for (bool filled : {false, true}) {
      outside.emplace_back(fmt::format("shared tree, {}, {} MiB", filled ? "distinct integers" : "unused bytes",
                                       size / kMiB),
                           vz_test::shared_tree_list(size, filled));
    }
  }
  outside.emplace_back("arrays nested over the same leaves, 11 KiB", vz_test::nested_shared_leaves(11 << 10));
  outside.emplace_back("arrays nested over the same leaves, 16 MiB", vz_test::nested_shared_leaves(16 * kMiB));
  outside.emplace_back("16 MiB of one-byte references to one value",
                       vz_test::bplist_of({vz_test::array_of(std::vector<uint64_t>(16 * kMiB, 1), 1), "\x09"}, 1));
  {  // Every byte a value of its own: 16 MiB of distinct true values.
    const uint64_t n = 16 * kMiB / 9;
    std::vector<uint64_t> refs(n);
    for (uint64_t i = 0; i < n; ++i) refs[i] = i + 1;
    std::vector<std::string> objects{vz_test::array_of(refs, 4)};
    objects.resize(n + 1, "\x09");
    outside.emplace_back("16 MiB of distinct values", vz_test::bplist_of(objects, 4));
  }
  // The XML form's smallest values, as many as 16 MiB holds.
  for (const char* value : {"<true/>", "<dict/>", "<key/><true/>"}) {
    const bool keyed = value[1] == 'k';
    std::string xml = keyed ? "<plist><dict>" : "<plist><array>";
    while (xml.size() < 16 * kMiB) xml += value;
    xml += keyed ? "</dict></plist>" : "</array></plist>";
    outside.emplace_back(std::string("16 MiB of XML ") + value, std::move(xml));
  }
  for (auto& [name, bytes] : vz_test::python_lists()) outside.emplace_back("plistlib " + name, std::move(bytes));
  for (const auto& [name, bytes] : outside) {
    const Figures f = read_in_child(bytes);
    std::printf("%-44s %10zu %10.1f %10.1f %10.1f %10.1f%s\n", name.c_str(), bytes.size(), f.cost.own / 1048576.0,
                f.cost.shared / 1048576.0, f.peak_kib / 1024.0, f.cpu_ms, f.ok == 1 ? "" : "  (refused)");
  }

  // The largest trees the readers build, written again: the most shared
  // values a binary list may stand for (398 references to an array of 4,096
  // true), and an XML list of 8 MiB (an Info.plist's most) that nests its
  // values 500 deep, written indented.
  std::printf("\nwriting the largest trees the readers build\n");
  std::printf("%-44s %10s %10s %10s %10s\n", "tree", "read from", "written", "peak MiB", "cpu ms");
  const std::string widest = vz_test::bplist_of(
      {vz_test::array_of(std::vector<uint64_t>(398, 1), 4), vz_test::array_of(std::vector<uint64_t>(4096, 2), 4),
       "\x09"},
      4);
  std::string deepest = "<plist version=\"1.0\"><dict><key>k</key>";
  for (int i = 0; i < 500; ++i) deepest += "<array>";
  while (deepest.size() < 8 * kMiB - 8000) deepest += "<true/>";
  for (int i = 0; i < 500; ++i) deepest += "</array>";
  deepest += "</dict></plist>";
  struct Written {
    const char* name;
    const std::string* bytes;
    bool xml;
  } writes[] = {{"shared values, written binary", &widest, false},
                {"shared values, written XML", &widest, true},
                {"XML nested 500 deep, written XML", &deepest, true}};
  for (const auto& w : writes) {
    const vz::Plist tree = vz::parse_plist(*w.bytes).value();
    const Figures f = in_child([&](Figures& out) {
      if (w.xml) {
        auto text = vz::plist_to_xml(tree);
        out.written = text ? text->size() : 0;
      } else {
        out.written = vz::plist_to_binary(tree).size();
      }
    });
    std::printf("%-44s %10zu %10zu %10.1f %10.1f\n", w.name, w.bytes->size(), f.written, f.peak_kib / 1024.0,
                f.cpu_ms);
  }
  return 0;
}
