// Packages of a few kilobytes whose Info.plist stands for far more than its
// bytes (8 MiB of XML nested 100, 500 and 512 deep; binary lists of values
// referred to as often as the reader takes; a text the binary form writes
// twice as wide), through each step that reads
// the Info.plist and writes it back: the unpacking with another bundle id,
// the capabilities' check and write, and the signer with capabilities off
// (its checks before Apple, then the sign pipeline against the
// developer-services fake). Each step runs in a child process of its own,
// whose peak memory is read from outside (VmHWM, and what the step added to
// what the child held once the fakes were set up); beside it the largest
// Info.plist the step left on disk, the App IDs it registered and its
// outcome. The companion at rest takes about 62 MiB headless: what a step
// adds stays under 238 MiB so that the whole stays under 300 MB.
//   app_info_plist_bench
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/errors.hpp"
#include "app/install/account.hpp"
#include "app/install/capabilities.hpp"
#include "fixtures.hpp"
#include "sign_world.hpp"
#include "support/plist_shapes.hpp"
#include "support/proc_status.hpp"
#include "support/zip_writer.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "test_util.hpp"
#include "vz/plist.hpp"

namespace {

namespace fs = std::filesystem;
namespace vzl = velto_zozevadir_lib;

constexpr const char* kTeam = "TEAM123456";
constexpr const char* kId = "com.example.bench";

// The entries every Info.plist of the bench has.
const std::vector<std::pair<std::string, std::string>> kEntries = {{"CFBundleIdentifier", kId},
                                                                   {"CFBundleExecutable", "Bench"},
                                                                   {"CFBundleName", "Bench"},
                                                                   {"CFBundleVersion", "1"},
                                                                   {"MinimumOSVersion", "15.0"}};

// 8 MiB of XML whose values stand `depth` deep (the top dictionary counts).
std::string deep_xml(int depth) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
  for (const auto& [k, v] : kEntries) xml += "<key>" + k + "</key><string>" + v + "</string>";
  xml += "<key>Deep</key>";
  for (int i = 1; i < depth; ++i) xml += "<array>";
  const size_t closing = size_t(depth - 1) * 8 + std::strlen("</dict></plist>");
  while (xml.size() + 7 + closing <= vzl::kMaxInfoPlistSize) xml += "<true/>";
  for (int i = 1; i < depth; ++i) xml += "</array>";
  return xml + "</dict></plist>";
}

// A binary Info.plist whose "Shared" array refers `n` times to the value
// `value` makes (its objects, numbered from the one it is given on).
std::string shared_binary(uint64_t n, std::vector<std::string> (*value)(uint64_t)) {
  const uint64_t array = vz_test::value_number(kEntries.size());
  std::vector<std::string> objects{vz_test::array_of(std::vector<uint64_t>(n, array + 1), 4)};
  for (std::string& o : value(array + 1)) objects.push_back(std::move(o));
  return vz_test::dict_with(kEntries, "Shared", objects);
}

// Objects from `first` on: an array of 4,096 true; a text of 64 KiB.
std::vector<std::string> array_of_true(uint64_t first) {
  return {vz_test::array_of(std::vector<uint64_t>(4096, first + 1), 4), "\x09"};
}
std::vector<std::string> string_64k(uint64_t) { return {vz_test::ascii_object(std::string(65536, 's'))}; }

// What a step did, as its child process tells it.
struct Report {
  long start_kib = 0, peak_kib = 0;  // resident at the mark, and at most after it
  uint64_t largest = 0;              // the largest Info.plist on disk after the step
  long app_ids = -1;                 // registered with the fake; -1 when not asked
  char outcome[200] = {};
};

// From here on the step's peak is measured: the high-water mark set back
// to what is resident now (the fakes a step talks to are set up before).
void mark(Report& r) {
  std::ofstream("/proc/self/clear_refs") << "5";
  r.start_kib = vz_test::status_kib("VmRSS:");
}

// Runs `work` in a child of its own, its log lines dropped.
Report in_child(const std::function<std::string(Report&)>& work) {
  auto* shared = static_cast<Report*>(mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *shared = Report{};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    std::string outcome = work(*shared);
    shared->peak_kib = vz_test::status_kib("VmHWM:");
    std::snprintf(shared->outcome, sizeof shared->outcome, "%s", outcome.c_str());
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Report out = *shared;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::snprintf(out.outcome, sizeof out.outcome, "child died");
  munmap(shared, sizeof(Report));
  return out;
}

// The largest Info.plist below `root`.
uint64_t largest_info_plist(const fs::path& root) {
  uint64_t most = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "Info.plist" && it->is_regular_file()) most = std::max<uint64_t>(most, it->file_size());
  return most;
}

std::string sentence_of(const vz::Error& e) {
  return e.kind<vzl::UserError>() ? e.message() : e.chain_text();
}

// The steps, each from the package to its outcome.
std::string unpack_with_another_id(const fs::path& ipa, const fs::path& work, Report& r) {
  mark(r);
  auto unpacked = vzl::unpack_ipa(ipa, work / "unpack", std::string("com.example.other"));
  r.largest = largest_info_plist(work / "unpack");
  return unpacked ? "unpacked" : sentence_of(unpacked.error());
}

