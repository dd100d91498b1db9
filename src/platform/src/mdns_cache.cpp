// The browser's record cache: what is kept, for how long, and how it is found.
#include "platform/mdns_cache.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace vz::platform::mdns {

namespace {

namespace ip = boost::asio::ip;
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

void RecordCache::take_one(const Record& r, Clock::time_point now, const ip::address& from,
                           std::set<std::string>& arrived) {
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
    if (ranked_ && e.from != from) ++own_count_;
    e.rec = r;
    e.rec.ttl = ttl;
    e.received = now;
    e.expires = now + seconds(ttl);
    e.refreshes = 0;
    e.batch = batch_;
    e.from = from;
  } else {
    if (entries_.size() >= kMaxEntries && !make_room(now, from)) return;
    CacheEntry e{r, now, now + seconds(ttl), 0, next_order_++, batch_, from};
    e.rec.ttl = ttl;
    if (r.type == PTR || r.type == SRV) e.target_key = name_key(r.target);
    entries_.emplace(std::move(key), std::move(e));
    if (ranked_) ++own_count_;
    // A new TXT record may change what the keep rule says of its instance.
    if (r.type == TXT) reconsider(name);
  }
  arrived.insert(name);
}

void RecordCache::reconsider(const std::string& name) {
  for (auto it = entries_.lower_bound(Key{name, std::string()}); it != entries_.end() && it->first.first == name; ++it)
    it->second.kept.reset();
}

bool RecordCache::kept(Entries::iterator first, Entries::iterator end) {
  for (auto it = first; it != end; ++it)
    if (it->second.kept) return *it->second.kept;
  const std::string fullname = unescape_name(first->second.rec.name);
  bool verdict = false, any_txt = false;
  for (auto it = first; it != end && !verdict; ++it) {
    if (it->second.rec.type != TXT) continue;
    any_txt = true;
    verdict = keep_(fullname, txt_properties(it->second.rec.txt));
  }
  if (!any_txt) verdict = keep_(fullname, {});
  for (auto it = first; it != end; ++it) it->second.kept = verdict;
  return verdict;
}

void RecordCache::rank(Clock::time_point now, const ip::address& from) {
  ranked_ = true;
  // What each sender holds.
  std::map<ip::address, size_t> held;
  for (const auto& [key, e] : entries_) ++held[e.from];
  own_count_ = held[from];
  own_first_ = own_count_ >= kSenderShare;

  // What each name holds, in one pass (the records of a name are next to
  // each other): instances with SRV, TXT and an address are complete, and
  // their hosts used; the instances that the rule keeps and their hosts are
  // kept.
  struct Name {
    bool srv = false, txt = false, address = false;
    bool complete = false, used = false, kept = false, kept_host = false;
  };
  std::unordered_map<std::string_view, Name> names;
  names.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto first = it;
    Name& n = names[first->first.first];
    for (; it != entries_.end() && it->first.first == first->first.first; ++it) {
      uint16_t type = it->second.rec.type;
      n.srv = n.srv || type == SRV;
      n.txt = n.txt || type == TXT;
      n.address = n.address || type == A || type == AAAA;
    }
    if (keep_ && (n.srv || n.txt)) n.kept = kept(first, it);
  }
  for (const auto& [key, e] : entries_) {
    if (e.rec.type != SRV) continue;
    Name& instance = names[key.first];
    auto host = names.find(e.target_key);
    if (host == names.end()) continue;
    if (instance.txt && host->second.address) {
      instance.complete = true;
      host->second.used = true;
    }
    if (instance.kept) host->second.kept_host = true;
  }
  auto worth = [&](const Key& key, CacheEntry& e) {
    bool keep = false, whole = false;
    if (e.rec.type == PTR) {
      auto instance = names.find(e.target_key);
      if (instance != names.end() && (instance->second.srv || instance->second.txt)) {
        keep = instance->second.kept;
        whole = instance->second.complete;
      } else if (keep_) {
        // Only a PTR record names it: the rule judges the name alone.
        if (!e.kept) e.kept = keep_(unescape_name(e.rec.target), {});
        keep = *e.kept;
      }
    } else {
      const Name& n = names[key.first];
      bool address = e.rec.type == A || e.rec.type == AAAA;
      keep = address ? n.kept_host : n.kept;
      whole = address ? n.used : n.complete;
    }
    return keep ? 3 : whole ? 2 : 1;
  };

  using Rank = std::tuple<int, Clock::time_point, uint64_t>;
  std::vector<std::pair<Rank, Entries::iterator>> ranked;
  ranked.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    CacheEntry& e = it->second;
    if (e.batch == batch_) continue;
    // A sender that holds its share gives up its own.
    if (own_first_ && e.from != from) continue;
    int r = 0;
    if (e.expires > now + seconds(1)) r = (held[e.from] > kSenderShare ? 0 : 3) + worth(it->first, e);
    ranked.push_back({{r, e.received, e.order}, it});
  }
  // Only as many as this response may need are put in order; more are
  // ranked again when they run out.
  size_t wanted = std::min(ranked.size(), std::max<size_t>(needed_, 1));
  auto by_rank = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<long>(wanted), ranked.end(), by_rank);
  victims_.clear();
  for (size_t i = 0; i < wanted; ++i) victims_.push_back(ranked[i].second);
  next_victim_ = 0;
  truncated_ = wanted < ranked.size();
}

