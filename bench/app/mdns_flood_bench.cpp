// A phone on the Wi-Fi that moves during an endless flood at 500 packets a
// second on a private link (network namespaces; needs root): complete
// made-up `_apple-mobdev2._tcp` instances, or bare PTR records of instances
// that never resolve, named at random or made to share one bucket of the
// hash that the browser's cache used before it was keyed. The phone is
// listed at its first address, the flood runs for 10 s, then the phone
// moves, announces once and afterwards only answers questions, as iPhones
// do. Prints how long the companion's Wi-Fi sightings took to list it at its
// new address (as the Wi-Fi reach picks it) and for how much of the
// following time it stayed listed there, sampled every 100 ms, for a paired
// phone with the flood from four addresses and from one, and for a phone
// whose pairing record was never read (flood from four addresses) beside
// them, with the CPU time that the browser's thread spent on each packet of
// the flood, and the queries it sent meanwhile (a second, the largest, the
// most questions in one):
//   app_mdns_flood_bench [seconds to watch after the move, default 150]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/clock.hpp"
#include "app/phones/wifi.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "mdns_peer.hpp"
#include "netns.hpp"
#include "ostrel/mdns.hpp"
#include "ostrel/pairing_file.hpp"
#include "test_dir.hpp"

namespace {

namespace vzl = velto_zozevadir_lib;
namespace mdns = vz::platform::mdns;
using netns_test::NetnsPair;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
  std::optional<double> found_s;  // after the move
  double listed_share = 0;        // of the samples after it was found
  std::optional<double> lost_s;   // first sample not listed there, after the move
  size_t flood_packets = 0;
  double flood_rate = 0;
  size_t answers = 0;
  double cpu_ms_per_packet = 0;
  double queries_per_s = 0;
  size_t largest_query = 0, most_questions = 0;
};

// What the flood sends.
enum class FloodKind { Complete, RandomPointers, CraftedPointers };

