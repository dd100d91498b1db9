// The browser's record cache: what is kept, for how long, how it is found,
// and what a full cache gives up, kept in order as records come and go.
#include "platform/mdns_cache.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <tuple>

#include "vz/keyed_hash.hpp"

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

bool is_address(uint16_t type) { return type == A || type == AAAA; }

// An address record told apart by its address, rather than by its data.
bool by_address(const Record& r) { return (r.type == A && r.address.is_v4()) || (r.type == AAAA && r.address.is_v6()); }

// The hash of a name's key or of a record's data: keyed, so that names
// crafted to share a bucket of one run share none of another's.
size_t keyed_hash(std::string_view bytes) { return vz::keyed_hash(bytes); }
size_t key_hash(std::string_view key) { return keyed_hash(key); }

// Buckets for names and records; their numbers stay below these in a cache
// that holds kMaxEntries records, so chains stay short.
constexpr size_t kNameBuckets = 4096;
constexpr size_t kSlotBuckets = 2048;

// Orders a ranking's heap with its least entry on top.
struct Later {
  template <class K>
  bool operator()(const K& a, const K& b) const {
    return b.key < a.key;
  }
};

}  // namespace

// --- finding names and records --------------------------------------------------

RecordCache::Id RecordCache::find_name(std::string_view key, size_t hash) const {
  if (name_buckets_.empty()) return kNone;
  for (Id id = name_buckets_[hash & (kNameBuckets - 1)]; id != kNone; id = names_[id].next)
    if (names_[id].hash == hash && names_[id].key == key) return id;
  return kNone;
}

RecordCache::Id RecordCache::make_name(const std::string& key, size_t hash) {
  Id id;
  if (name_buckets_.empty()) name_buckets_.assign(kNameBuckets, kNone);
  if (free_names_.empty()) {
    id = static_cast<Id>(names_.size());
    names_.emplace_back();
  } else {
    id = free_names_.back();
    free_names_.pop_back();
  }
  Name& n = names_[id];
  n.key.assign(key);
  n.hash = hash;
  n.live = true;
  Id& bucket = name_buckets_[hash & (kNameBuckets - 1)];
  n.next = bucket;
  bucket = id;
  return id;
}

void RecordCache::drop_name(Id id) {
  Name& n = names_[id];
  Id* link = &name_buckets_[n.hash & (kNameBuckets - 1)];
  while (*link != id) link = &names_[*link].next;
  *link = n.next;
  // Back to a fresh name, keeping the room its texts and lists had.
  n.live = false;
  n.next = kNone;
  n.srv = n.txt = n.address = n.srv_with_address = n.referrers_with_txt = 0;
  n.verdict.reset();
  n.own.clear();
  n.pointers.clear();
  n.referrers.clear();
  n.referrer_phones.clear();
  n.txt_seen = n.address_seen = n.complete = n.used = n.dirty = false;
  n.phone_seen.clear();
  n.phone.clear();
  n.host_phone.clear();
  free_names_.push_back(id);
}

// What tells two records of one name apart, as Record::same_data does: the
// name a PTR or SRV record points to goes by its key; `data` is the
// record's data in wire form where neither that nor its address tells.
size_t RecordCache::identity_hash(Id owner, const Record& r, Id target, const std::string& data) {
  // Those parts side by side, hashed under the process's key as names are.
  char parts[32];
  size_t n = 0;
  auto put = [&](const void* p, size_t size) {
    std::memcpy(parts + n, p, size);
    n += size;
  };
  put(&owner, sizeof owner);
  put(&r.type, sizeof r.type);
  if (r.type == PTR || r.type == SRV) put(&target, sizeof target);
  if (r.type == SRV) {
    put(&r.priority, sizeof r.priority);
    put(&r.weight, sizeof r.weight);
    put(&r.port, sizeof r.port);
  } else if (r.type != PTR && !by_address(r)) {
    uint64_t h = keyed_hash(data);
    put(&h, sizeof h);
  } else if (r.type != PTR && r.address.is_v4()) {
    auto bytes = r.address.to_v4().to_bytes();
    put(bytes.data(), bytes.size());
  } else if (r.type != PTR) {
    auto bytes = r.address.to_v6().to_bytes();
    put(bytes.data(), bytes.size());
  }
  return keyed_hash(std::string_view(parts, n));
}

