// Latency of a phone's signed request to the LAN server (median and worst of
// ten, each on a connection of its own) while 0, 32 and 160 silent
// connections stay open: from another host of the local network (loopback,
// 127.0.0.2), and from an address outside it (a private link in network
// namespaces; needs root); while one host with four addresses (127.0.0.2 to
// 127.0.0.5) keeps 32 half headers, 32 half bodies or 96 half bodies open,
// opening each again as soon as the server closes it; and, for a phone's
// first request from an address it was never seen at, sent a tenth of a
// second after its connection was made as on a busy Wi-Fi (failed: not
// answered 200 within 15 s), while 32, 64 or 128 addresses (127.0.4.x)
// keep four or seven connections each (under the share) of half headers,
// half bodies or silent ones open the same way.
// Then, five times, 2,048 silent connections from 1,024 addresses
// (127.0.8.1 on) that stay open, far more than the slots and places: how
// long a new phone takes to get its first answer and to be served, asking
// again a twentieth of a second after each answer that the companion is
// busy (failed: not served within 15 s), and, behind another such flood,
// how long a known phone takes.
// Then plain load: 2,000 signed requests from 25 addresses (127.0.1.x) on 32
// and on 200 connections at once, each client going on with a new
// connection when the server closes one, and how many were answered 200,
// 503 with the busy sentence, or not at all. The server runs with its usual
// limits:
//   app_lan_flood_bench
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

// The port of a LAN server that started; 0, said, for one that did not.
uint16_t started(uint16_t port) {
  if (port == 0) std::printf("the LAN server did not start\n");
  return port;
}

void report(const char* from, int silent, const Figures& f) {
  std::printf("silent from %-22s %4d: phone request median %8.2f ms, worst %8.2f ms, failed %d\n", from, silent,
              f.median_ms, f.worst_ms, f.failed);
}

