// Signing speed against its floors.
//
// Signs a large thin executable and an app bundle (frameworks and thousands
// of resource files), and compares each wall time with two floors: the time
// to compute SHA-1 and SHA-256 over the same bytes with all cores, and the
// time to write the same bytes to new files beside them. A signer must do
// both; the ratio is taken to the larger one. Each measurement
// runs in a child process so that its peak memory is its own; the children
// are named "floor-exe", "write-exe", "sign-exe", "floor-bundle", "write-bundle"
// and "sign-bundle" so that
// a profiler can tell them apart.
//
// Floor and signing runs alternate (the machine may be shared, and its load
// changes from second to second); the figures are the medians of the runs,
// with the fastest run beside them, and the processor time of all threads
// beside the wall time. The runs after the first re-sign what the
// first one signed; before each run the file system's pending writes are
// flushed, outside the timing.
//
//   sealtide_bench [--exe-mb 200] [--bundle-mb 500] [--threads N] [--runs 5]

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "fixtures.hpp"
#include "sealtide/cms.hpp"
#include "sealtide/macho.hpp"
#include "tandril/sideload/bundle_sign.hpp"
#include "vz/parallel.hpp"

namespace fs = std::filesystem;
using namespace sealtide_test;

namespace {

struct Measure {
  double seconds = 0;
  double with_exit_seconds = 0;  // from the fork until the child was reaped
  double cpu_seconds = 0;  // user and system time of all threads
  long peak_kb = 0;
  bool ok = false;
};

// Runs `fn` in a child process named `name` with `threads` pool threads.
// Writes of earlier runs are flushed first, outside the timing: a signer
// meets files at rest, not files its own previous run is still writing out.
// The time is the one `fn` takes inside the child: what a caller waits for.
// The process's exit (and with it whatever the child left to free in the
// background, such as the blocks of a replaced file) is timed beside it.
Measure in_child(const char* name, int threads, const std::function<bool()>& fn) {
  sync();
  auto* inner = static_cast<double*>(mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *inner = -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, name);
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, size_t(threads));
    auto begun = std::chrono::steady_clock::now();
    bool ok = fn();
    *inner = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Measure m;
  m.with_exit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.seconds = *inner >= 0 ? *inner : m.with_exit_seconds;
  munmap(inner, sizeof(double));
  m.peak_kb = ru.ru_maxrss;
  m.cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
  std::vector<double> seconds;
  std::vector<double> with_exit_seconds;
  std::vector<double> cpu_seconds;
  long peak_kb = 0;
  bool ok = true;
  void add(const Measure& m) {
    seconds.push_back(m.seconds);
    with_exit_seconds.push_back(m.with_exit_seconds);
    cpu_seconds.push_back(m.cpu_seconds);
    peak_kb = std::max(peak_kb, m.peak_kb);
    ok = ok && m.ok;
  }
  double median() const { return median_of(seconds); }
  double with_exit_median() const { return median_of(with_exit_seconds); }
  double cpu_median() const { return median_of(cpu_seconds); }
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
};

struct Runs {
  Series floor, write, sign;
};

// Alternates the floors and the signing runs; the peak memory is the largest
// seen. `after_write` removes what the write floor wrote, outside the timing.
Runs measure(const char* floor_name, const char* write_name, const char* sign_name, int threads, int runs,
             const std::function<bool()>& floor, const std::function<bool()>& write,
             const std::function<void()>& after_write, const std::function<bool()>& sign) {
  Runs r;
  for (int i = 0; i < runs; ++i) {
    r.floor.add(in_child(floor_name, threads, floor));
    r.write.add(in_child(write_name, threads, write));
    after_write();
    r.sign.add(in_child(sign_name, threads, sign));
  }
  return r;
}