RecordCache::Id RecordCache::find_slot(Id owner, const Record& r, Id target, const std::string& data,
                                       size_t hash) const {
  if (slot_buckets_.empty()) return kNone;
  for (Id id = slot_buckets_[hash & (kSlotBuckets - 1)]; id != kNone; id = slots_[id]->next) {
    const Slot& s = *slots_[id];
    const Record& held = s.e.rec;
    if (s.hash != hash || s.owner != owner || held.type != r.type) continue;
    if (r.type == PTR) {
      if (s.target == target) return id;
    } else if (r.type == SRV) {
      if (s.target == target && held.priority == r.priority && held.weight == r.weight && held.port == r.port)
        return id;
    } else if (by_address(r)) {
      if (held.address == r.address) return id;
    } else if (s.data == data) {
      return id;
    }
  }
  return kNone;
}

RecordCache::Id RecordCache::find_name(std::string_view name) const {
  const std::string key = name_key(name);
  return find_name(key, key_hash(key));
}

// --- names and what links them ------------------------------------------------

void RecordCache::link(Id id) {
  Slot& s = *slots_[id];
  Name& n = names_[s.owner];
  s.own_pos = static_cast<uint32_t>(n.own.size());
  n.own.push_back(id);
  if (s.e.rec.type == PTR) {
    // Ranked with the instance it names; its own name (the type) is no
    // instance and no host.
    Name& instance = names_[s.target];
    s.link_pos = static_cast<uint32_t>(instance.pointers.size());
    instance.pointers.push_back(id);
    mark(s.target);
    return;
  }
  if (s.e.rec.type == SRV) {
    ++n.srv;
    Name& host = names_[s.target];
    s.link_pos = static_cast<uint32_t>(host.referrers.size());
    host.referrers.push_back(id);
    host.referrers_with_txt += n.txt_seen;
    if (!n.phone_seen.empty()) ++host.referrer_phones[n.phone_seen];
    n.srv_with_address += host.address_seen;
    mark(s.target);
  } else if (s.e.rec.type == TXT) {
    ++n.txt;
    n.verdict.reset();
  } else {
    ++n.address;
  }
  mark(s.owner);
}

void RecordCache::unlink(Id id) {
  Slot& s = *slots_[id];
  // Out of a list by moving its last entry into the place.
  auto remove = [&](std::vector<Id>& list, uint32_t pos, uint32_t Slot::*at) {
    Id last = list.back();
    list[pos] = last;
    (*slots_[last]).*at = pos;
    list.pop_back();
  };
  Name& n = names_[s.owner];
  remove(n.own, s.own_pos, &Slot::own_pos);
  if (s.e.rec.type == PTR) {
    remove(names_[s.target].pointers, s.link_pos, &Slot::link_pos);
    mark(s.target);
    if (n.own.empty()) mark(s.owner);
    return;
  }
  if (s.e.rec.type == SRV) {
    --n.srv;
    Name& h = names_[s.target];
    remove(h.referrers, s.link_pos, &Slot::link_pos);
    h.referrers_with_txt -= n.txt_seen;
    if (!n.phone_seen.empty() && --h.referrer_phones[n.phone_seen] == 0) h.referrer_phones.erase(n.phone_seen);
    n.srv_with_address -= h.address_seen;
    mark(s.target);
  } else if (s.e.rec.type == TXT) {
    --n.txt;
    n.verdict.reset();
  } else {
    --n.address;
  }
  mark(s.owner);
}

