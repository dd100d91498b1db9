// Latency of a phone's signed request to the LAN server (median and worst of
// ten, each on a connection of its own) while 0, 32 and 160 silent
// connections stay open: from another host of the local network (loopback,
// 127.0.0.2), and from an address outside it (a private link in network
// namespaces; needs root); and while one host with four addresses
// (127.0.0.2 to 127.0.0.5) keeps 32 half headers, 32 half bodies or 96 half
// bodies open, opening each again as soon as the server closes it. The
// server runs with its usual limits:
//   app_lan_flood_bench
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

// The test world of the LAN server (its one helper that asserts needs GTest).
#include <gtest/gtest.h>

#include "lan_world.hpp"

namespace {

using namespace lan_test;
using netns_test::NetnsPair;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms = 0;
  double worst_ms = 0;
  int failed = 0;
};

// Ten requests of the phone, one after the other; `call` makes one.
template <class Call>
Figures measure(Signer& phone, Call call) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < 10; ++i) {
    auto headers = phone.headers("GET", "/hello");
    auto start = Clock::now();
    try {
      if (call(headers).status != 200) ++f.failed;
    } catch (const std::exception&) {
      ++f.failed;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  f.median_ms = ms[ms.size() / 2];
  f.worst_ms = ms.back();
  return f;
}

void report(const char* from, int silent, const Figures& f) {
  std::printf("silent from %-22s %4d: phone request median %8.2f ms, worst %8.2f ms, failed %d\n", from, silent,
              f.median_ms, f.worst_ms, f.failed);
}

void from_another_host() {
  LanWorld w;
  uint16_t port = w.start();
  if (port == 0) {
    std::printf("the LAN server did not start\n");
    return;
  }
  size_t before = vzl::http_server::open_connections();
  asio::io_context io;
  for (int count : {0, 32, 160}) {
    auto silent =
        silent_connections(io, asio::ip::make_address("127.0.0.2"), asio::ip::address_v4::loopback(), port, count);
    auto f = measure(w.phone, [&](const auto& headers) {
      return http_call(asio::ip::address_v4::loopback(), port, http::verb::get, "/hello", headers);
    });
    report("another host", count, f);
    silent.clear();
    LanWorld::wait_until([&] { return vzl::http_server::open_connections() == before; });
  }
}

void from_a_refused_address() {
  NetnsPair pair;
  if (std::string why = pair.make(); !why.empty()) {
    std::printf("silent from a refused address: skipped (%s)\n", why.c_str());
    return;
  }
  const char* far_server = "198.51.100.1";
  const char* far_peer = "198.51.100.2";
  for (auto [ns, veth, address] : {std::tuple{pair.ns_a(), pair.veth_a(), far_server},
                                   std::tuple{pair.ns_b(), pair.veth_b(), far_peer}}) {
    auto r = vz::platform::run_program(netns_test::kIp,
                                       {"-n", ns, "addr", "add", std::string(address) + "/24", "dev", veth},
                                       std::chrono::seconds(10));
    if (!r || !r->success) {
      std::printf("silent from a refused address: skipped (no second network on the link)\n");
      return;
    }
  }
  LanWorld w(pair.ns_a());
  vzl::LanConfig config;
  config.address = asio::ip::address_v4::any();
  uint16_t port = w.start(config);
  if (port == 0) {
    std::printf("the LAN server did not start\n");
    return;
  }
  asio::io_context io;
  for (int count : {0, 32, 160}) {
    auto silent = NetnsPair::in(pair.ns_b(), [&] {
      return silent_connections(io, asio::ip::make_address(far_peer), asio::ip::make_address(far_server), port,
                                count);
    });
    auto f = measure(w.phone, [&](const auto& headers) {
      return NetnsPair::in(pair.ns_b(), [&] {
        return http_call(asio::ip::make_address(NetnsPair::kAddressA), port, http::verb::get, "/hello", headers, "",
                         asio::ip::make_address(NetnsPair::kAddressB));
      });
    });
    report("a refused address", count, f);
  }
}

// Connections from `from`, in turn, that each send half a request and are
// opened again as soon as the server closes them, on a thread of their own
// until this ends (at most kMaxOpened connections in all).
class HalfRequestFlood {
 public:
  static constexpr size_t kMaxOpened = 200'000;

  HalfRequestFlood(const std::vector<asio::ip::address>& from, asio::ip::address to, uint16_t port, int count,
                   Half half)
      : bytes_(half_request(half)), to_(tcp::endpoint(to, port)) {
    for (int i = 0; i < count; ++i)
      asio::co_spawn(io_, keep(from[static_cast<size_t>(i) % from.size()]), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HalfRequestFlood() {
    io_.stop();
    thread_.join();
  }
  size_t opened() const { return opened_.load(); }

 private:
  asio::awaitable<void> keep(asio::ip::address from) {
    while (opened_++ < kMaxOpened) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      s.open(to_.protocol(), ec);
      if (!ec) s.bind(tcp::endpoint(from, 0), ec);
      if (!ec) co_await s.async_connect(to_, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await asio::async_write(s, asio::buffer(bytes_), asio::redirect_error(asio::use_awaitable, ec));
      std::array<char, 512> scratch;
      while (!ec) co_await s.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context io_;
  std::string bytes_;
  tcp::endpoint to_;
  std::atomic<size_t> opened_{0};
  std::thread thread_;
};

void from_four_addresses() {
  LanWorld w;
  uint16_t port = w.start();
  if (port == 0) {
    std::printf("the LAN server did not start\n");
    return;
  }
  const auto loopback = asio::ip::address_v4::loopback();
  std::vector<asio::ip::address> four;
  for (const char* a : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) four.push_back(asio::ip::make_address(a));
  const size_t slots = vzl::LanConfig().limits.max_connections;
  size_t before = vzl::http_server::open_connections();
  for (const HalfFlood& c : kHalfFloods) {
    // The phone comes from an address it was not seen at before.
    w.forget_addresses();
    Figures f;
    size_t opened = 0;
    {
      HalfRequestFlood flood(four, loopback, port, c.count, c.half);
      LanWorld::wait_until([&] { return vzl::http_server::open_connections() - before >= slots; });
      f = measure(w.phone, [&](const auto& headers) {
        return http_call(loopback, port, http::verb::get, "/hello", headers);
      });
      opened = flood.opened();
    }
    std::printf("%-16s from four addresses, opened again when closed: phone request median %8.2f ms, worst %8.2f "
                "ms, failed %d (%zu connections opened)\n",
                c.what, f.median_ms, f.worst_ms, f.failed, opened);
    LanWorld::wait_until([&] { return vzl::http_server::open_connections() == before; });
  }
}

}  // namespace

int main() {
  from_another_host();
  from_a_refused_address();
  from_four_addresses();
  return 0;
}
