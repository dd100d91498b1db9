// Feeds the browser's record cache the packets of a flood on the link, as
// anyone there can send them (400 unique address records a packet with a
// TTL of 4,000,000 s), then one that answers the browse to its cap, and
// prints the time per packet and the records held:
//   mdns_cache_bench [packets]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "platform/mdns_cache.hpp"

namespace mdns = vz::platform::mdns;
using Clock = std::chrono::steady_clock;

namespace {

double per_packet_ms(mdns::RecordCache& cache, int packets, bool answering) {
  const std::vector<std::string> browsed = {"_apple-mobdev2._tcp.local."};
  auto now = Clock::now();
  Clock::duration spent{};
  for (int p = 0; p < packets; ++p) {
    std::vector<mdns::Record> records(400);
    for (int i = 0; i < 400; ++i) {
      mdns::Record& r = records[i];
      r.ttl = 4'000'000;
      if (answering) {
        r.type = mdns::PTR;
        r.name = browsed[0];
        r.target = fmt::format("n{}-{}.{}", p, i, browsed[0]);
      } else {
        r.type = mdns::A;
        r.name = fmt::format("h{}-{}.local.", p, i);
        r.address = boost::asio::ip::make_address_v4(0x0A000000u + static_cast<unsigned>(p * 400 + i));
      }
    }
    std::vector<const mdns::Record*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    auto start = Clock::now();
    cache.take(pointers, browsed, now);
    spent += Clock::now() - start;
  }
  return std::chrono::duration<double, std::milli>(spent).count() / packets;
}

}  // namespace

int main(int argc, char** argv) {
  int packets = argc > 1 ? std::atoi(argv[1]) : 500;
  mdns::RecordCache cache;
  double flood = per_packet_ms(cache, packets, false);
  std::printf("unrelated flood: %d packets, %.3f ms a packet, %zu records held\n", packets, flood, cache.size());
  double answering = per_packet_ms(cache, packets, true);
  std::printf("answering flood: %d packets, %.3f ms a packet, %zu records held (cap %zu)\n", packets, answering,
              cache.size(), mdns::RecordCache::kMaxEntries);
  return 0;
}