std::string capabilities(const fs::path& ipa, const fs::path& work, Report& r) {
  mark(r);
  auto unpacked = vzl::unpack_ipa(ipa, work / "unpack", std::nullopt);
  if (!unpacked) return sentence_of(unpacked.error());
  const std::string group = std::string("group.") + kId + "." + kTeam;
  vz::Status done = vzl::check_capabilities_fit(unpacked->app_dir, kId, kTeam);
  if (done) done = vzl::write_info_plist_entries(unpacked->app_dir / "Info.plist", {{"VeltoAppGroup", vz::Plist(group)}});
  r.largest = largest_info_plist(work / "unpack");
  return done ? "written" : sentence_of(done.error());
}

std::string signer(const fs::path& ipa, const fs::path& work, Report& r) {
  tandril_test::SignWorld world;
  tandril::sideload::Sideloader s = world.sideloader("Velto Zozevadir");
  mark(r);
  auto outcome = [&]() -> std::string {
    auto unpacked = vzl::unpack_ipa(ipa, work / "unpack", std::nullopt);
    if (!unpacked) return sentence_of(unpacked.error());
    if (vz::Status shape = vzl::check_app_shape(unpacked->app_dir); !shape) return sentence_of(shape.error());
    // The Sign step's checks before Apple, then the pipeline.
    auto ids = tandril::sideload::signing_bundle_identifiers(unpacked->app_dir, kTeam);
    if (!ids) return ids.error().chain_text();
    tandril::sideload::SignOptions options;
    options.team = tandril::dev::DeveloperTeam{"Bench", kTeam, "Individual", "active"};
    auto signed_app = tandril_test::run(s.sign_application(unpacked->app_dir, std::move(options)));
    return signed_app ? "signed" : signed_app.error().chain_text();
  }();
  r.largest = largest_info_plist(work / "unpack");
  r.app_ids = long(world.calls("addAppId"));
  return outcome;
}

// The most references to `value` the reader takes.
uint64_t most_taken(std::vector<std::string> (*value)(uint64_t)) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    uint64_t low = 1, high = 1 << 20;
    while (low + 1 < high) {
      const uint64_t mid = (low + high) / 2;
      (vz::parse_plist(shared_binary(mid, value)) ? low : high) = mid;
    }
    if (write(fds[1], &low, sizeof low) != sizeof low) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  uint64_t n = 0;
  if (read(fds[0], &n, sizeof n) != sizeof n) n = 1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return n;
}

}  // namespace

int main() {
  sealtide_test::TempDir work;
  fs::path tmp = work / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  unsetenv("VELTO_ZOZEVADIR_CAPABILITIES");

  // Each package is made into a file of its own first, so that this process
  // holds none of them while the steps run.
  const uint64_t trees = most_taken(array_of_true), strings = most_taken(string_64k);
  const std::vector<std::pair<std::string, std::function<std::string()>>> infos = {
      {"XML, 8 MiB nested 100 deep", [] { return deep_xml(100); }},
      {"XML, 8 MiB nested 500 deep", [] { return deep_xml(500); }},
      {"XML, 8 MiB nested 512 deep", [] { return deep_xml(512); }},
      {fmt::format("binary, {} x 4,096 true", trees), [&] { return shared_binary(trees, array_of_true); }},
      {fmt::format("binary, {} x one 64 KiB text", strings), [&] { return shared_binary(strings, string_64k); }},
      {"binary, 150 x one 64 KiB text", [] { return shared_binary(150, string_64k); }},
      {"binary, 4.5 MB text in UTF-16", [] {
         return vz_test::dict_with(kEntries, "Text", {vz_test::ascii_object(std::string(4'500'000, 'a') + "\xC3\xA9")});
       }},
  };
  std::vector<std::pair<std::string, fs::path>> packages;
  for (const auto& [name, info] : infos) {
    const fs::path ipa = work / ("package-" + std::to_string(packages.size()) + ".ipa");
    vz_test::ZipWriter zip(ipa);
    zip.file("Payload/Bench.app/Info.plist", info());
    zip.file("Payload/Bench.app/Bench", sealtide_test::macho_fixture(sealtide_test::MachoKind::Exe64), 0755);
    zip.close();
    packages.emplace_back(name, ipa);
  }
  malloc_trim(0);
  struct Step {
    const char* name;
    std::string (*run)(const fs::path&, const fs::path&, Report&);
  } steps[] = {{"unpack, another id", unpack_with_another_id},
               {"capabilities", capabilities},
               {"signer, caps off", signer}};

  std::printf("%-32s %-18s %7s %9s %9s %10s %7s  %s\n", "package", "step", "pkg KB", "peak MiB", "added MiB",
              "Info.plist", "App IDs", "outcome");
  for (const auto& [name, ipa] : packages) {
    const double kb = double(fs::file_size(ipa)) / 1000.0;
    for (const Step& s : steps) {
      const fs::path step_work = work / "step";
      fs::remove_all(step_work);
      fs::create_directories(step_work);
      const Report r = in_child([&](Report& out) { return s.run(ipa, step_work, out); });
      std::printf("%-32s %-18s %7.1f %9.1f %9.1f %10llu %7s  %s\n", name.c_str(), s.name, kb, r.peak_kib / 1024.0,
                  (r.peak_kib - r.start_kib) / 1024.0, static_cast<unsigned long long>(r.largest),
                  r.app_ids < 0 ? "-" : std::to_string(r.app_ids).c_str(), r.outcome);
      std::fflush(stdout);
    }
  }
  return 0;
}
