// Feeds the browser's record cache the packets of a flood on the link, as
// anyone there can send them (400 unique address records a packet with a
// TTL of 4,000,000 s), then one that answers the browse to its cap, then
// ten times as many packets of one complete made-up instance each from four
// addresses while a phone that the keep rule names is held, and as many
// copies of that phone (instances that carry its name) from 64 addresses,
// then bare PTR records of 2,000 instance names drawn at random, and of as
// many made to share one bucket of the hash that the cache used before its
// hashes were keyed per process, and prints the time per packet and the
// records held (and how the crafted names cost against the random ones):
//   mdns_cache_bench [packets]
// Each line takes its packets in a function of its own, so that an
// instruction count per line reads from a call graph:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out mdns_cache_bench 100
//   callgrind_annotate --tree=caller --inclusive=yes cg.out | grep -B4 '\* .*RecordCache::take('
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "mdns_peer.hpp"
#include "platform/mdns_cache.hpp"

namespace mdns = vz::platform::mdns;
using Clock = std::chrono::steady_clock;

namespace {

template <bool answering>
[[gnu::noinline]] double per_packet_ms(mdns::RecordCache& cache, int packets) {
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

// A flood of complete instances, one a packet (PTR, SRV, TXT and an
// address): made up, from four addresses in turn, or copies of a phone that
// the keep rule names, from 64; while that phone is held. Answers the time
// per packet and whether the phone stayed.
template <bool copies>
[[gnu::noinline]] double complete_flood_ms(int packets, bool& phone_stayed) {
  const std::string type = "_apple-mobdev2._tcp.local.";
  const std::string phone = "a0:b1:c2:d3:e4:f5@fe80::1." + type;
  mdns::RecordCache cache;
  cache.keep_first([](const std::string& fullname, const std::vector<mdns::TxtProperty>&) {
    return std::string(fullname.starts_with("a0:b1:c2:d3:e4:f5@") ? "phone" : "");
  });
  auto now = Clock::now();
  auto instance = [&](const std::string& name, const std::string& host, uint32_t at) {
    std::vector<mdns::Record> records(4);
    records[0].type = mdns::PTR;
    records[0].name = type;
    records[0].target = name;
    records[1].type = mdns::SRV;
    records[1].name = name;
    records[1].target = host;
    records[1].port = 62078;
    records[2].type = mdns::TXT;
    records[2].name = name;
    records[2].txt = {"identifier=" + name, "authTag=AAAAAAAAAAA="};
    records[3].type = mdns::A;
    records[3].name = host;
    records[3].address = boost::asio::ip::make_address_v4(at);
    for (auto& r : records) r.ttl = 4500;
    return records;
  };
  auto phone_records = instance(phone, "phone.local.", 0xC0A8011E);
  std::vector<const mdns::Record*> pointers;
  for (const auto& r : phone_records) pointers.push_back(&r);
  cache.take(pointers, {type}, now, boost::asio::ip::make_address("192.168.1.30"));
  Clock::duration spent{};
  for (int p = 0; p < packets; ++p) {
    auto records = instance(copies ? fmt::format("a0:b1:c2:d3:e4:f5@fe80::{:x}.{}", p, type) : fmt::format("fake-{}.{}", p, type),
                            fmt::format("fake-{}.local.", p), 0x0A000000u + static_cast<unsigned>(p));
    pointers.clear();
    for (const auto& r : records) pointers.push_back(&r);
    auto from = boost::asio::ip::make_address_v4(0x0A090901u + static_cast<unsigned>(p % (copies ? 64 : 4)));
    auto start = Clock::now();
    cache.take(pointers, {type}, now + std::chrono::milliseconds(2 * p), from);
    spent += Clock::now() - start;
  }
  phone_stayed = cache.find(phone, mdns::SRV) && cache.find(phone, mdns::TXT) && !cache.all("phone.local.", mdns::A).empty();
  return std::chrono::duration<double, std::milli>(spent).count() / packets;
}

// Bare PTR records of `names` in turn, 20 a packet, from four addresses,
// into a cache of its own: the time per packet.
[[gnu::noinline]] double pointer_flood_ms(const std::vector<std::string>& names, int packets) {
  const std::vector<std::string> browsed = {mdns_peer::kPhoneType};
  mdns::RecordCache cache;
  auto now = Clock::now();
  Clock::duration spent{};
  size_t next = 0;
  for (int p = 0; p < packets; ++p) {
    std::vector<mdns::Record> records(20);
    for (auto& r : records) {
      r.type = mdns::PTR;
      r.name = browsed[0];
      r.ttl = 4500;
      r.target = names[next++ % names.size()];
    }
    std::vector<const mdns::Record*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    auto from = boost::asio::ip::make_address_v4(0x0A090901u + static_cast<unsigned>(p % 4));
    auto start = Clock::now();
    cache.take(pointers, browsed, now + std::chrono::milliseconds(2 * p), from);
    spent += Clock::now() - start;
  }
  return std::chrono::duration<double, std::milli>(spent).count() / packets;
}

}  // namespace

int main(int argc, char** argv) {
  int packets = argc > 1 ? std::atoi(argv[1]) : 500;
  mdns::RecordCache cache;
  double flood = per_packet_ms<false>(cache, packets);
  std::printf("unrelated flood: %d packets, %.3f ms a packet, %zu records held\n", packets, flood, cache.size());
  double answering = per_packet_ms<true>(cache, packets);
  std::printf("answering flood: %d packets, %.3f ms a packet, %zu records held (cap %zu)\n", packets, answering,
              cache.size(), mdns::RecordCache::kMaxEntries);
  bool stayed = false;
  double complete = complete_flood_ms<false>(packets * 10, stayed);
  std::printf("complete-instance flood from four addresses: %d packets, %.3f ms a packet, kept phone %s\n",
              packets * 10, complete, stayed ? "held" : "GONE");
  double copied = complete_flood_ms<true>(packets * 10, stayed);
  std::printf("copies of the kept phone from 64 addresses: %d packets, %.3f ms a packet, kept phone %s\n",
              packets * 10, copied, stayed ? "held" : "GONE");
  auto random_names = mdns_peer::instance_names(2000, false);
  auto crafted_names = mdns_peer::instance_names(2000, true);
  // Each twice, in turns, the better of each.
  double random_ms = pointer_flood_ms(random_names, packets * 10);
  double crafted_ms = pointer_flood_ms(crafted_names, packets * 10);
  random_ms = std::min(random_ms, pointer_flood_ms(random_names, packets * 10));
  crafted_ms = std::min(crafted_ms, pointer_flood_ms(crafted_names, packets * 10));
  std::printf("bare PTR records of random names: %d packets, %.4f ms a packet\n", packets * 10, random_ms);
  std::printf("bare PTR records of names crafted against the unkeyed hash: %d packets, %.4f ms a packet (%.2fx random)\n",
              packets * 10, crafted_ms, crafted_ms / random_ms);
  return 0;
}
