// The sign pipeline end to end against the developer-services fake on
// loopback: an app package of about 500 MB (20 frameworks, 3 extensions,
// 5,000 resource files) is unpacked, its team, identity, App IDs, group and
// profiles are obtained, it is signed, and the signed app is packed again.
// The wall time is split into those four parts and set against the signing
// floor of the code signature bench (SHA-1 and SHA-256 over the same bytes
// with all cores), measured in the same run. Each run is a child process so
// that its peak memory is its own.
//
//   signpipe_bench [--mb 500] [--runs 3] [--threads N]

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "fixtures.hpp"
#include "sealtide/signature.hpp"
#include "sign_world.hpp"
#include "support/zip_writer.hpp"
#include "tandril/sideload/sideloader.hpp"
#include "vz/parallel.hpp"

namespace fs = std::filesystem;
using namespace sealtide_test;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string info(const std::string& id, const std::string& exe) {
  vz::PlistDict d;
  d.set("CFBundleIdentifier", id);
  d.set("CFBundleExecutable", exe);
  d.set("CFBundleName", exe);
  return vz::plist_to_xml(vz::Plist(std::move(d))).value();
}

// The app: a main executable of 30% of the size, 20 frameworks sharing a
// third, 3 extensions and 5,000 resource files with the rest.
fs::path make_app(const fs::path& work, size_t total_mb) {
  fs::path app = work / "src/Bench.app";
  size_t total = total_mb << 20;
  // All sizes are in bytes and integer divisions drop the remainder. With 500 MB, total is
  // 524288000, main_size 157286400, fw_size 8738133 and ext_size 4194304.
  size_t main_size = total * 3 / 10, fw_size = total / 3 / 20, ext_size = 4 << 20;
  // What the executables leave goes to the resource files: for 500 MB that is 179656028 bytes. The
  // arithmetic is unsigned, so total_mb has to be at least 33 for the three extensions of 4 MiB to
  // fit beside the other shares.
  size_t res_total = total - main_size - 20 * fw_size - 3 * ext_size;
  // copy_file does not create missing directories, so the bundle directory has to exist before the
  // executable goes in.
  fs::create_directories(app);
  fs::copy_file(big_macho_executable(main_size, work / "main-build"), app / "Bench");
  write_bytes(app / "Info.plist", info("com.example.bench", "Bench"));
  // One framework executable is built and then copied 20 times, so the frameworks differ in
  // identifier but not in code.
  fs::path fw_bin = big_macho_executable(fw_size, work / "fw-build");
  for (int i = 0; i < 20; ++i) {
    fs::path fw = app / "Frameworks" / ("Kit" + std::to_string(i) + ".framework");
    fs::create_directories(fw);
    fs::copy_file(fw_bin, fw / "Kit");
    write_bytes(fw / "Info.plist", info("com.example.kit" + std::to_string(i), "Kit"));
  }
  fs::path ext_bin = big_macho_executable(ext_size, work / "ext-build");
  for (const char* ext : {"PlugIns/Share.appex", "PlugIns/Widget.appex", "Extensions/Intents.appex"}) {
    fs::path e = app / ext;
    fs::create_directories(e);
    fs::copy_file(ext_bin, e / "Ext");
    // The stem turns "PlugIns/Share.appex" into "Share", which gives the identifier
    // com.example.bench.Share, nested below the main app's own.
    std::string name = fs::path(ext).stem().string();
    write_bytes(e / "Info.plist", info("com.example.bench." + name, "Ext"));
  }
  const int files = 5000;
  // Every resource file gets the same size, 35931 bytes for a 500 MB package; the few bytes lost
  // to rounding are not made up elsewhere.
  size_t each = res_total / files;
  for (int i = 0; i < files; ++i) {
    // Files 0 to 3999 fill set0 to set39, a hundred to a directory. Files 4000 to 4999 go round
    // the frameworks by i % 20, so 4021 lands in Kit1.
    fs::path p = i < 4000 ? app / "Assets" / ("set" + std::to_string(i / 100)) / ("r" + std::to_string(i) + ".dat")
                          : app / "Frameworks" / ("Kit" + std::to_string(i % 20) + ".framework") / "Resources" /
                                ("r" + std::to_string(i) + ".dat");
    // Ten of the files (0, 500, up to 4500) are moved out of those places into a localisation
    // directory; the total stays at 5,000.
    if (i % 500 == 0) p = app / "en.lproj" / ("s" + std::to_string(i) + ".strings");
    // The index is passed as the last argument, so each file has its own value there and the same
    // one whenever the tree is built.
    write_random_bytes(p, each, uint64_t(i));
  }
  return app;
}