const std::string& RecordCache::verdict(Id id) {
  static const std::string none;
  Name& n = names_[id];
  if (n.verdict) return *n.verdict;
  if (!keep_ || (n.srv == 0 && n.txt == 0 && n.pointers.empty())) return none;
  n.verdict = std::string();
  // Its TXT records in the order of their data; the first that names a
  // phone decides.
  std::vector<Id> txts;
  Id first_srv = kNone;
  for (Id own : n.own) {
    const Slot& s = *slots_[own];
    if (s.e.rec.type == TXT) txts.push_back(own);
    if (s.e.rec.type != SRV) continue;
    auto order = [&](const Slot& x) {
      return std::tie(x.e.rec.priority, x.e.rec.weight, x.e.rec.port, names_[x.target].key);
    };
    if (first_srv == kNone || order(s) < order(*slots_[first_srv])) first_srv = own;
  }
  std::sort(txts.begin(), txts.end(), [&](Id a, Id b) { return slots_[a]->data < slots_[b]->data; });
  std::string fullname;
  for (Id txt : txts) {
    CacheEntry& e = slots_[txt]->e;
    if (!e.kept) {
      if (fullname.empty()) fullname = unescape_name(e.rec.name);
      e.kept = keep_(fullname, txt_properties(e.rec.txt));
    }
    if (!e.kept->empty()) return *(n.verdict = *e.kept);
  }
  if (n.txt == 0) {
    // No TXT record: the rule judges the name alone.
    const std::string& wire = first_srv != kNone ? slots_[first_srv]->e.rec.name
                                                 : slots_[n.pointers.front()]->e.rec.target;
    n.verdict = keep_(unescape_name(wire), {});
  }
  return *n.verdict;
}

void RecordCache::settle() {
  static const std::string none;
  while (!marked_.empty()) {
    Id id = marked_.back();
    marked_.pop_back();
    Name& n = names_[id];
    n.dirty = false;
    // As an instance: what it passes on to the hosts that its SRV records name.
    bool has_txt = n.txt > 0;
    const std::string& phone = n.verdict ? *n.verdict : keep_ ? verdict(id) : none;
    if (has_txt != n.txt_seen || phone != n.phone_seen) {
      for (Id own : n.own) {
        if (slots_[own]->e.rec.type != SRV) continue;
        Id host_id = slots_[own]->target;
        Name& host = names_[host_id];
        host.referrers_with_txt = host.referrers_with_txt + has_txt - n.txt_seen;
        if (!n.phone_seen.empty() && --host.referrer_phones[n.phone_seen] == 0)
          host.referrer_phones.erase(n.phone_seen);
        if (!phone.empty()) ++host.referrer_phones[phone];
        mark(host_id);
      }
      n.txt_seen = has_txt;
      n.phone_seen = phone;
    }
    // As a host: what it passes on to the instances whose SRV records name it.
    bool has_address = n.address > 0;
    if (has_address != n.address_seen) {
      for (Id srv : n.referrers) {
        Name& instance = names_[slots_[srv]->owner];
        instance.srv_with_address = instance.srv_with_address + has_address - n.address_seen;
        mark(slots_[srv]->owner);
      }
      n.address_seen = has_address;
    }
    bool complete = has_txt && n.srv_with_address > 0;
    bool used = has_address && n.referrers_with_txt > 0;
    const std::string& host_phone = n.referrer_phones.empty() ? none : n.referrer_phones.begin()->first;
    if (complete != n.complete || used != n.used || phone != n.phone || host_phone != n.host_phone) {
      n.complete = complete;
      n.used = used;
      n.phone = phone;
      n.host_phone = host_phone;
      // Its records and the PTR records that name it, in the order they came.
      scratch_.assign(n.own.begin(), n.own.end());
      scratch_.insert(scratch_.end(), n.pointers.begin(), n.pointers.end());
      std::sort(scratch_.begin(), scratch_.end(), [&](Id a, Id b) { return slots_[a]->e.order < slots_[b]->e.order; });
      for (Id record : scratch_) rerank(record);
    }
    if (n.empty()) drop_name(id);
  }
}

bool RecordCache::verified(const std::string& phone, const ip::address& at) const {
  auto found = verified_.find(phone);
  return found != verified_.end() && found->second == at;
}

bool RecordCache::trusted(const std::string& phone, const ip::address& at) const {
  if (verified(phone, at)) return true;
  auto first = first_from_.find(phone);
  return first != first_from_.end() && first->second == at;
}

const std::string& RecordCache::phone_of(const Slot& s) const {
  const Name& n = names_[s.e.rec.type == PTR ? s.target : s.owner];
  return is_address(s.e.rec.type) ? n.host_phone : n.phone;
}