// The CPU time (user and system) that the thread of this process named
// `name` has used so far, in ms.
double thread_cpu_ms(const std::string& name) {
  double ms = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string called;
    std::getline(comm, called);
    if (called != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the name in parentheses: utime and stime are the
    // 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
      if (i >= 12) ticks += std::stod(field);
    ms += ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return ms;
}

std::optional<boost::asio::ip::address> listed(vzl::AppState& state, const ostrel::PairingFile& pairing) {
  auto now = vzl::phone_clock::now();
  return state.wifi_sightings->with([&](const auto& table) -> std::optional<boost::asio::ip::address> {
    for (const auto& [name, s] : table) {
      if (now - s.seen_at >= 600s || !ostrel::mdns::sighting_matches_phone(pairing, s)) continue;
      return ostrel::mdns::sighting_address(s);
    }
    return std::nullopt;
  });
}

std::optional<Figures> run(bool paired, int flooders, FloodKind kind, int watch_s) {
  NetnsPair pair;
  std::string why = pair.make();
  if (!why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return std::nullopt;
  }
  const std::string moved_to = "10.213.7.30";
  std::vector<std::string> from;
  for (int i = 0; i < flooders; ++i) from.push_back("10.213.7." + std::to_string(11 + i));
  for (const auto& at : from)
    if (!mdns_peer::add_address(pair.ns_b(), pair.veth_b(), at)) return std::nullopt;
  if (!mdns_peer::add_address(pair.ns_b(), pair.veth_b(), moved_to)) return std::nullopt;

  boost::asio::io_context io;
  TestDir dir;
  auto state = vzl::AppState::load(dir.path, io.get_executor());
  auto daemon = NetnsPair::in(pair.ns_a(), [&] { return mdns::Daemon::create({.interfaces = {pair.veth_a()}}); });
  if (!daemon) {
    std::fprintf(stderr, "cannot run: %s\n", daemon.error().message().c_str());
    return std::nullopt;
  }
  std::call_once(state->mdns_once, [&] { state->mdns_daemon = *daemon; });

  const std::string udid = "00008110-00AB0C1D2E3F4A5B";
  ostrel::PairingFile pairing;
  pairing.host_id = "5F0C2B1E-7A3D-4C9B-8E21-0D4F6A8B9C10";
  pairing.wifi_mac_address = "a0:b1:c2:d3:e4:f5";
  mdns_peer::Phone phone(pair.ns_b(), pair.veth_b(), "a0:b1:c2:d3:e4:f5@fe80::a2b1:c2ff:fed3:e4f5", "Wireless-iPhone",
                         NetnsPair::kAddressB, {"identifier=C4E5F6A7-0000-4000-8000-0123456789AB"});
  mdns_peer::FloodPacket packet = mdns_peer::made_up_instance;
  if (kind != FloodKind::Complete)
    packet = mdns_peer::bare_pointers(mdns_peer::instance_names(2000, kind == FloodKind::CraftedPointers));
  mdns_peer::Flood flood(pair.ns_b(), pair.veth_b(), from, packet);
  mdns_peer::QueryLog queries(pair.ns_b(), pair.veth_b());
  if (!phone.ok() || !flood.ok() || !queries.ok()) return std::nullopt;
  phone.start_answering();
  vzl::mark_wifi_enabled(*state, udid, "Wireless iPhone");
  if (paired) vzl::note_paired_phone(*state, udid, pairing);
  vzl::start_wifi_browse(*state);

  Figures f;
  auto deadline = Clock::now() + 20s;
  while (listed(*state, pairing) != boost::asio::ip::make_address(NetnsPair::kAddressB)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the phone was not heard at its first address\n");
      (*daemon)->shutdown();
      return std::nullopt;
    }
    phone.announce();
    std::this_thread::sleep_for(100ms);
  }
  auto flood_start = Clock::now();
  queries.start();
  double cpu_before = thread_cpu_ms("mdns");
  flood.start(500, static_cast<size_t>(500) * static_cast<size_t>(watch_s + 60));
  std::this_thread::sleep_for(10s);

  phone.move_to(moved_to);
  auto moved = Clock::now();
  phone.announce();
  const auto target = boost::asio::ip::make_address(moved_to);
  size_t samples = 0, hits = 0;
  while (Clock::now() - moved < std::chrono::seconds(watch_s)) {
    bool there = listed(*state, pairing) == target;
    double since = std::chrono::duration<double>(Clock::now() - moved).count();
    if (there && !f.found_s) f.found_s = since;
    if (f.found_s) {
      ++samples;
      hits += there;
      if (!there && !f.lost_s) f.lost_s = since;
    }
    std::this_thread::sleep_for(100ms);
  }
  f.flood_packets = flood.sent();
  f.cpu_ms_per_packet = (thread_cpu_ms("mdns") - cpu_before) / static_cast<double>(std::max<size_t>(f.flood_packets, 1));
  f.flood_rate = static_cast<double>(f.flood_packets) / std::chrono::duration<double>(Clock::now() - flood_start).count();
  f.listed_share = samples ? static_cast<double>(hits) / static_cast<double>(samples) : 0;
  queries.stop();
  auto heard = queries.queries();
  f.queries_per_s = static_cast<double>(heard.size()) / std::chrono::duration<double>(Clock::now() - flood_start).count();
  for (const auto& q : heard) {
    f.largest_query = std::max(f.largest_query, q.bytes);
    f.most_questions = std::max(f.most_questions, q.questions);
  }
  f.answers = phone.answered();
  flood.stop();
  phone.stop();
  (*daemon)->shutdown();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int watch_s = argc > 1 ? std::atoi(argv[1]) : 150;
  struct Scenario {
    const char* what;
    bool paired;
    int flooders;
    FloodKind kind;
  } scenarios[] = {
      {"paired phone, flood from four addresses", true, 4, FloodKind::Complete},
      {"paired phone, flood from one address", true, 1, FloodKind::Complete},
      {"phone never paired here, flood from four addresses", false, 4, FloodKind::Complete},
      {"paired phone, unresolved random names from four", true, 4, FloodKind::RandomPointers},
      {"paired phone, unresolved crafted names from four", true, 4, FloodKind::CraftedPointers},
  };
  for (const auto& s : scenarios) {
    auto f = run(s.paired, s.flooders, s.kind, watch_s);
    if (!f) return 1;
    std::printf("%-52s found after %s, listed there %.1f %% of the next %d s (first gap %s), flood %.0f packets/s, "
                "%zu answers from the phone, browser CPU %.3f ms a packet, %.1f queries/s (largest %zu bytes, "
                "%zu questions at most)\n",
                s.what, f->found_s ? (std::to_string(f->found_s.value()).substr(0, 5) + " s").c_str() : "never",
                100.0 * f->listed_share, watch_s,
                f->lost_s ? (std::to_string(f->lost_s.value()).substr(0, 6) + " s").c_str() : "none", f->flood_rate,
                f->answers, f->cpu_ms_per_packet, f->queries_per_s, f->largest_query, f->most_questions);
    std::fflush(stdout);
  }
  return 0;
}
