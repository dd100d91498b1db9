// The install job's file steps against their floors, printed as ratios
// (ours / floor; 1.0 is as fast as the floor):
//   app_install_bench [work-folder] [package-MiB] [files]
// download: download_ipa from the package host, against one plain libcurl
// transfer of the same body from the same host into a file; unpack:
// unpack_ipa of a package of `files` resources, against libzip reading every
// entry and writing it with plain writes. The upload's figures come from
// ostrel_upload_bench.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <unistd.h>
#include <zip.h>

#include "app/install/account.hpp"
#include "app/install/install.hpp"
#include "app/state.hpp"
#include "ipa_host.hpp"
#include "support/zip_writer.hpp"
#include "test_ca.hpp"
#include "vz/fs.hpp"
#include "vz/plist.hpp"

namespace {

namespace fs = std::filesystem;
namespace vzl = velto_zozevadir_lib;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a run can't distort a figure.
// Callers print only after taking this value, which keeps printing out of the timing.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// libcurl compares the returned number with the bytes it handed over and ends the transfer with an
// error when they differ. fwrite counts items, hence the multiplication by `size`; a short write
// to a full disk thus makes the floor report "failed".
size_t to_file(char* data, size_t size, size_t n, void* file) {
  return std::fwrite(data, size, n, static_cast<FILE*>(file)) * size;
}

// One plain transfer of `url` into `target`.
bool curl_floor(const std::string& url, const fs::path& target) {
  // Must stay alive and unchanged until the transfer is over: CURL_BLOB_NOCOPY below makes libcurl
  // read the certificate straight from this string.
  std::string ca = fakes::apple::test_ca().ca_pem;
  FILE* f = std::fopen(target.c_str(), "wb");
  if (!f) return false;
  CURL* h = curl_easy_init();
  curl_blob blob{ca.data(), ca.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  std::fclose(f);
  return ok;
}

// libzip reads every entry and plain writes put it on disk.
bool unzip_floor(const fs::path& ipa, const fs::path& out) {
  int err = 0;
  zip_t* z = zip_open(ipa.c_str(), ZIP_RDONLY, &err);
  if (!z) return false;
  // One buffer of 1 MiB serves all entries, so the floor doesn't pay for an allocation per file.
  std::string buf(1 << 20, '\0');
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    fs::path dest = out / name;
    // A zip marks a directory by a trailing slash in its name; such an entry has no content to
    // write.
    if (name.ends_with("/")) {
      fs::create_directories(dest);
      continue;
    }
    // An archive may list a file without an entry for its folder, so the parent is made for each
    // file, at the cost of one extra call when it exists.
    fs::create_directories(dest.parent_path());
    zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    FILE* f = std::fopen(dest.c_str(), "wb");
    zip_int64_t got;
    while ((got = zip_fread(zf, buf.data(), buf.size())) > 0) std::fwrite(buf.data(), 1, static_cast<size_t>(got), f);
    std::fclose(f);
    zip_fclose(zf);
  }
  zip_close(z);
  return true;
}

// A package of `files` resources of random bytes, `total` bytes in all.
void make_package(const fs::path& work, const fs::path& ipa, uint64_t total, size_t files) {
  fs::path app = work / "src" / "Bench.app";
  fs::create_directories(app / "Resources");
  vz::PlistDict info;
  info.set("CFBundleIdentifier", std::string("com.example.bench"));
  info.set("CFBundleExecutable", std::string("Bench"));
  (void)vz::write_file_atomic(app / "Info.plist", vz::plist_to_xml(vz::Plist(std::move(info))).value());
  // The fixed seed gives the same resources on each run with the same arguments, and random bytes
  // leave compression almost nothing to gain.
  std::mt19937_64 rng(7);
  // Rounded down: 200 MiB over 5,000 files is 209,715,200 / 5,000 = 41,943 bytes each, 200 bytes
  // short of the total. `files` must be at least 1.
  uint64_t each = total / files;
  std::string bytes(each, '\0');
  for (size_t i = 0; i < files; ++i) {
    for (auto& c : bytes) c = static_cast<char>(rng());
    (void)vz::write_file_atomic(app / "Resources" / ("r" + std::to_string(i) + ".bin"), bytes);
  }
  vz_test::ZipWriter zip(ipa, true);
  zip.add_tree(work / "src", "Payload/");
  zip.close();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("vz-install-bench-" + std::to_string(::getpid()));
  uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 200;
  size_t files = argc > 3 ? std::stoul(argv[3]) : 5000;
  // Whatever the work folder held is deleted here and again at the end, so a folder named on the
  // command line must hold nothing worth keeping.
  fs::remove_all(work);
  fs::create_directories(work);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Download.
  uint64_t size = mib << 20;
  fakes::ipa_host::IpaHost host([size](const std::string&) { return fakes::ipa_host::Plan{.size = size}; });
  std::string url = host.base_url() + "/bench.ipa";
  auto start = Clock::now();
  bool floor_ok = curl_floor(url, work / "floor.ipa");
  double floor_s = seconds_since(start);
  boost::asio::io_context io;
  auto state = std::make_shared<vzl::AppState>(work / "data", io.get_executor());
  vzl::DownloadOptions options;
  options.extra_anchors = {fakes::apple::test_ca().ca_pem};
  start = Clock::now();
  // This only queues the download. It runs on this thread inside io.run(), which returns once no
  // work is left; calling done.get() before that would wait forever.
  auto done = boost::asio::co_spawn(io, vzl::download_ipa(*state, "bench", url, work / "ours.ipa", options),
                                    boost::asio::use_future);
  io.run();
  auto failure = done.get();
  // A set `failure` carries the sentence printed below; an empty one means success. With a floor
  // of 0.50 s and 0.60 s here, the ratio is 1.20.
  double ours_s = seconds_since(start);
  std::printf("download %llu MiB: floor %.2f s (%s), ours %.2f s (%s), ratio %.2f\n",
              static_cast<unsigned long long>(mib), floor_s, floor_ok ? "ok" : "failed", ours_s,
              failure ? failure->sentence.c_str() : "ok", ours_s / floor_s);
  fs::remove(work / "floor.ipa");
  fs::remove(work / "ours.ipa");

  // Unpack.
  fs::path ipa = work / "bench.ipa";
  // Built before the clock restarts, so packing isn't timed. Both unpackings then read this same
  // file into folders of their own.
  make_package(work, ipa, size, files);
  start = Clock::now();
  bool unzip_ok = unzip_floor(ipa, work / "floor-unpack");
  floor_s = seconds_since(start);
  start = Clock::now();
  auto unpacked = vzl::unpack_ipa(ipa, work / "ours-unpack", std::nullopt);
  ours_s = seconds_since(start);
  std::printf("unpack %zu files, %llu MiB: floor %.2f s (%s), ours %.2f s (%s), ratio %.2f\n", files,
              static_cast<unsigned long long>(mib), floor_s, unzip_ok ? "ok" : "failed", ours_s,
              unpacked ? "ok" : unpacked.error().message().c_str(), ours_s / floor_s);
  fs::remove_all(work);
  return 0;
}