int RecordCache::worth_of(Slot& s) {
  CacheEntry& e = s.e;
  const Name& n = names_[e.rec.type == PTR ? s.target : s.owner];
  const std::string& phone = phone_of(s);
  bool whole = is_address(e.rec.type) ? n.used : n.complete;
  e.of_kept_phone = !phone.empty();
  e.own = e.of_kept_phone && verified(phone, e.from);
  if (phone.empty()) {
    e.first_hand = false;
    return whole ? kComplete : kIncomplete;
  }
  if (note_first_ && !first_from_.count(phone)) first_from_.emplace(phone, e.from);
  if (trusted(phone, e.from)) e.first_hand = true;
  return e.first_hand ? kFirstHand : kCopy;
}

// --- the ranking ----------------------------------------------------------------

void RecordCache::count(Id id, int delta) {
  Slot& s = *slots_[id];
  if (delta > 0) {
    // Most records come in runs from one sender.
    if (!last_sender_ || last_sender_at_ != s.e.from) {
      last_sender_ = &sender(s.e.from);
      last_sender_at_ = s.e.from;
    }
    s.sender = last_sender_;
  }
  Ranking& own = *s.sender;
  bool was_over = own.held > kSenderShare;
  own.held = own.held + delta;
  bool over = own.held > kSenderShare;
  if (over && !was_over) {
    over_share_.push_back(&own);
  } else if (!over && was_over) {
    auto found = std::find(over_share_.begin(), over_share_.end(), &own);
    *found = over_share_.back();
    over_share_.pop_back();
  }
  // The record is out of the ranking here.
  if (own.held == 0) {
    if (last_sender_ == &own) last_sender_ = nullptr;
    senders_.erase(s.e.from);
    s.sender = nullptr;
  }
  if (s.e.worth == kCopy) copies_.held = copies_.held + delta;
  all_.held = all_.held + delta;
}

namespace {

template <class Q, class X>
void enqueue(Q& q, const X& x) {
  if (q.head == q.run.size() || !(x.key < q.run.back().key)) {
    q.run.push_back(x);
  } else {
    q.heap.push_back(x);
    std::push_heap(q.heap.begin(), q.heap.end(), Later{});
  }
}

// Keeps the places for which `keep` holds, in order.
template <class Q, class F>
void filter(Q& q, F&& keep) {
  q.run.erase(q.run.begin(), q.run.begin() + static_cast<std::ptrdiff_t>(q.head));
  q.head = 0;
  std::erase_if(q.run, [&](const auto& x) { return !keep(x); });
  std::erase_if(q.heap, [&](const auto& x) { return !keep(x); });
  std::make_heap(q.heap.begin(), q.heap.end(), Later{});
}

}  // namespace

void RecordCache::push(Ranking& r, int worth, const Ranked& heard, const Ranked& ends) {
  enqueue(r.by_worth[worth - 1], heard);
  enqueue(r.by_end, ends);
  ++r.ranked;
  // Places that no longer hold are dropped once they outnumber the rest.
  if (r.by_end.size() > 2 * r.ranked + 64) {
    auto hold = [&](const Ranked& x) { return holds(x); };
    for (auto& q : r.by_worth) filter(q, hold);
    filter(r.by_end, hold);
  }
}

const RecordCache::Ranked* RecordCache::least(Queue& q) {
  while (q.head < q.run.size() && !holds(q.run[q.head])) ++q.head;
  if (q.head == q.run.size()) {
    q.run.clear();
    q.head = 0;
  } else if (q.head > 64 && q.head * 2 > q.run.size()) {
    q.run.erase(q.run.begin(), q.run.begin() + static_cast<std::ptrdiff_t>(q.head));
    q.head = 0;
  }
  while (!q.heap.empty() && !holds(q.heap.front())) {
    std::pop_heap(q.heap.begin(), q.heap.end(), Later{});
    q.heap.pop_back();
  }
  const Ranked* in_run = q.head < q.run.size() ? &q.run[q.head] : nullptr;
  const Ranked* in_heap = q.heap.empty() ? nullptr : &q.heap.front();
  if (!in_run) return in_heap;
  if (!in_heap) return in_run;
  return in_heap->key < in_run->key ? in_heap : in_run;
}