// Writes a copy of every file into `to` (one file per pool thread at a time,
// each from its read-only map with one write), the way a signer must write
// its output; the copies are left for the caller to remove.
bool write_floor(const std::vector<fs::path>& files, const fs::path& to) {
  fs::create_directories(to);
  std::atomic<bool> ok{true};
  vz::parallel_for(size_t(0), files.size(), [&](size_t i) {
    int in = open(files[i].c_str(), O_RDONLY);
    size_t len = size_t(lseek(in, 0, SEEK_END));
    int out = open((to / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) ok = false;
    if (len > 0 && in >= 0 && out >= 0) {
      void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, in, 0);
      for (size_t done = 0; done < len;) {
        ssize_t n = ::write(out, static_cast<const char*>(m) + done, len - done);
        if (n <= 0) {
          ok = false;
          break;
        }
        done += size_t(n);
      }
      munmap(m, len);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  });
  return ok;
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
  vz::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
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

std::string info(const std::string& id, const std::string& exe) {
  vz::PlistDict d;
  d.set("CFBundleIdentifier", id);
  d.set("CFBundleExecutable", exe);
  return vz::plist_to_xml(vz::Plist(std::move(d))).value();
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
    write_random_bytes(p, each, uint64_t(i));
  }
  return app;
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

void report(const char* what, size_t mb, int threads, const Runs& r) {
  const Series &sign = r.sign, &floor = r.floor, &write = r.write;
  double larger = std::max(floor.median(), write.median());
  double larger_best = std::max(floor.best(), write.best());
  std::printf(
      "%s (%zu MB): sign %.3f s, hash floor %.3f s, write floor %.3f s, ratio to the larger floor %.2f "
      "(target: at most 1.50; fastest runs: %.3f / %.3f s, %.2f), threads %d, runs %zu, peak memory %.0f MB, "
      "load average %.1f%s\n"
      "  processor time: sign %.3f s, hash floor %.3f s, write floor %.3f s\n"
      "  with the process's exit: sign %.3f s, hash floor %.3f s, write floor %.3f s\n",
      what, mb, sign.median(), floor.median(), write.median(), sign.median() / larger, sign.best(), larger_best,
      sign.best() / larger_best, threads, sign.seconds.size(), double(sign.peak_kb) / 1024.0, load_average(),
      sign.ok && floor.ok && write.ok ? "" : " (FAILED)", sign.cpu_median(), floor.cpu_median(), write.cpu_median(),
      sign.with_exit_median(), floor.with_exit_median(), write.with_exit_median());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t exe_mb = 200, bundle_mb = 500;
  int threads = 0, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--exe-mb") exe_mb = std::stoul(argv[i + 1]);
    else if (a == "--bundle-mb") bundle_mb = std::stoul(argv[i + 1]);
    else if (a == "--threads") threads = std::stoi(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
  }
  if (threads <= 0) threads = int(std::thread::hardware_concurrency());

  const TestCa& ca = test_ca();
  auto signer = sealtide::signature::CmsSigner::create(ca.leaf_key_pem, ca.leaf_pem, {ca.intermediate_pem, ca.root_pem},
                                                       sealtide::signature::SigningTime{1767225600, 0});
  if (!signer) return 1;
  TempDir work;

  if (exe_mb > 0) {
    fs::path exe = big_macho_executable(exe_mb << 20, work / "exe");
    fs::path copies = work / "exe" / "written";
    auto runs_of = measure("floor-exe", "write-exe", "sign-exe", threads, runs, [&] { return hash_floor({exe}); },
                           [&] { return write_floor({exe}, copies); }, [&] { fs::remove_all(copies); }, [&] {
      sealtide::macho::MachoSignRequest req;
      req.identifier = "com.example.bench";
      req.team_id = "TEAM123456";
      req.entitlements.set("get-task-allow", true);
      req.cms_signer = signer->as_fn();
      return sealtide::macho::sign_macho_file(exe, req).ok();
    });
    report("thin executable", exe_mb, threads, runs_of);
    fs::remove_all(work / "exe");
  }
  if (bundle_mb > 0) {
    fs::path app = make_bundle(work / "bundle", bundle_mb);
    auto files = regular_files(app);
    fs::path copies = work / "bundle" / "written";
    auto runs_of = measure("floor-bundle", "write-bundle", "sign-bundle", threads, runs,
                           [&] { return hash_floor(files); }, [&] { return write_floor(files, copies); },
                           [&] { fs::remove_all(copies); }, [&] {
      tandril::sideload::SigningContext ctx;
      ctx.team_id = "TEAM123456";
      ctx.entitlements.set("get-task-allow", true);
      ctx.cms_signer = signer->as_fn();
      auto bundle = tandril::sideload::load_info_plist(app);
      return bundle && tandril::sideload::sign_bundle(*bundle, ctx, true).ok();
    });
    report("bundle, 20 frameworks, 5000 resource files", bundle_mb, threads, runs_of);
    // The format makes the signer hash each nested executable twice: its
    // pages for its own signature, then the whole signed file for the
    // parent's CodeResources. The floor hashes every byte once.
    uintmax_t all = 0, nested = 0;
    for (auto& f : files) {
      all += fs::file_size(f);
      if (f.parent_path().extension() == ".framework" && f.filename() == "Kit") nested += fs::file_size(f);
    }
    std::printf("  bytes the signer must hash: %.2f times the floor's\n", double(all + nested) / double(all));
  }
  return 0;
}
