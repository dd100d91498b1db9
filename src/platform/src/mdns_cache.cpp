// The browser's record cache: what is kept, for how long, how it is found,
// and what a full cache gives up, kept in order as records come and go.
#include "platform/mdns_cache.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>

namespace vz::platform::mdns {

namespace {

namespace ip = boost::asio::ip;
using std::chrono::seconds;

// What a record is worth when room is made: given up first the least.
enum Worth : int {
  kIncomplete = 1,  // of an instance that never resolved, or an unused address
  kComplete = 2,    // of a complete instance, or an address it uses
  kCopy = 3,        // of a kept phone, from an address not trusted for it
  kFirstHand = 4,   // of a kept phone, as it came from the phone
};

// An instance of a browsed type: one label, then the type.
bool instance_of(std::string_view name, const std::set<std::string>& types) {
  auto labels = split_name(name);
  if (labels.size() < 2) return false;
  return types.count(name_key(join_labels(std::vector<std::string>(labels.begin() + 1, labels.end())))) != 0;
}

// What tells two records of one name apart, as Record::same_data does;
// `target` is the name_key of the name a PTR or SRV record points to.
std::string identity(const Record& r, const std::string& target) {
  std::string out(1, static_cast<char>(r.type >> 8));
  out += static_cast<char>(r.type & 0xFF);
  if (r.type == PTR) return out + target;
  if (r.type == SRV) {
    for (uint16_t v : {r.priority, r.weight, r.port}) {
      out += static_cast<char>(v >> 8);
      out += static_cast<char>(v & 0xFF);
    }
    return out + target;
  }
  return out + r.data_bytes();
}

// Where the records of one name and type begin among the keys.
std::string type_prefix(uint16_t type) {
  std::string out(1, static_cast<char>(type >> 8));
  out += static_cast<char>(type & 0xFF);
  return out;
}

bool is_address(uint16_t type) { return type == A || type == AAAA; }

// Takes the entry of that key out of a ranking's map; most often the first,
// the record given up for room.
template <class M, class K>
void drop(M& map, const K& key) {
  if (!map.empty() && map.begin()->first == key) {
    map.erase(map.begin());
    return;
  }
  auto found = map.find(key);
  if (found != map.end()) map.erase(found);
}

template <class T>
void remove_one(std::vector<T>& list, const T& item) {
  auto found = std::find(list.begin(), list.end(), item);
  if (found != list.end()) {
    *found = list.back();
    list.pop_back();
  }
}

}  // namespace

// --- names and what links them ------------------------------------------------

void RecordCache::mark(NameSlot& slot) {
  if (slot.second.dirty) return;
  slot.second.dirty = true;
  marked_.push_back(&slot);
}

void RecordCache::link(It it) {
  CacheEntry& e = it->second;
  if (e.rec.type == PTR) {
    // Ranked with the instance it names; its own name (the type) is no
    // instance and no host.
    NameSlot& instance = name(e.target_key);
    instance.second.pointers.push_back(it);
    mark(instance);
    return;
  }
  NameSlot& own = name(it->first.first);
  Name& n = own.second;
  if (e.rec.type == SRV) {
    ++n.srv;
    NameSlot& host = name(e.target_key);
    host.second.referrers.push_back(it);
    host.second.referrers_with_txt += n.txt_seen;
    if (!n.phone_seen.empty()) ++host.second.referrer_phones[n.phone_seen];
    n.srv_with_address += host.second.address_seen;
    mark(host);
  } else if (e.rec.type == TXT) {
    ++n.txt;
    n.verdict.reset();
  } else {
    ++n.address;
  }
  mark(own);
}

void RecordCache::unlink(It it) {
  CacheEntry& e = it->second;
  if (e.rec.type == PTR) {
    NameSlot& instance = name(e.target_key);
    remove_one(instance.second.pointers, it);
    mark(instance);
    return;
  }
  NameSlot& own = name(it->first.first);
  Name& n = own.second;
  if (e.rec.type == SRV) {
    --n.srv;
    NameSlot& host = name(e.target_key);
    Name& h = host.second;
    remove_one(h.referrers, it);
    h.referrers_with_txt -= n.txt_seen;
    if (!n.phone_seen.empty() && --h.referrer_phones[n.phone_seen] == 0) h.referrer_phones.erase(n.phone_seen);
    n.srv_with_address -= h.address_seen;
    mark(host);
  } else if (e.rec.type == TXT) {
    --n.txt;
    n.verdict.reset();
  } else {
    --n.address;
  }
  mark(own);
}

const std::string& RecordCache::verdict(const std::string& key, Name& n) {
  static const std::string none;
  if (n.verdict) return *n.verdict;
  if (!keep_ || (n.srv == 0 && n.txt == 0 && n.pointers.empty())) return none;
  n.verdict = std::string();
  auto first = entries_.lower_bound(Key{key, type_prefix(TXT)});
  std::string fullname;
  for (auto it = first; it != entries_.end() && it->first.first == key && it->second.rec.type == TXT; ++it) {
    CacheEntry& e = it->second;
    if (!e.kept) {
      if (fullname.empty()) fullname = unescape_name(e.rec.name);
      e.kept = keep_(fullname, txt_properties(e.rec.txt));
    }
    if (!e.kept->empty()) return *(n.verdict = *e.kept);
  }
  if (n.txt == 0) {
    // No TXT record: the rule judges the name alone.
    std::string wire = n.srv ? entries_.lower_bound(Key{key, type_prefix(SRV)})->second.rec.name
                             : n.pointers.front()->second.rec.target;
    n.verdict = keep_(unescape_name(wire), {});
  }
  return *n.verdict;
}

void RecordCache::settle() {
  while (!marked_.empty()) {
    NameSlot& slot = *marked_.back();
    marked_.pop_back();
    const std::string& key = slot.first;
    Name& n = slot.second;
    n.dirty = false;
    // As an instance: what it passes on to the hosts that its SRV records name.
    bool has_txt = n.txt > 0;
    std::string phone = verdict(key, n);
    if (has_txt != n.txt_seen || phone != n.phone_seen) {
      for (auto it = entries_.lower_bound(Key{key, type_prefix(SRV)});
           it != entries_.end() && it->first.first == key && it->second.rec.type == SRV; ++it) {
        NameSlot& host_slot = name(it->second.target_key);
        Name& host = host_slot.second;
        host.referrers_with_txt = host.referrers_with_txt + has_txt - n.txt_seen;
        if (!n.phone_seen.empty() && --host.referrer_phones[n.phone_seen] == 0)
          host.referrer_phones.erase(n.phone_seen);
        if (!phone.empty()) ++host.referrer_phones[phone];
        mark(host_slot);
      }
      n.txt_seen = has_txt;
      n.phone_seen = phone;
    }
    // As a host: what it passes on to the instances whose SRV records name it.
    bool has_address = n.address > 0;
    if (has_address != n.address_seen) {
      for (It srv : n.referrers) {
        NameSlot& instance = name(srv->first.first);
        instance.second.srv_with_address = instance.second.srv_with_address + has_address - n.address_seen;
        mark(instance);
      }
      n.address_seen = has_address;
    }
    bool complete = has_txt && n.srv_with_address > 0;
    bool used = has_address && n.referrers_with_txt > 0;
    std::string host_phone = n.referrer_phones.empty() ? std::string() : n.referrer_phones.begin()->first;
    if (complete != n.complete || used != n.used || phone != n.phone || host_phone != n.host_phone) {
      n.complete = complete;
      n.used = used;
      n.phone = phone;
      n.host_phone = host_phone;
      for (auto it = entries_.lower_bound(Key{key, std::string()}); it != entries_.end() && it->first.first == key; ++it)
        rerank(it);
      for (It ptr : n.pointers) rerank(ptr);
    }
    if (n.empty()) names_.erase(names_.find(key));
  }
}

bool RecordCache::trusted(const std::string& phone, const ip::address& at) const {
  auto verified = verified_.find(phone);
  if (verified != verified_.end() && verified->second == at) return true;
  auto first = first_from_.find(phone);
  return first != first_from_.end() && first->second == at;
}

int RecordCache::worth_of(It it) {
  CacheEntry& e = it->second;
  const Name* n = nullptr;
  if (e.rec.type == PTR) {
    auto found = names_.find(e.target_key);
    if (found != names_.end()) n = &found->second;
  } else {
    n = &names_.at(it->first.first);
  }
  const std::string& phone = !n ? std::string() : is_address(e.rec.type) ? n->host_phone : n->phone;
  bool whole = n && (is_address(e.rec.type) ? n->used : n->complete);
  if (phone.empty()) {
    e.first_hand = false;
    return whole ? kComplete : kIncomplete;
  }
  if (note_first_ && !first_from_.count(phone)) first_from_.emplace(phone, e.from);
  if (trusted(phone, e.from)) e.first_hand = true;
  return e.first_hand ? kFirstHand : kCopy;
}

// --- the ranking ----------------------------------------------------------------

void RecordCache::count(It it, int delta) {
  const CacheEntry& e = it->second;
  Ranking& own = sender(e.from);
  bool was_over = own.held > kSenderShare;
  own.held = own.held + delta;
  bool over = own.held > kSenderShare;
  if (over && !was_over) over_share_.insert(e.from);
  else if (!over && was_over) over_share_.erase(e.from);
  // The entry is out of the ranking here.
  if (own.held == 0) senders_.erase(e.from);
  if (e.worth == kCopy) copies_.held = copies_.held + delta;
  all_.held = all_.held + delta;
}

void RecordCache::add_rank(It it) {
  CacheEntry& e = it->second;
  Place place{e.worth, e.received, e.order};
  End end{e.expires, e.order};
  // Most records go last, as they were heard last: tried there first.
  for (Ranking* r : {&all_, &sender(e.from)}) {
    r->by_worth.emplace_hint(r->by_worth.end(), place, it);
    r->by_end.emplace_hint(r->by_end.end(), end, it);
  }
  if (e.worth == kCopy) {
    copies_.by_worth.emplace_hint(copies_.by_worth.end(), place, it);
    copies_.by_end.emplace_hint(copies_.by_end.end(), end, it);
  }
  e.ranked = true;
}

void RecordCache::remove_rank(It it) {
  CacheEntry& e = it->second;
  Place place{e.worth, e.received, e.order};
  End end{e.expires, e.order};
  for (Ranking* r : {&all_, &sender(e.from)}) {
    drop(r->by_worth, place);
    drop(r->by_end, end);
  }
  if (e.worth == kCopy) {
    drop(copies_.by_worth, place);
    drop(copies_.by_end, end);
  }
  e.ranked = false;
}

void RecordCache::rerank(It it) {
  int worth = worth_of(it);
  CacheEntry& e = it->second;
  if (worth == e.worth) return;
  bool was = e.ranked;
  if (was) remove_rank(it);
  if (e.worth == kCopy) --copies_.held;
  e.worth = worth;
  if (e.worth == kCopy) ++copies_.held;
  if (was) add_rank(it);
}

bool RecordCache::make_room(It it, Clock::time_point now, const ip::address& from) {
  // A copy while the copies hold their share, or a sender that holds its
  // own, makes room with its kind's records only.
  Ranking* pool = &all_;
  if (it->second.worth == kCopy && copies_.held > kCopyShare) pool = &copies_;
  else if (sender(from).held > kSenderShare) pool = &sender(from);
  std::optional<It> victim;
  if (!pool->by_end.empty() && pool->by_end.begin()->first.first <= now + seconds(1)) {
    victim = pool->by_end.begin()->second;
  } else if (pool == &all_) {
    // The records of senders beyond their share, and copies beyond theirs.
    std::optional<std::pair<Place, It>> best;
    auto consider = [&](const Ranking& r) {
      if (!r.by_worth.empty() && (!best || r.by_worth.begin()->first < best->first)) best = *r.by_worth.begin();
    };
    for (const auto& at : over_share_) consider(senders_.at(at));
    if (copies_.held > kCopyShare) consider(copies_);
    if (best) victim = best->second;
  }
  if (!victim && !pool->by_worth.empty()) victim = pool->by_worth.begin()->second;
  if (!victim) return false;
  erase(*victim, true);
  return true;
}

void RecordCache::erase(It it, bool give_up) {
  if (it->second.ranked) remove_rank(it);
  count(it, -1);
  unlink(it);
  if (give_up) given_up_.push_back(std::move(it->second));
  entries_.erase(it);
  settle();
}

// --- taking records -------------------------------------------------------------

void RecordCache::take_one(const Record& r, std::string key_name, Clock::time_point now, const ip::address& from,
                           std::set<std::string>& arrived) {
  std::string target = r.type == PTR || r.type == SRV ? name_key(r.target) : std::string();
  Key key{key_name, identity(r, target)};
  auto place = entries_.lower_bound(key);
  auto same = place != entries_.end() && place->first == key ? place : entries_.end();
  if (r.ttl == 0) {
    // A goodbye: the record ends in one second.
    if (same != entries_.end())
      change(same, [&](CacheEntry& e) { e.expires = std::min(e.expires, now + seconds(1)); });
    return;
  }
  // Older records of this name and type are replaced (after one second);
  // shared records (PTR) carry no such claim.
  if (r.cache_flush && r.type != PTR) {
    for (auto it = entries_.lower_bound(Key{key_name, type_prefix(r.type)});
         it != entries_.end() && it->first.first == key_name && it->second.rec.type == r.type; ++it) {
      if (it == same) continue;
      CacheEntry& e = it->second;
      if (now - e.received > seconds(1) && e.expires > now + seconds(1))
        change(it, [&](CacheEntry& c) { c.expires = now + seconds(1); });
    }
  }
  const uint32_t ttl = std::min(r.ttl, kMaxTtl);
  if (same != entries_.end()) {
    // Heard again: out of the ranking until the response is taken.
    if (same->second.batch != batch_) {
      if (same->second.ranked) remove_rank(same);
      touched_.push_back(same);
    }
    CacheEntry& e = same->second;
    if (e.from != from) {
      count(same, -1);
      e.from = from;
      count(same, +1);
    }
    bool txt_changed = r.type == TXT && r.txt != e.rec.txt;
    e.rec = r;
    e.rec.ttl = ttl;
    e.received = now;
    e.expires = now + seconds(ttl);
    e.refreshes = 0;
    e.batch = batch_;
    if (txt_changed) e.kept.reset();
    rerank(same);
  } else {
    CacheEntry fresh{r, now, now + seconds(ttl), 0, next_order_++, batch_, from};
    fresh.rec.ttl = ttl;
    fresh.target_key = std::move(target);
    auto it = entries_.emplace_hint(place, std::move(key), std::move(fresh));
    count(it, +1);
    touched_.push_back(it);
    link(it);
    settle();
    rerank(it);
    if (entries_.size() > kMaxEntries && !make_room(it, now, from)) {
      touched_.pop_back();
      erase(it);
      return;
    }
  }
  arrived.insert(std::move(key_name));
}

std::set<std::string> RecordCache::take(const std::vector<const Record*>& records,
                                        const std::vector<std::string>& browsed, Clock::time_point now,
                                        const ip::address& from) {
  ++batch_;
  given_up_.clear();
  touched_.clear();
  std::set<std::string> arrived;
  std::set<std::string> types;
  for (const auto& b : browsed) types.insert(name_key(b));
  if (types.empty()) return arrived;
  // Services first, then the addresses of the hosts that they name, from
  // this response too.
  for (const Record* r : records) {
    if (r->type != PTR && r->type != SRV && r->type != TXT) continue;
    std::string key = name_key(r->name);
    if (r->type == PTR ? types.count(key) != 0 : instance_of(r->name, types))
      take_one(*r, std::move(key), now, from, arrived);
  }
  for (const Record* r : records) {
    if (!is_address(r->type)) continue;
    std::string key = name_key(r->name);
    auto host = names_.find(key);
    if (host != names_.end() && !host->second.referrers.empty()) take_one(*r, std::move(key), now, from, arrived);
  }
  for (It it : touched_) add_rank(it);
  touched_.clear();
  return arrived;
}

bool RecordCache::expire(Clock::time_point now) {
  bool any = false;
  while (!all_.by_end.empty() && all_.by_end.begin()->first.first <= now) {
    erase(all_.by_end.begin()->second);
    any = true;
  }
  return any;
}

void RecordCache::keep_first(KeepRule rule) {
  keep_ = std::move(rule);
  for (auto& [key, e] : entries_) e.kept.reset();
  // Every name is judged again; the first address of a phone is the one
  // that sent the earliest of its records held.
  note_first_ = false;
  for (auto& slot : names_) {
    slot.second.verdict.reset();
    mark(slot);
  }
  settle();
  note_first_ = true;
  std::vector<It> by_arrival;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) by_arrival.push_back(it);
  std::sort(by_arrival.begin(), by_arrival.end(),
            [](It a, It b) { return a->second.order < b->second.order; });
  for (It it : by_arrival) rerank(it);
}