std::pair<int, const RecordCache::Ranked*> RecordCache::least_worth(Ranking& r) {
  for (int worth = 1; worth <= static_cast<int>(r.by_worth.size()); ++worth)
    if (auto* found = least(r.by_worth[worth - 1])) return {worth, found};
  return {0, nullptr};
}

void RecordCache::add_rank(Id id) {
  Slot& s = *slots_[id];
  const CacheEntry& e = s.e;
  s.stamp = ++next_stamp_;
  Ranked heard{when(e.received, e.order), id, s.stamp};
  Ranked ends{when(e.expires, e.order), id, s.stamp};
  push(all_, e.worth, heard, ends);
  push(*s.sender, e.worth, heard, ends);
  if (e.worth == kCopy) push(copies_, e.worth, heard, ends);
}

void RecordCache::remove_rank(Id id) {
  Slot& s = *slots_[id];
  s.stamp = 0;
  --all_.ranked;
  --s.sender->ranked;
  if (s.e.worth == kCopy) --copies_.ranked;
}

void RecordCache::rerank(Id id) {
  Slot& s = *slots_[id];
  int worth = worth_of(s);
  if (worth == s.e.worth) return;
  bool was = s.stamp != 0;
  if (was) remove_rank(id);
  if (s.e.worth == kCopy) --copies_.held;
  s.e.worth = worth;
  if (s.e.worth == kCopy) ++copies_.held;
  if (was) add_rank(id);
}

bool RecordCache::make_room(Id id, Clock::time_point now) {
  // A copy while the copies hold their share, or a sender that holds its
  // own, makes room with its kind's records only.
  const Slot& s = *slots_[id];
  Ranking* pool = &all_;
  if (s.e.worth == kCopy && copies_.held > kCopyShare) pool = &copies_;
  else if (s.sender->held > kSenderShare) pool = s.sender;
  Id victim = kNone;
  if (auto* end = least(pool->by_end); end && end->key < when(now + seconds(1), ~uint64_t{0})) {
    victim = end->id;
  } else if (pool == &all_) {
    // The records of senders beyond their share, and copies beyond theirs.
    int best_worth = 0;
    std::optional<Ranked> best;
    auto consider = [&](Ranking& r) {
      auto [worth, first] = least_worth(r);
      if (first && (!best || worth < best_worth || (worth == best_worth && first->key < best->key))) {
        best_worth = worth;
        best = *first;
      }
    };
    for (Ranking* r : over_share_) consider(*r);
    if (copies_.held > kCopyShare) consider(copies_);
    if (best) victim = best->id;
  }
  if (victim == kNone)
    if (auto first = least_worth(*pool).second) victim = first->id;
  if (victim == kNone) return false;
  erase(victim, true);
  return true;
}

void RecordCache::erase(Id id, bool give_up) {
  Slot& s = *slots_[id];
  if (s.stamp) remove_rank(id);
  count(id, -1);
  unlink(id);
  if (give_up) {
    // Its place is free again when the next response is taken.
    given_up_.push_back(&s.e);
    given_up_slots_.push_back(id);
  } else {
    free_slots_.push_back(id);
  }
  Id* link = &slot_buckets_[s.hash & (kSlotBuckets - 1)];
  while (*link != id) link = &slots_[*link]->next;
  *link = s.next;
  s.next = kNone;
  s.live = false;
  settle();
}

// --- taking records -------------------------------------------------------------