// Serves twice: main builds the input package with it before any timing, and pipeline packs the
// signed app with it as a timed step. Entries go below Payload/ and the bundle's own name, as in
// Payload/Bench.app/.
void pack(const fs::path& app, const fs::path& ipa) {
  vz_test::ZipWriter zip(ipa, /*store=*/true);
  zip.add_tree(app, "Payload/" + app.filename().string() + "/");
  zip.close();
}

// SHA-1 and SHA-256 over every byte of the files, 1 MiB pieces on all threads.
bool hash_floor(const fs::path& root) {
  std::vector<std::pair<void*, size_t>> maps;
  std::vector<std::pair<const unsigned char*, size_t>> pieces;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the second test is what keeps a linked file from being
    // hashed again under another name.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    int fd = open(e.path().c_str(), O_RDONLY);
    size_t len = size_t(lseek(fd, 0, SEEK_END));
    // mmap rejects a length of zero, and an empty file adds no bytes to hash.
    if (len == 0) {
      close(fd);
      continue;
    }
    void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed, so thousands of files do not hold
    // thousands of descriptors open.
    close(fd);
    maps.emplace_back(m, len);
    // A file of 2.5 MiB becomes pieces of 1, 1 and 0.5 MiB, which lets several threads share one
    // large executable.
    for (size_t off = 0; off < len; off += 1 << 20)
      pieces.emplace_back(static_cast<const unsigned char*>(m) + off, std::min<size_t>(1 << 20, len - off));
  }
  vz::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
    // Sized for SHA-256; the shorter SHA-1 digest goes into the same buffer and is then
    // overwritten, as only the time matters.
    unsigned char md[32];
    sealtide::signature::digest_into(sealtide::signature::HashKind::Sha1, pieces[i].first, pieces[i].second, md);
    sealtide::signature::digest_into(sealtide::signature::HashKind::Sha256, pieces[i].first, pieces[i].second, md);
  });
  // The pieces point into these maps, so they are released only once the parallel loop has
  // returned.
  for (auto& [m, len] : maps) munmap(m, len);
  return true;
}

