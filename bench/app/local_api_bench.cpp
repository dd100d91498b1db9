// Latency of the local API's GET /status and GET /install/{id} (p50, p99)
// under 1, 5, 20 and 200 concurrent pollers with a warm state (200 is more
// than the server's connection slots: every request must still get its
// answer, "failed 0  unanswered 0"), GET /status with a settings file of
// 7 MB, and how many requests per second the guard refuses:
//   app_local_api_bench [requests-per-poller]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include "app/jobs.hpp"
#include "app/runtime.hpp"
#include "app/servers/local_api.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace vzl = velto_zozevadir_lib;
using Clock = std::chrono::steady_clock;

// One keep-alive connection that sends GETs with the given Origin.
class Poller {
 public:
  Poller(uint16_t port, std::string origin) : port_(port), origin_(std::move(origin)), stream_(io_) { connect(); }
  // The answer's status, reconnecting when the server closed.
  unsigned get(const std::string& target) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        req.set(http::field::origin, origin_);
        req.keep_alive(true);
        http::write(stream_, req);
        http::response<http::string_body> res;
        http::read(stream_, buffer_, res);
        if (!res.keep_alive()) connect();
        return res.result_int();
      } catch (const std::exception&) {
        ++dropped;
        connect();
      }
    }
    return 0;
  }
  // Attempts that got no answer (the connection failed or was closed first).
  int dropped = 0;

 private:
  void connect() {
    beast::error_code ec;
    stream_.socket().close(ec);
    buffer_.clear();
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  }
  uint16_t port_;
  std::string origin_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void measure(uint16_t port, const std::string& target, int pollers, int requests) {
  std::vector<std::vector<double>> all(pollers);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<int> unanswered{0};
  for (int p = 0; p < pollers; ++p) {
    threads.emplace_back([&, p] {
      Poller poller(port, "https://velto.app");
      for (int i = 0; i < requests; ++i) {
        auto t0 = Clock::now();
        if (poller.get(target) != 200) ++failures;
        all[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      unanswered += poller.dropped;
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> merged;
  for (auto& v : all) merged.insert(merged.end(), v.begin(), v.end());
  std::printf("%-14s pollers %3d  requests %6zu  p50 %7.3f ms  p99 %7.3f ms  failed %d  unanswered %d\n",
              target.substr(0, 14).c_str(), pollers, merged.size(), percentile(merged, 0.5),
              percentile(merged, 0.99), failures.load(), unanswered.load());
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 500;
  char tmpl[] = "/tmp/vz-api-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path dir = tmpl;

  vzl::Runtime runtime;
  auto state = std::make_shared<vzl::AppState>(dir, runtime.executor());
  (void)vzl::Settings::change(dir, [](vzl::Settings& s) { s.rememberedEmail = "mia@icloud.com"; });
  state->load_saved_password = [](const std::string&) { return std::optional<std::string>("pw"); };
  vzl::InstallRequest request;
  request.ipaUrl = "https://api.velto.app/ipa/a.ipa";
  request.source = vzl::IpaSource{vzl::IpaSource::Download{request.ipaUrl}};
  request.appName = "Habit Garden";
  std::string job = vzl::start_install_job(state, request);

  std::atomic<uint16_t> port{0};
  vzl::LocalApiConfig config;
  config.port = 0;
  asio::co_spawn(runtime.executor(), vzl::serve_local_api(state, config, [&](uint16_t p) { port = p; }),
                 asio::detached);
  while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Warm: the phone list, the companion id and the settings are read once.
  Poller(port, "https://velto.app").get("/status");

  for (int pollers : {1, 5, 20, 200}) {
    // The crowd of 200 reconnects for most of its requests: fewer of them.
    int each = pollers > 20 ? std::max(1, requests / 10) : requests;
    measure(port, "/status", pollers, each);
    measure(port, "/install/" + job, pollers, each);
  }

  // A settings file of 7 MB, near the size read at all, that has not changed
  // for a while: GET /status keeps what it read instead of reading it anew.
  (void)vzl::Settings::change(dir, [](vzl::Settings& s) { s.anisetteUrl = std::string(7u << 20, 'a'); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("with a settings file of 7 MB:\n");
  measure(port, "/status", 1, requests);

  // Refused by the guard: a foreign origin, 8 connections, 2 seconds.
  std::atomic<long> refused{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      Poller poller(port, "https://evil.example");
      while (!stop) {
        if (poller.get("/status") == 403) ++refused;
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("refused by the guard: %.0f requests/s (8 connections)\n", static_cast<double>(refused) / seconds);

  runtime.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
