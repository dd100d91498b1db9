// Copies an app to the simulated phone over the multiplexer's Unix socket,
// once with AFC (the real upload) and once as a plain byte copy through the
// same socket to a sink on the phone that writes the same files, and prints
// the AFC figures as ratios to the plain copy, by the clock and by the
// processor time of the whole process (client and simulated phone alike):
//   ostrel_upload_bench [work-folder] [Large.app|Small.app]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "fakes/phone/mux.hpp"
#include "fakes/phone/phone.hpp"
#include "fakes/phone/phone_services.hpp"
#include "ostrel/provider.hpp"
#include "ostrel/services/afc.hpp"
#include "ostrel/services/service_connect.hpp"
#include "vz/fs.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kSink = "bench.sink";

// The phone side of the plain copy: per file a 2-byte name length, the name,
// an 8-byte length and the bytes, written to a file under `dir`; a one-byte
// answer after the last file (name length 0).
vz::Task<void> serve_sink(fs::path dir, fakes::phone::FakeConn& conn) {
  std::string buf(1 << 20, '\0');
  for (;;) {
    unsigned char n[2];
    if (!co_await conn.read_exact(n, 2)) co_return;
    size_t name_len = (size_t(n[0]) << 8) | n[1];
    if (name_len == 0) break;
    std::string name(name_len, '\0');
    if (!co_await conn.read_exact(name.data(), name_len)) co_return;
    unsigned char l[8];
    if (!co_await conn.read_exact(l, 8)) co_return;
    uint64_t left = 0;
    for (int i = 0; i < 8; ++i) left = (left << 8) | l[i];
    fs::path target = dir / name;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    while (left > 0) {
      size_t take = std::min<uint64_t>(left, buf.size());
      if (!co_await conn.read_exact(buf.data(), take)) co_return;
      out.write(buf.data(), static_cast<std::streamsize>(take));
      left -= take;
    }
  }
  co_await conn.write_all("k");
}

vz::Task<vz::Status> plain_copy(const ostrel::OstrelProvider& provider, fs::path app) {
  VZ_CO_TRY(ostrel::DeviceConnection conn, co_await ostrel::connect_service(provider, kSink));
  for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string name = it->path().lexically_relative(app).string();
    VZ_CO_TRY(std::string bytes, vz::read_file(it->path()));
    std::string head;
    head.push_back(static_cast<char>(name.size() >> 8));
    head.push_back(static_cast<char>(name.size()));
    head += name;
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((uint64_t(bytes.size()) >> (8 * i)) & 0xff));
    VZ_CO_TRY_STATUS(co_await conn.write_raw(head));
    VZ_CO_TRY_STATUS(co_await conn.write_raw(bytes));
  }
  VZ_CO_TRY_STATUS(co_await conn.write_raw(std::string(2, '\0')));
  VZ_CO_TRY(std::string ack, co_await conn.read_raw(1));
  co_return vz::ok();
}

vz::Task<vz::Status> afc_upload(const ostrel::OstrelProvider& provider, fs::path app) {
  VZ_CO_TRY(ostrel::services::afc::AfcClient client, co_await ostrel::services::afc::AfcClient::connect(provider));
  VZ_CO_TRY(std::string staged, co_await ostrel::services::afc::upload_app(client, app, {}));
  co_return vz::ok();
}

// Seconds this process spent on the processor (its own and the kernel's):
// on a busy machine steadier than the time on the clock.
double processor_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Took {
  double wall = 1e9, processor = 1e9;
};

