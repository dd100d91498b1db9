// The browser's record cache: what is kept, for how long, and how it is found.
#include "platform/mdns_cache.hpp"

#include <algorithm>
#include <tuple>

namespace vz::platform::mdns {

namespace {

using std::chrono::seconds;

// An instance of a browsed type: one label, then the type.
bool instance_of(std::string_view name, const std::set<std::string>& types) {
  auto labels = split_name(name);
  if (labels.size() < 2) return false;
  return types.count(name_key(join_labels(std::vector<std::string>(labels.begin() + 1, labels.end())))) != 0;
}

// What tells two records of one name apart, as Record::same_data does.
std::string identity(const Record& r) {
  std::string out(1, static_cast<char>(r.type >> 8));
  out += static_cast<char>(r.type & 0xFF);
  if (r.type == PTR) return out + name_key(r.target);
  if (r.type == SRV) {
    for (uint16_t v : {r.priority, r.weight, r.port}) {
      out += static_cast<char>(v >> 8);
      out += static_cast<char>(v & 0xFF);
    }
    return out + name_key(r.target);
  }
  return out + r.data_bytes();
}

}  // namespace

void RecordCache::take_one(const Record& r, Clock::time_point now, std::set<std::string>& arrived) {
  const std::string name = name_key(r.name);
  Key key{name, identity(r)};
  auto same = entries_.find(key);
  if (r.ttl == 0) {
    // A goodbye: the record ends in one second.
    if (same != entries_.end()) same->second.expires = std::min(same->second.expires, now + seconds(1));
    return;
  }
  // Older records of this name and type are replaced (after one second);
  // shared records (PTR) carry no such claim.
  if (r.cache_flush && r.type != PTR) {
    for (auto it = entries_.lower_bound(Key{name, std::string()}); it != entries_.end() && it->first.first == name;
         ++it) {
      CacheEntry& e = it->second;
      if (e.rec.type == r.type && it != same && now - e.received > seconds(1) && e.expires > now + seconds(1))
        e.expires = now + seconds(1);
    }
  }
  const uint32_t ttl = std::min(r.ttl, kMaxTtl);
  if (same != entries_.end()) {
    CacheEntry& e = same->second;
    e.rec = r;
    e.rec.ttl = ttl;
    e.received = now;
    e.expires = now + seconds(ttl);
    e.refreshes = 0;
    e.batch = batch_;
  } else {
    if (entries_.size() >= kMaxEntries && !make_room(now)) return;
    CacheEntry e{r, now, now + seconds(ttl), 0, next_order_++, batch_};
    e.rec.ttl = ttl;
    entries_.emplace(std::move(key), std::move(e));
  }
  arrived.insert(name);
}

bool RecordCache::holds(const std::string& name, uint16_t type) const {
  for (auto it = entries_.lower_bound(Key{name, std::string()}); it != entries_.end() && it->first.first == name; ++it)
    if (it->second.rec.type == type) return true;
  return false;
}

bool RecordCache::make_room(Clock::time_point now) {
  if (!ranked_) {
    ranked_ = true;
    // Instances with SRV, TXT and an address, and the hosts they name.
    std::set<std::string> complete, hosts;
    for (const auto& [key, e] : entries_) {
      if (e.rec.type != SRV) continue;
      std::string host = name_key(e.rec.target);
      if (holds(key.first, TXT) && (holds(host, A) || holds(host, AAAA))) {
        complete.insert(key.first);
        hosts.insert(host);
      }
    }
    auto rank = [&](const Key& key, const CacheEntry& e) {
      if (e.expires <= now + seconds(1)) return 0;
      switch (e.rec.type) {
        case PTR: return complete.count(name_key(e.rec.target)) ? 2 : 1;
        case A:
        case AAAA: return hosts.count(key.first) ? 2 : 1;
        default: return complete.count(key.first) ? 2 : 1;
      }
    };
    std::vector<std::pair<std::tuple<int, Clock::time_point, uint64_t>, Entries::iterator>> ranked;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.batch != batch_)
        ranked.push_back({{rank(it->first, it->second), it->second.received, it->second.order}, it});
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    victims_.clear();
    for (auto& [rank_of, it] : ranked) victims_.push_back(it);
    next_victim_ = 0;
  }
  // Ranked iterators stay valid: nothing else leaves the map during take.
  while (next_victim_ < victims_.size()) {
    auto it = victims_[next_victim_++];
    if (it->second.batch == batch_) continue;  // heard again in this response
    entries_.erase(it);
    return true;
  }
  return false;
}

std::set<std::string> RecordCache::take(const std::vector<const Record*>& records,
                                        const std::vector<std::string>& browsed, Clock::time_point now) {
  ++batch_;
  ranked_ = false;
  victims_.clear();
  std::set<std::string> arrived;
  std::set<std::string> types;
  for (const auto& b : browsed) types.insert(name_key(b));
  if (types.empty()) return arrived;
  // Services first, then the addresses of the hosts that they name, from
  // this response too.
  for (const Record* r : records) {
    if (r->type == PTR ? types.count(name_key(r->name)) != 0
                       : (r->type == SRV || r->type == TXT) && instance_of(r->name, types))
      take_one(*r, now, arrived);
  }
  std::set<std::string> hosts;
  bool hosts_known = false;
  for (const Record* r : records) {
    if (r->type != A && r->type != AAAA) continue;
    if (!hosts_known) {
      for_each([&](const CacheEntry& e) {
        if (e.rec.type == SRV) hosts.insert(name_key(e.rec.target));
      });
      hosts_known = true;
    }
    if (hosts.count(name_key(r->name))) take_one(*r, now, arrived);
  }
  return arrived;
}

bool RecordCache::expire(Clock::time_point now) {
  return std::erase_if(entries_, [&](const auto& item) { return item.second.expires <= now; }) != 0;
}

const CacheEntry* RecordCache::find(std::string_view name, uint16_t type) const {
  auto found = all(name, type);
  return found.empty() ? nullptr : found.front();
}

std::vector<const CacheEntry*> RecordCache::all(std::string_view name, uint16_t type) const {
  std::vector<const CacheEntry*> out;
  const std::string key = name_key(name);
  for (auto it = entries_.lower_bound(Key{key, std::string()}); it != entries_.end() && it->first.first == key; ++it)
    if (it->second.rec.type == type) out.push_back(&it->second);
  std::sort(out.begin(), out.end(), [](const CacheEntry* a, const CacheEntry* b) { return a->order < b->order; });
  return out;
}

}  // namespace vz::platform::mdns
