// Signing speed against the hashing floor.
//
// Signs a large thin executable and an app bundle (frameworks and thousands
// of resource files), and compares each wall time with the time to compute
// SHA-1 and SHA-256 over the same bytes with all cores. Each measurement
// runs in a child process so that its peak memory is its own.
//
// Each figure is the best of three runs; the runs after the first re-sign
// what the first one signed.
//
//   sealtide_bench [--exe-mb 200] [--bundle-mb 500] [--threads N]

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include "fixtures.hpp"
#include "sealtide/cms.hpp"
#include "sealtide/macho.hpp"
#include "tandril/sideload/bundle_sign.hpp"

namespace fs = std::filesystem;
using namespace sealtide_test;

namespace {

struct Measure {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs `fn` in a child process with `threads` pool threads.
Measure in_child_once(int threads, const std::function<bool()>& fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, size_t(threads));
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_kb = ru.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// Best of three runs (the machine may be shared); the peak is the largest.
Measure in_child(int threads, const std::function<bool()>& fn) {
  Measure best;
  for (int i = 0; i < 3; ++i) {
    Measure m = in_child_once(threads, fn);
    if (i == 0 || m.seconds < best.seconds) best.seconds = m.seconds;
    best.peak_kb = std::max(best.peak_kb, m.peak_kb);
    best.ok = (i == 0 || best.ok) && m.ok;
  }
  return best;
}

// SHA-1 and SHA-256 over every byte of the files, 1 MiB pieces on all threads.
bool hash_floor(const std::vector<fs::path>& files) {
  struct Piece {
    const unsigned char* data;
    size_t len;
  };
  std::vector<std::pair<void*, size_t>> maps;
  std::vector<Piece> pieces;
  for (auto& f : files) {
    int fd = open(f.c_str(), O_RDONLY);
    size_t len = size_t(lseek(fd, 0, SEEK_END));
    if (len == 0) {
      close(fd);
      continue;
    }
    void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    maps.emplace_back(m, len);
    for (size_t off = 0; off < len; off += 1 << 20)
      pieces.push_back({static_cast<const unsigned char*>(m) + off, std::min<size_t>(1 << 20, len - off)});
  }
  tbb::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
    unsigned char md[32];
    sealtide::signature::digest_into(sealtide::signature::HashKind::Sha1, pieces[i].data, pieces[i].len, md);
    sealtide::signature::digest_into(sealtide::signature::HashKind::Sha256, pieces[i].data, pieces[i].len, md);
  });
  for (auto& [m, len] : maps) munmap(m, len);
  return true;
}

std::vector<fs::path> regular_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

void fill(const fs::path& p, size_t size, uint64_t seed) {
  std::string data(size, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  write_bytes(p, data);
}

std::string info(const std::string& id, const std::string& exe) {
  vz::PlistDict d;
  d.set("CFBundleIdentifier", id);
  d.set("CFBundleExecutable", exe);
  return vz::plist_to_xml(vz::Plist(std::move(d)));
}

fs::path make_bundle(const fs::path& work, size_t total_mb) {
  fs::path app = work / "Bench.app";
  size_t total = total_mb << 20;
  size_t main_size = total * 3 / 10, fw_size = total / 3 / 20, res_total = total - main_size - 20 * fw_size;
  fs::copy_file(big_macho_executable(main_size, work / "main-build"), app.parent_path() / "Bench.tmp");
  fs::create_directories(app);
  fs::rename(app.parent_path() / "Bench.tmp", app / "Bench");
  write_bytes(app / "Info.plist", info("com.example.bench", "Bench"));
  fs::path fw_bin = big_macho_executable(fw_size, work / "fw-build");
  for (int i = 0; i < 20; ++i) {
    fs::path fw = app / "Frameworks" / ("Kit" + std::to_string(i) + ".framework");
    fs::create_directories(fw);
    fs::copy_file(fw_bin, fw / "Kit");
    write_bytes(fw / "Info.plist", info("com.example.kit" + std::to_string(i), "Kit"));
  }
  const int files = 5000;
  size_t each = res_total / files;
  for (int i = 0; i < files; ++i) {
    fs::path p = i < 4000 ? app / "Assets" / ("set" + std::to_string(i / 100)) / ("r" + std::to_string(i) + ".dat")
                          : app / "Frameworks" / ("Kit" + std::to_string(i % 20) + ".framework") / "Resources" /
                                ("r" + std::to_string(i) + ".dat");
    if (i % 500 == 0) p = app / "en.lproj" / ("s" + std::to_string(i) + ".strings");
    fill(p, each, uint64_t(i));
  }
  return app;
}

void report(const char* what, size_t mb, int threads, const Measure& sign, const Measure& floor) {
  std::printf("%s (%zu MB): sign %.2f s, hash floor %.2f s, ratio %.2f, threads %d, peak memory %.0f MB%s\n", what, mb,
              sign.seconds, floor.seconds, sign.seconds / floor.seconds, threads, double(sign.peak_kb) / 1024.0,
              sign.ok && floor.ok ? "" : " (FAILED)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t exe_mb = 200, bundle_mb = 500;
  int threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--exe-mb") exe_mb = std::stoul(argv[i + 1]);
    else if (a == "--bundle-mb") bundle_mb = std::stoul(argv[i + 1]);
    else if (a == "--threads") threads = std::stoi(argv[i + 1]);
  }
  if (threads <= 0) threads = int(std::thread::hardware_concurrency());

  const TestCa& ca = test_ca();
  auto signer = sealtide::signature::CmsSigner::create(ca.leaf_key_pem, ca.leaf_pem, {ca.intermediate_pem, ca.root_pem},
                                                       sealtide::signature::SigningTime{1767225600, 0});
  if (!signer) return 1;
  TempDir work;

  if (exe_mb > 0) {
    fs::path exe = big_macho_executable(exe_mb << 20, work / "exe");
    Measure floor = in_child(threads, [&] { return hash_floor({exe}); });
    Measure sign = in_child(threads, [&] {
      sealtide::macho::MachoSignRequest req;
      req.identifier = "com.example.bench";
      req.team_id = "TEAM123456";
      req.entitlements.set("get-task-allow", true);
      req.cms_signer = signer->as_fn();
      return sealtide::macho::sign_macho_file(exe, req).ok();
    });
    report("thin executable", exe_mb, threads, sign, floor);
    fs::remove_all(work / "exe");
  }
  if (bundle_mb > 0) {
    fs::path app = make_bundle(work / "bundle", bundle_mb);
    auto files = regular_files(app);
    Measure floor = in_child(threads, [&] { return hash_floor(files); });
    Measure sign = in_child(threads, [&] {
      tandril::sideload::SigningContext ctx;
      ctx.team_id = "TEAM123456";
      ctx.entitlements.set("get-task-allow", true);
      ctx.cms_signer = signer->as_fn();
      auto bundle = tandril::sideload::load_info_plist(app);
      return bundle && tandril::sideload::sign_bundle(*bundle, ctx, true).ok();
    });
    report("bundle, 20 frameworks, 5000 resource files", bundle_mb, threads, sign, floor);
  }
  return 0;
}