void RecordCache::verified_at(const std::string& phone, const ip::address& at) {
  verified_.insert_or_assign(phone, at);
  std::vector<It> copies;
  for (const auto& [place, it] : copies_.by_worth) copies.push_back(it);
  for (It it : copies) rerank(it);
}

// --- finding records ------------------------------------------------------------

const CacheEntry* RecordCache::find(std::string_view name, uint16_t type) const {
  auto found = all(name, type);
  return found.empty() ? nullptr : found.front();
}

std::vector<const CacheEntry*> RecordCache::all(std::string_view name, uint16_t type) const {
  std::vector<const CacheEntry*> out;
  const std::string key = name_key(name);
  for (auto it = entries_.lower_bound(Key{key, type_prefix(type)});
       it != entries_.end() && it->first.first == key && it->second.rec.type == type; ++it)
    out.push_back(&it->second);
  std::sort(out.begin(), out.end(), [](const CacheEntry* a, const CacheEntry* b) { return a->order < b->order; });
  return out;
}

std::vector<const CacheEntry*> RecordCache::pointers_to(std::string_view instance) const {
  std::vector<const CacheEntry*> out;
  auto found = names_.find(name_key(instance));
  if (found == names_.end()) return out;
  for (It it : found->second.pointers) out.push_back(&it->second);
  std::sort(out.begin(), out.end(), [](const CacheEntry* a, const CacheEntry* b) { return a->order < b->order; });
  return out;
}

std::vector<std::string> RecordCache::instances_on(std::string_view host) const {
  std::vector<std::string> out;
  auto found = names_.find(name_key(host));
  if (found == names_.end()) return out;
  for (It srv : found->second.referrers) out.push_back(srv->second.rec.name);
  return out;
}

}  // namespace vz::platform::mdns