bool RecordCache::make_room(Clock::time_point now, const ip::address& from) {
  // A sender that reaches its share in this response is ranked again.
  if (!ranked_ || (!own_first_ && own_count_ >= kSenderShare)) rank(now, from);
  for (;;) {
    // Ranked iterators stay valid: nothing else leaves the map during take.
    while (next_victim_ < victims_.size()) {
      auto it = victims_[next_victim_++];
      if (it->second.batch == batch_) continue;  // heard again in this response
      if (it->second.from == from) --own_count_;
      given_up_.push_back(it->second);
      std::string txt_of = it->second.rec.type == TXT ? it->first.first : std::string();
      entries_.erase(it);
      if (!txt_of.empty()) reconsider(txt_of);
      return true;
    }
    if (!truncated_) return false;
    rank(now, from);
  }
}

void RecordCache::keep_first(KeepRule rule) {
  keep_ = std::move(rule);
  for (auto& [key, e] : entries_) e.kept.reset();
}

std::set<std::string> RecordCache::take(const std::vector<const Record*>& records,
                                        const std::vector<std::string>& browsed, Clock::time_point now,
                                        const ip::address& from) {
  ++batch_;
  ranked_ = false;
  victims_.clear();
  given_up_.clear();
  needed_ = records.size();
  std::set<std::string> arrived;
  std::set<std::string> types;
  for (const auto& b : browsed) types.insert(name_key(b));
  if (types.empty()) return arrived;
  // Services first, then the addresses of the hosts that they name, from
  // this response too.
  for (const Record* r : records) {
    if (r->type == PTR ? types.count(name_key(r->name)) != 0
                       : (r->type == SRV || r->type == TXT) && instance_of(r->name, types))
      take_one(*r, now, from, arrived);
  }
  std::set<std::string> hosts;
  bool hosts_known = false;
  for (const Record* r : records) {
    if (r->type != A && r->type != AAAA) continue;
    if (!hosts_known) {
      for_each([&](const CacheEntry& e) {
        if (e.rec.type == SRV) hosts.insert(e.target_key);
      });
      hosts_known = true;
    }
    if (hosts.count(name_key(r->name))) take_one(*r, now, from, arrived);
  }
  return arrived;
}

bool RecordCache::expire(Clock::time_point now) {
  std::set<std::string> txt_of;
  bool any = std::erase_if(entries_, [&](const auto& item) {
               if (item.second.expires > now) return false;
               if (item.second.rec.type == TXT) txt_of.insert(item.first.first);
               return true;
             }) != 0;
  for (const auto& name : txt_of) reconsider(name);
  return any;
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