template <class F>
Took timed(asio::io_context& io, F make_task) {
  const double processor_start = processor_seconds();
  auto start = Clock::now();
  auto fut = asio::co_spawn(io, make_task(), asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  auto status = fut.get();
  if (!status) {
    std::fprintf(stderr, "failed: %s\n", ostrel::debug_text(status.error()).c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), processor_seconds() - processor_start};
}

void make_app(const fs::path& app, int files, size_t size, int per_dir) {
  std::mt19937_64 gen(42);
  std::string bytes(size, '\0');
  for (int i = 0; i < files; ++i) {
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      uint64_t v = gen();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    fs::path dir = app / ("d" + std::to_string(i / per_dir));
    fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The bench works in a folder of its own inside the one named (the system's
  // temporary folder by default) and removes only that folder.
  const fs::path base = argc > 1 && argv[1][0] != '\0' ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path work = base / ("ostrel-bench-" + std::to_string(::getpid()));
  std::error_code made;
  fs::create_directories(work, made);
  if (made) {
    std::fprintf(stderr, "cannot make %s: %s\n", work.c_str(), made.message().c_str());
    return 1;
  }

  asio::io_context io;
  auto mux = fakes::phone::FakeMux::create(io.get_executor());
  auto phone = fakes::phone::FakePhone::create();
  auto services = std::make_shared<fakes::phone::FakePhoneServices>(work / "phone");
  fakes::phone::install_phone_services(*phone, services);
  fakes::phone::ServiceSpec sink;
  sink.tls = false;
  sink.handler = [dir = work / "phone" / "sink"](std::shared_ptr<fakes::phone::FakePhone>, fakes::phone::FakeConn& conn) {
    return serve_sink(dir, conn);
  };
  phone->add_service(kSink, sink);
  const uint32_t device_id = 1;
  mux->attach({phone, device_id, "USB", std::nullopt});
  const std::string socket = (work / "mux.sock").string();
  if (!mux->listen_unix(socket)) {
    std::fprintf(stderr, "cannot listen on %s\n", socket.c_str());
    return 1;
  }
  mux->pair_records()[phone->info().udid] =
      vz::plist_to_xml(vz::Plist(phone->pair_new_host("3F2E1D0C-BA98-4765-8321-0FEDCBA98765", mux->buid()))).value();
  ostrel::UsbmuxdProvider provider(ostrel::MuxAddress::unix_socket(socket), device_id, phone->info().udid, device_id,
                                   "velto-companion");

  struct Shape {
    const char* name;
    int files;
    size_t size;
    int per_dir;
  };
  const Shape shapes[] = {{"Large.app", 4, 50u << 20, 4}, {"Small.app", 5000, 2048, 100}};
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Shape& shape : shapes) {
    if (!only.empty() && only != shape.name) continue;
    const fs::path app = work / "local" / shape.name;
    make_app(app, shape.files, shape.size, shape.per_dir);
    const double total_mb = double(shape.files) * double(shape.size) / (1 << 20);
    // Alternating rounds, the best of each: the page cache's write-back
    // must not favour whichever copy runs first.
    double plain = 1e9, afc = 1e9, plain_cpu = 1e9, afc_cpu = 1e9;
    for (int round = 0; round < 3; ++round) {
      Took p = timed(io, [&] { return plain_copy(provider, app); });
      plain = std::min(plain, p.wall);
      plain_cpu = std::min(plain_cpu, p.processor);
      fs::remove_all(work / "phone" / "sink");
      ::sync();
      Took a = timed(io, [&] { return afc_upload(provider, app); });
      afc = std::min(afc, a.wall);
      afc_cpu = std::min(afc_cpu, a.processor);
      fs::remove_all(work / "phone" / "afc" / "PublicStaging");
      ::sync();
    }
    std::printf("%s: %d files, %.0f MiB\n", shape.name, shape.files, total_mb);
    std::printf("  plain copy: %8.1f MiB/s %10.0f files/s\n", total_mb / plain, shape.files / plain);
    std::printf("  AFC upload: %8.1f MiB/s %10.0f files/s\n", total_mb / afc, shape.files / afc);
    std::printf("  ratio AFC / plain: %.2f%s\n", plain / afc,
                shape.files < 100 ? " (target: at least 0.90)" : " (files per second; target: at least 0.50)");
    std::printf("  processor time: plain %.3f s, AFC %.3f s, ratio %.2f\n", plain_cpu, afc_cpu, plain_cpu / afc_cpu);
    fs::remove_all(app);
  }
  mux->stop();
  phone->stop();
  fs::remove_all(work);
  return 0;
}