// The figures of one child run. A pipeline run fills the first four and a floor run fills only
// floor; peak_kb is set by the parent. The struct lives in memory shared across a fork, so its
// fields must stay plain values without pointers to the heap.
struct Parts {
  double unpack = 0, requests = 0, signing = 0, packing = 0, floor = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs `fn` in a child that writes its figures into shared memory.
template <class Fn>
Parts in_child(int threads, Fn fn) {
  // Flushes pending writes of earlier work before the child starts, so that they weigh less on its
  // timings.
  sync();
  auto* shared = static_cast<Parts*>(mmap(nullptr, sizeof(Parts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *shared = Parts{};
  pid_t pid = fork();
  if (pid == 0) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, size_t(threads));
    // ok is assigned only after fn returns, so a child that dies midway leaves it false.
    shared->ok = fn(*shared);
    // _exit skips destructors and exit handlers, so the child does not run the clean-up of objects
    // it inherited from the parent, such as main's temporary directory.
    _exit(0);
  }
  int status = 0;
  struct rusage ru {};
  // wait4 yields the resource usage of this one child, where getrusage would mix in the earlier
  // children.
  wait4(pid, &status, 0, &ru);
  Parts out = *shared;
  out.peak_kb = ru.ru_maxrss;
  out.ok = out.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  munmap(shared, sizeof(Parts));
  return out;
}

// One run of the pipeline: unpack, developer requests, signing, packing.
bool pipeline(const fs::path& ipa, const fs::path& out_dir, Parts& parts) {
  // The fake service and the sideloader are set up before the clock starts, so their cost is in
  // none of the four parts.
  tandril_test::SignWorld world;
  tandril::sideload::Sideloader s = world.sideloader("Velto Zozevadir");
  auto start = Clock::now();
  auto app = tandril::sideload::Application::load(ipa);
  if (!app) {
    std::fprintf(stderr, "unpack: %s\n", app.error().chain_text().c_str());
    return false;
  }
  parts.unpack = since(start);

  auto begin = Clock::now();
  Clock::time_point ready{};
  tandril::sideload::SignOptions options;
  options.progress = [&](float f) {
    if (f >= 0.5f) ready = Clock::now();
  };
  auto signed_app = tandril_test::run(s.sign_application(app->bundle.path, options));
  if (!signed_app) {
    std::fprintf(stderr, "sign: %s\n", tandril::report_text(signed_app.error()).c_str());
    return false;
  }
  parts.requests = std::chrono::duration<double>(ready - begin).count();
  parts.signing = since(ready);

  auto packing = Clock::now();
  pack(signed_app->bundle_dir, out_dir / "signed.ipa");
  parts.packing = since(packing);
  // Removal comes after the last clock reading, so it is not timed, and the next run does not pile
  // up on this one's output.
  fs::remove_all(*app->unpack_dir);
  fs::remove(out_dir / "signed.ipa");
  return true;
}

// Takes its own copy to sort, leaving the caller's run order alone. Needs at least one value; an
// even count gives the mean of the middle two, so 1, 2, 4, 9 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 500;
  int threads = 0, runs = 3;
  // Options are read in pairs: an unknown name is skipped with its value, and a last name without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::stoul(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--threads") threads = std::stoi(argv[i + 1]);
  }
  if (threads <= 0) threads = int(std::thread::hardware_concurrency());

  TempDir work;
  fs::path tmp = work / "tmp";
  fs::create_directories(tmp);
  // Set before any child is forked, so that the children inherit it and temporary files that
  // follow TMPDIR land inside the work directory.
  setenv("TMPDIR", tmp.c_str(), 1);
  fs::path app = make_app(work.path(), mb);
  fs::path ipa = work / "Bench.ipa";
  pack(app, ipa);

  std::vector<double> unpack, requests, signing, packing, floor, total;
  long peak_kb = 0;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    Parts p = in_child(threads, [&](Parts& out) { return pipeline(ipa, work.path(), out); });
    // The floor runs right after each pipeline run, so both meet a similar machine load. It reads
    // the unsigned source tree, which the pipeline leaves alone because it works from the package.
    Parts f = in_child(threads, [&](Parts& out) {
      auto t = Clock::now();
      hash_floor(app);
      out.floor = since(t);
      return true;
    });
    ok = ok && p.ok && f.ok;
    unpack.push_back(p.unpack);
    requests.push_back(p.requests);
    signing.push_back(p.signing);
    packing.push_back(p.packing);
    floor.push_back(f.floor);
    // Summed per run, so the median total can differ from the sum of the medians: parts of (1, 5),
    // (2, 1) and (3, 3) have medians 2 and 3, but a median total of 6.
    total.push_back(p.unpack + p.requests + p.signing + p.packing);
    // Only the pipeline's peak counts; the floor child's memory is left out.
    peak_kb = std::max(peak_kb, p.peak_kb);
  }
  double l[1] = {0};
  getloadavg(l, 1);
  std::printf(
      "sign pipeline, %zu MB package (20 frameworks, 3 extensions, 5000 resources), medians of %d runs, %d threads:\n"
      "  unpack %.3f s, developer requests %.3f s, signing %.3f s, packing %.3f s, total %.3f s\n"
      "  signing floor (SHA-1 + SHA-256 of the same bytes) %.3f s, signing / floor %.2f\n"
      "  peak memory %.0f MB (target under 400 MB), load average %.1f%s\n",
      mb, runs, threads, median(unpack), median(requests), median(signing), median(packing), median(total),
      median(floor), median(signing) / median(floor), double(peak_kb) / 1024.0, l[0], ok ? "" : " (FAILED)");
  // A failed run still adds its figures to the medians, so the exit code and the FAILED mark tell
  // whether they can be used.
  return ok ? 0 : 1;
}