void from_another_host() {
  LanWorld w;
  uint16_t port = started(w.start());
  if (port == 0) return;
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
  uint16_t port = started(w.start(config));
  if (port == 0) return;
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

void from_four_addresses() {
  LanWorld w;
  uint16_t port = started(w.start());
  if (port == 0) return;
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
      ReopeningFlood flood(four, tcp::endpoint(loopback, port), c.count, c.half);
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

void new_phone_behind_floods() {
  LanWorld w;
  uint16_t port = started(w.start());
  if (port == 0) return;
  const size_t slots = vzl::LanConfig().limits.max_connections;
  std::vector<asio::ip::address> flooders;
  for (int i = 1; i <= 128; ++i) flooders.push_back(asio::ip::make_address("127.0.4." + std::to_string(i)));
  int fresh = 0;
  size_t before = vzl::http_server::open_connections();
  size_t waiting = vzl::http_server::waiting_connections();
  for (int per_address : {4, 7}) {
    for (int addresses : {32, 64, 128}) {
      for (Half half : {Half::Header, Half::Body, Half::Nothing}) {
        w.forget_addresses();
        Figures f;
        int within = 0;
        size_t opened = 0;
        {
          std::vector<asio::ip::address> from(flooders.begin(), flooders.begin() + addresses);
          ReopeningFlood flood(from, tcp::endpoint(asio::ip::address_v4::loopback(), port), addresses * per_address,
                               half);
          LanWorld::wait_until([&] { return vzl::http_server::open_connections() - before >= slots; });
          f = measure(w.phone, [&](const auto&) {
            // A fresh address for each request: always a first contact.
            ++fresh;
            auto at = asio::ip::make_address("127.0.5." + std::to_string(fresh % 250 + 1));
            auto start = Clock::now();
            Answer a = late_call(asio::ip::address_v4::loopback(), port, at, signed_hello_bytes(w.phone, true),
                                 std::chrono::milliseconds(100), std::chrono::seconds(15));
            if (Clock::now() - start <= std::chrono::seconds(3) && a.status == 200) ++within;
            return a;
          });
          opened = flood.opened();
        }
        std::printf("new phone behind %-12s from %3d addresses x %d: median %8.2f ms, worst %8.2f ms, failed %d, "
                    "within 3 s %2d of 10 (%zu connections opened)\n",
                    half == Half::Header ? "half headers" : half == Half::Body ? "half bodies" : "silent", addresses,
                    per_address, f.median_ms, f.worst_ms, f.failed, within, opened);
        LanWorld::wait_until([&] {
          return vzl::http_server::open_connections() == before && vzl::http_server::waiting_connections() == waiting;
        });
      }
    }
  }
}

void phones_behind_many_silent() {
  constexpr int kAddresses = 1'024, kConnections = 2'048, kRounds = 5;
  // The flood's ends and the server's, in this one process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 3 * kConnections) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * kConnections);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  LanWorld w;
  uint16_t port = started(w.start());
  if (port == 0) return;
  const auto loopback = asio::ip::address_v4::loopback();
  const auto phone_at = asio::ip::make_address("127.0.6.1");
  vzl::note_device_address(*w.state, kPhone, phone_at);
  std::vector<asio::ip::address> flooders;
  for (int i = 0; i < kAddresses; ++i)
    flooders.push_back(asio::ip::make_address("127.0." + std::to_string(8 + i / 250) + "." + std::to_string(i % 250 + 1)));
  const vzl::LanConfig defaults;
  size_t before = vzl::http_server::open_connections();
  size_t waiting = vzl::http_server::waiting_connections();
  std::vector<double> first, served, known;
  std::vector<int> tries;
  int failed = 0;
  // `measure` behind a flood of its own; false when none could be opened.
  auto behind_a_flood = [&](auto measure) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> flood;
    try {
      flood = half_requests(io, flooders, loopback, port, kConnections, Half::Nothing);
    } catch (const std::exception& e) {
      std::printf("silent from 1,024 addresses: could not open the flood (%s)\n", e.what());
      return false;
    }
    LanWorld::wait_until([&] {
      return vzl::http_server::open_connections() - before >= defaults.limits.max_connections &&
             vzl::http_server::waiting_connections() - waiting >= defaults.limits.max_waiting;
    });
    measure();
    flood.clear();
    LanWorld::wait_until([&] {
      return vzl::http_server::open_connections() == before && vzl::http_server::waiting_connections() == waiting;
    });
    return true;
  };
  auto ask = [&](const asio::ip::address& at, Signer& who) {
    return late_call(loopback, port, at, signed_hello_bytes(who, true), std::chrono::milliseconds(0),
                     std::chrono::seconds(15));
  };
  for (int round = 0; round < kRounds; ++round) {
    const auto at = asio::ip::make_address("127.0.7." + std::to_string(round + 1));
    bool opened = behind_a_flood([&] {
      try {
        Tries t = ask_until_not_busy([&] { return ask(at, w.other); }, std::chrono::seconds(15));
        first.push_back(t.first_ms);
        if (t.last.status == 200) {
          served.push_back(t.last_ms);
          tries.push_back(t.count);
        } else {
          ++failed;
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
    opened = opened && behind_a_flood([&] {
      auto start = Clock::now();
      try {
        if (ask(phone_at, w.phone).status != 200) ++failed;
      } catch (const std::exception&) {
        ++failed;
      }
      known.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    });
    if (!opened) return;
  }
  auto median_worst = [](std::vector<double> v) {
    if (v.empty()) return std::pair{0.0, 0.0};
    std::sort(v.begin(), v.end());
    return std::pair{v[v.size() / 2], v.back()};
  };
  auto [first_median, first_worst] = median_worst(first);
  auto [served_median, served_worst] = median_worst(served);
  auto [known_median, known_worst] = median_worst(known);
  std::sort(tries.begin(), tries.end());
  std::printf("silent from 1,024 addresses x 2, %d rounds: new phone first answer median %6.0f ms, worst %6.0f ms; "
              "served median %6.0f ms, worst %6.0f ms, median tries %d; known phone median %6.0f ms, worst %6.0f ms; "
              "failed %d\n",
              kRounds, first_median, first_worst, served_median, served_worst, tries.empty() ? 0 : tries[tries.size() / 2],
              known_median, known_worst, failed);
}

void plain_load() {
  LanWorld w;
  uint16_t port = started(w.start());
  if (port == 0) return;
  std::vector<asio::ip::address> from;
  for (int i = 1; i <= 25; ++i) from.push_back(asio::ip::make_address("127.0.1." + std::to_string(i)));
  constexpr int kRequests = 2'000;
  for (int clients : {32, 200}) {
    std::vector<std::vector<std::string>> requests(static_cast<size_t>(clients));
    for (int i = 0; i < kRequests; ++i) requests[static_cast<size_t>(i % clients)].push_back(signed_hello_bytes(w.phone));
    LoadTally tally;
    asio::io_context io;
    const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    for (int i = 0; i < clients; ++i)
      asio::co_spawn(io, ask_in_turn(io, from[static_cast<size_t>(i) % from.size()], to, requests[static_cast<size_t>(i)], tally),
                     asio::detached);
    auto start = Clock::now();
    io.run_for(std::chrono::minutes(5));
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("plain load, %3d connections from 25 addresses: %d requests, %4d answered 200, %4d answered 503, "
                "%d other, %4d not answered, %d still waiting, %.2f s (%.0f requests/s)\n",
                clients, kRequests, tally.ok.load(), tally.busy.load(), tally.other.load(), tally.unanswered.load(),
                kRequests - tally.answered() - tally.unanswered.load(), s, kRequests / s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One part alone: "plain", "new-phone", "many", "silent" or "four".
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "silent") {
    from_another_host();
    from_a_refused_address();
  }
  if (only.empty() || only == "four") from_four_addresses();
  if (only.empty() || only == "new-phone") new_phone_behind_floods();
  if (only.empty() || only == "many") phones_behind_many_silent();
  if (only.empty() || only == "plain") plain_load();
  return 0;
}