void RecordCache::take_one(const Record& r, size_t owner_hash, Clock::time_point now, const ip::address& from,
                           std::set<std::string>& arrived) {
  const bool points = r.type == PTR || r.type == SRV;
  Id owner = find_name(owner_key_, owner_hash);
  size_t target_hash = 0;
  Id target = kNone;
  if (points) {
    name_key_into(target_key_, r.target);
    target_hash = key_hash(target_key_);
    target = find_name(target_key_, target_hash);
  }
  // Told apart by its data (TXT and any other type).
  const bool by_data = !points && !by_address(r);
  if (by_data) data_ = r.data_bytes();
  Id same = kNone;
  size_t hash = 0;
  if (owner != kNone && (!points || target != kNone)) {
    hash = identity_hash(owner, r, target, data_);
    same = find_slot(owner, r, target, data_, hash);
  }
  // A kept phone's own records are its own to end.
  auto others_own = [&](Id id) { return slots_[id]->e.own && slots_[id]->e.from != from; };
  if (r.ttl == 0) {
    // A goodbye: the record ends in one second.
    if (same != kNone && !others_own(same))
      change(same, [&](CacheEntry& e) { e.expires = std::min(e.expires, now + seconds(1)); });
    return;
  }
  // Older records of this name and type are replaced (after one second);
  // shared records (PTR) carry no such claim.
  if (r.cache_flush && r.type != PTR && owner != kNone) {
    for (Id other : names_[owner].own) {
      if (other == same || slots_[other]->e.rec.type != r.type || others_own(other)) continue;
      CacheEntry& e = slots_[other]->e;
      if (now - e.received > seconds(1) && e.expires > now + seconds(1))
        change(other, [&](CacheEntry& c) { c.expires = now + seconds(1); });
    }
  }
  const uint32_t ttl = std::min(r.ttl, kMaxTtl);
  if (same != kNone) {
    // Heard again: out of the ranking until the response is taken.
    Slot& s = *slots_[same];
    if (s.e.batch != batch_) {
      if (s.stamp) remove_rank(same);
      touched_.push_back(same);
    }
    CacheEntry& e = s.e;
    if (e.from != from && !others_own(same)) {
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
    if (owner == kNone) {
      owner = make_name(owner_key_, owner_hash);
      // A record may point to its own name.
      if (points && target == kNone && target_key_ == owner_key_) target = owner;
    }
    if (points && target == kNone) target = make_name(target_key_, target_hash);
    hash = identity_hash(owner, r, target, data_);
    Id id;
    if (free_slots_.empty()) {
      id = static_cast<Id>(slots_.size());
      slots_.push_back(std::make_unique<Slot>());
    } else {
      id = free_slots_.back();
      free_slots_.pop_back();
    }
    if (slot_buckets_.empty()) slot_buckets_.assign(kSlotBuckets, kNone);
    Slot& s = *slots_[id];
    CacheEntry& e = s.e;
    e.rec = r;
    e.rec.ttl = ttl;
    e.received = now;
    e.expires = now + seconds(ttl);
    e.refreshes = 0;
    e.order = next_order_++;
    e.batch = batch_;
    e.from = from;
    e.kept.reset();
    e.first_hand = false;
    e.worth = 0;
    s.live = true;
    s.owner = owner;
    s.target = target;
    if (by_data) s.data = data_;
    else s.data.clear();
    s.hash = hash;
    s.stamp = 0;
    Id& bucket = slot_buckets_[hash & (kSlotBuckets - 1)];
    s.next = bucket;
    bucket = id;
    count(id, +1);
    touched_.push_back(id);
    link(id);
    settle();
    rerank(id);
    if (all_.held > kMaxEntries && !make_room(id, now)) {
      touched_.pop_back();
      erase(id);
      return;
    }
  }
  // Most records of a response share their name with the one before.
  const std::string& key = names_[owner].key;
  if (!last_arrived_ || *last_arrived_ != key) last_arrived_ = &*arrived.insert(key).first;
}

std::set<std::string> RecordCache::take(const std::vector<const Record*>& records,
                                        const std::vector<std::string>& browsed, Clock::time_point now,
                                        const ip::address& from) {
  ++batch_;
  given_up_.clear();
  free_slots_.insert(free_slots_.end(), given_up_slots_.begin(), given_up_slots_.end());
  given_up_slots_.clear();
  touched_.clear();
  std::set<std::string> arrived;
  std::set<std::string> types;
  for (const auto& b : browsed) types.insert(name_key(b));
  if (types.empty()) return arrived;
  // Services first, then the addresses of the hosts that they name, from
  // this response too.
  // The name of the record before, as its key is worked out already: most
  // records of a response share it (the PTR records of a type).
  last_arrived_ = nullptr;
  const std::string* last = nullptr;
  size_t owner_hash = 0;
  bool is_type = false;
  auto key_of = [&](const std::string& name) {
    if (last && *last == name) return;
    last = &name;
    name_key_into(owner_key_, name);
    owner_hash = key_hash(owner_key_);
    is_type = types.count(owner_key_) != 0;
  };
  for (const Record* r : records) {
    if (r->type != PTR && r->type != SRV && r->type != TXT) continue;
    key_of(r->name);
    if (r->type == PTR ? is_type : instance_of(r->name, types)) take_one(*r, owner_hash, now, from, arrived);
  }
  for (const Record* r : records) {
    if (!is_address(r->type)) continue;
    key_of(r->name);
    Id host = find_name(owner_key_, owner_hash);
    if (host != kNone && !names_[host].referrers.empty()) take_one(*r, owner_hash, now, from, arrived);
  }
  for (Id id : touched_) add_rank(id);
  touched_.clear();
  return arrived;
}

bool RecordCache::expire(Clock::time_point now) {
  bool any = false;
  while (auto* end = least(all_.by_end)) {
    if (when(now, ~uint64_t{0}) < end->key) break;
    erase(end->id);
    any = true;
  }
  return any;
}

void RecordCache::keep_first(KeepRule rule) {
  keep_ = std::move(rule);
  for (auto& s : slots_) s->e.kept.reset();
  // Every name is judged again; the first address of a phone is the one
  // that sent the earliest of its records held.
  note_first_ = false;
  for (Id id = 0; id < names_.size(); ++id) {
    if (!names_[id].live) continue;
    names_[id].verdict.reset();
    mark(id);
  }
  settle();
  note_first_ = true;
  std::vector<Id> by_arrival;
  for (Id id = 0; id < slots_.size(); ++id)
    if (slots_[id]->live) by_arrival.push_back(id);
  std::sort(by_arrival.begin(), by_arrival.end(),
            [&](Id a, Id b) { return slots_[a]->e.order < slots_[b]->e.order; });
  for (Id id : by_arrival) rerank(id);
}

void RecordCache::verified_at(const std::string& phone, const ip::address& at) {
  verified_.insert_or_assign(phone, at);
  // The copies ranked now, in the order they would be given up.
  std::vector<Ranked> copies;
  Queue& q = copies_.by_worth[kCopy - 1];
  for (size_t i = q.head; i < q.run.size(); ++i)
    if (holds(q.run[i])) copies.push_back(q.run[i]);
  for (const auto& c : q.heap)
    if (holds(c)) copies.push_back(c);
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (const auto& c : copies) rerank(c.id);
  // Which records are the phone's own.
  for (auto& s : slots_)
    if (s->live && s->e.of_kept_phone) s->e.own = verified(phone_of(*s), s->e.from);
}

// --- finding records ------------------------------------------------------------

namespace {

void by_arrival(std::vector<const CacheEntry*>& out) {
  std::sort(out.begin(), out.end(), [](const CacheEntry* a, const CacheEntry* b) { return a->order < b->order; });
}

}  // namespace

const CacheEntry* RecordCache::find(std::string_view name, uint16_t type) const {
  auto found = all(name, type);
  return found.empty() ? nullptr : found.front();
}

std::vector<const CacheEntry*> RecordCache::all(std::string_view name, uint16_t type) const {
  std::vector<const CacheEntry*> out;
  Id id = find_name(name);
  if (id == kNone) return out;
  for (Id own : names_[id].own)
    if (slots_[own]->e.rec.type == type) out.push_back(&slots_[own]->e);
  by_arrival(out);
  return out;
}

std::vector<const CacheEntry*> RecordCache::pointers_to(std::string_view instance) const {
  std::vector<const CacheEntry*> out;
  Id id = find_name(instance);
  if (id == kNone) return out;
  for (Id ptr : names_[id].pointers) out.push_back(&slots_[ptr]->e);
  by_arrival(out);
  return out;
}

std::vector<std::string> RecordCache::instances_on(std::string_view host) const {
  std::vector<std::string> out;
  Id id = find_name(host);
  if (id == kNone) return out;
  for (Id srv : names_[id].referrers) out.push_back(slots_[srv]->e.rec.name);
  return out;
}

}  // namespace vz::platform::mdns
