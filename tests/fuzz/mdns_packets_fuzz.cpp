// Multicast-DNS packets from anyone on the link: the reader never crashes,
// what it reads our writer writes readably again, and the browser's cache
// takes any records without growing past its cap.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/mdns_cache.hpp"
#include "platform/mdns_wire.hpp"

namespace mdns = vz::platform::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = mdns::parse_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  if (!mdns::parse_message(mdns::write_message(*m))) std::abort();

  static mdns::RecordCache cache;
  static auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  now += std::chrono::seconds(1);
  std::vector<const mdns::Record*> records;
  for (const auto* list : {&m->answers, &m->additionals})
    for (const auto& r : *list) records.push_back(&r);
  std::vector<std::string> browsed = {"_apple-mobdev2._tcp.local."};
  for (const auto& q : m->questions) browsed.push_back(q.name);
  (void)cache.take(records, browsed, now);
  for (const auto* r : records) {
    (void)cache.find(r->name, r->type);
    (void)cache.all(r->name, r->type);
  }
  (void)cache.expire(now);
  if (cache.size() > mdns::RecordCache::kMaxEntries) std::abort();
  return 0;
}
