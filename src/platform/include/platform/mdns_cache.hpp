// The browser's record cache: only the records that answer a browsed service
// type, with capped lifetimes and a capped count, found by name. A full cache
// makes room for what arrives rather than turning it away, and gives up last
// the records of the phones its owner asks it to keep, as they came from the
// phone itself rather than from a host that copies them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/mdns_wire.hpp"

namespace vz::platform::mdns {

struct CacheEntry {
  Record rec;
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point expires;
  int refreshes = 0;
  uint64_t order = 0;  // arrival order
  uint64_t batch = 0;  // the call of take that brought it last
  boost::asio::ip::address from;  // the address that sent it last
  // The cache's own: what the keep rule said of a TXT record (none: not
  // asked yet), whether the record came from an address the phone it names
  // is trusted at, and what it is worth when room is made.
  std::optional<std::string> kept;
  bool first_hand = false;
  int worth = 0;
  // Whether the keep rule names a phone for its instance or host, and
  // whether it came from the address that phone was verified at: then it is
  // the phone's own, and no other sender flushes it, says goodbye for it or
  // takes it over by repeating it.
  bool of_kept_phone = false;
  bool own = false;
};

// Tells the phones whose announcements a full cache gives up last: it gets
// an instance's full name as people read it ("Studio._http._tcp.local.") and
// the properties of one TXT record of it (none while no TXT record is held),
// and answers the name of the phone that the instance announces (any text
// that tells one phone from another), or an empty text for an instance of no
// phone it keeps. An instance is kept when the rule names a phone for any of
// its TXT records.
using KeepRule = std::function<std::string(const std::string& fullname, const std::vector<TxtProperty>& txt)>;

class RecordCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Records held at most. A new record that arrives while the cache is full
  // takes the place of one held: first one whose life ends within a second,
  // then one of a sender that holds more than its share (or a copy while the
  // copies hold more than theirs), then, among the rest, one of an instance
  // that never resolved (its SRV, TXT or address missing, or an address that
  // no complete instance uses), then one of a complete instance, then a
  // copy, and last one of a phone that the keep rule names as it came from
  // that phone; among equals the one heard least recently. Records of the
  // same response are never given up for each other. A sender that holds its
  // share already makes room with its own records only, and a copy arriving
  // while the copies hold theirs with copies only; what they send is dropped
  // when there is none of their own left to give.
  //
  // A record of a phone that the keep rule names comes from the phone when
  // it was sent from the address the phone was last verified at, or from
  // the address that first announced that phone; it stays so when it is
  // heard again from elsewhere. Any other such record is a copy: anyone on
  // the link can announce a phone's name and tag.
  //
  // So a flood of made-up instances can neither keep a real phone's records
  // out nor push out those of a phone that the rule keeps, and copies of a
  // phone's announcement cannot push out the phone.
  static constexpr size_t kMaxEntries = 1024;
  // The records that one sending address may hold of a full cache.
  static constexpr size_t kSenderShare = kMaxEntries / 4;
  // The records that copies of kept phones hold between them in a full cache.
  static constexpr size_t kCopyShare = kMaxEntries / 16;
  // The longest life a record gets, whatever its sender says (the longest
  // TTL that responders are asked to give).
  static constexpr uint32_t kMaxTtl = 4500;

  // Takes the records of one response from `from` that answer a browsed type
  // (`browsed`, service type names): PTR records of the type, SRV and TXT
  // records of its instances, and address records of a host that a held SRV
  // record names. Answers the keys (name_key) of the names whose records
  // arrived, new or again, goodbyes left out. Costs what the response
  // carries, not what the cache holds.
  std::set<std::string> take(const std::vector<const Record*>& records, const std::vector<std::string>& browsed,
                             Clock::time_point now, const boost::asio::ip::address& from = {});
  // Drops the records whose life has ended; true when any was dropped.
  bool expire(Clock::time_point now);
  // The phones to give up last, in place of the rule before (none: no
  // instance is kept ahead of others).
  void keep_first(KeepRule rule);
  // The phone that the keep rule names `phone` answered with its pairing at
  // `at`: what comes from there is the phone's own, in place of the address
  // it was verified at before (records still held from that address are
  // the phone's own no more).
  void verified_at(const std::string& phone, const boost::asio::ip::address& at);
  // The records that the last call of take gave up for room; they stay
  // until the next call.
  const std::vector<const CacheEntry*>& given_up() const { return given_up_; }

  // The first record of that name and type (in arrival order), or none.
  const CacheEntry* find(std::string_view name, uint16_t type) const;
  // Every record of that name and type, in arrival order.
  std::vector<const CacheEntry*> all(std::string_view name, uint16_t type) const;
  // The PTR records that name the instance `instance`.
  std::vector<const CacheEntry*> pointers_to(std::string_view instance) const;
  // The names of the instances whose held SRV records name the host `host`.
  std::vector<std::string> instances_on(std::string_view host) const;
  size_t size() const { return all_.held; }

  // Every record.
  template <class F>
  void for_each(F&& f) {
    for (auto& s : slots_)
      if (s->live) f(s->e);
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : slots_)
      if (s->live) f(s->e);
  }

 private:
  using Id = uint32_t;
  static constexpr Id kNone = ~Id{0};
  // When a record was heard, or when its life ends, and then its arrival
  // order: where it waits in a queue of one worth, or of ends.
  struct When {
    uint64_t time, order;
    friend bool operator<(const When& a, const When& b) {
      return a.time < b.time || (a.time == b.time && a.order < b.order);
    }
  };
  static When when(Clock::time_point t, uint64_t order) {
    // Ordered as the clock's signed count is.
    return {static_cast<uint64_t>(t.time_since_epoch().count()) ^ (uint64_t{1} << 63), order};
  }
  // A record's place in a queue as it was when ranked there; it holds while
  // the record keeps the stamp it was ranked with.
  struct Ranked {
    When key;
    Id id;
    uint64_t stamp;
  };
  // Places least first: most come in order (a record heard now goes last)
  // and wait in a run; the others wait in a heap. Places that no longer hold
  // are dropped when they come to the front or outnumber the rest.
  struct Queue {
    std::vector<Ranked> run;  // from `head` on, each no less than the one before
    size_t head = 0;
    std::vector<Ranked> heap;
    size_t size() const { return run.size() - head + heap.size(); }
  };
  // Records waiting to be given up: by worth, a queue for each, and by end.
  struct Ranking {
    size_t held = 0;    // records held, ranked or not
    size_t ranked = 0;  // records ranked here now
    std::array<Queue, 4> by_worth;  // by worth, least first
    Queue by_end;
  };
  // What the cache knows of one name, as an instance and as a host.
  struct Name {
    std::string key;  // name_key
    size_t hash = 0;
    Id next = kNone;  // in its bucket
    bool live = false;
    size_t srv = 0, txt = 0, address = 0;  // its records of these types
    size_t srv_with_address = 0;           // its SRV records whose host has an address
    std::optional<std::string> verdict;    // the keep rule's (none: ask again)
    std::vector<Id> own;                   // records of this name
    std::vector<Id> pointers;              // PTR records that name it
    std::vector<Id> referrers;             // SRV records that name it as a host
    size_t referrers_with_txt = 0;         // of those, the ones whose instance has TXT
    std::map<std::string, size_t> referrer_phones;  // kept phones of those instances
    // As last passed on to the names it is linked with, and as ranked.
    bool txt_seen = false, address_seen = false;
    std::string phone_seen;
    bool complete = false, used = false;
    std::string phone, host_phone;
    bool dirty = false;
    bool empty() const { return own.empty() && pointers.empty() && referrers.empty(); }
  };
  // One record held, one given up by the last call of take, or a free place.
  struct Slot {
    CacheEntry e;
    bool live = false;
    Id owner = kNone, target = kNone;  // its name; the name a PTR or SRV record points to
    std::string data;                  // its data in wire form, for types other than PTR, SRV, A and AAAA
    size_t hash = 0;
    Id next = kNone;  // in its bucket
    uint32_t own_pos = 0, link_pos = 0;  // in its name's own list; in its target's pointers or referrers
    Ranking* sender = nullptr;
    uint64_t stamp = 0;  // while ranked: the stamp of its places in the rankings
  };

  // Names and records, found by hash.
  Id find_name(std::string_view key, size_t hash) const;
  Id find_name(std::string_view name) const;  // a name as written
  Id make_name(const std::string& key, size_t hash);  // not held yet
  void drop_name(Id id);
  Id find_slot(Id owner, const Record& r, Id target, const std::string& data, size_t hash) const;
  static size_t identity_hash(Id owner, const Record& r, Id target, const std::string& data);

  // `owner_key_` holds the key of the record's name, and `owner_hash` its hash.
  void take_one(const Record& r, size_t owner_hash, Clock::time_point now, const boost::asio::ip::address& from,
                std::set<std::string>& arrived);
  // Gives up one record that is not of this response to make room for `id`,
  // new; false when none may go.
  bool make_room(Id id, Clock::time_point now);
  // Drops the record; into given_up_ when `give_up`.
  void erase(Id id, bool give_up = false);

  void mark(Id name) {
    Name& n = names_[name];
    if (n.dirty) return;
    n.dirty = true;
    marked_.push_back(name);
  }
  // Links a record with the names it touches, or undoes that.
  void link(Id id);
  void unlink(Id id);
  // Works out again what the marked names are and ranks their records anew.
  void settle();
  // The phone that the keep rule names for an instance, empty for none.
  const std::string& verdict(Id name);
  // The phone that the keep rule names for the record's instance or host.
  const std::string& phone_of(const Slot& s) const;
  // What the record is worth now; notes the first address of a kept phone.
  int worth_of(Slot& s);
  void rerank(Id id);
  bool trusted(const std::string& phone, const boost::asio::ip::address& at) const;
  bool verified(const std::string& phone, const boost::asio::ip::address& at) const;

  Ranking& sender(const boost::asio::ip::address& at) { return senders_[at]; }
  void count(Id id, int delta);
  void add_rank(Id id);
  void remove_rank(Id id);
  void push(Ranking& r, int worth, const Ranked& heard, const Ranked& ends);
  // The least place that holds, or none.
  const Ranked* least(Queue& q);
  // The same in the least worth that has one, with that worth.
  std::pair<int, const Ranked*> least_worth(Ranking& r);
  bool holds(const Ranked& x) const { return slots_[x.id]->stamp == x.stamp; }
  // A change to when a record was heard or ends.
  template <class F>
  void change(Id id, F&& f) {
    bool was = slots_[id]->stamp != 0;
    if (was) remove_rank(id);
    f(slots_[id]->e);
    if (was) add_rank(id);
  }

  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Id> free_slots_, slot_buckets_;
  std::vector<Name> names_;
  std::vector<Id> free_names_, name_buckets_;
  std::vector<Id> marked_;
  std::vector<Id> scratch_;  // records to rank anew, in arrival order
  std::string owner_key_, target_key_;  // keys of the record being taken
  std::string data_;  // its data in wire form, when that tells it apart (as a Slot keeps it)
  const std::string* last_arrived_ = nullptr;  // the name last put in take's answer
  Ranking* last_sender_ = nullptr;  // the sender last counted, at last_sender_at_
  boost::asio::ip::address last_sender_at_;
  Ranking all_, copies_;
  std::unordered_map<boost::asio::ip::address, Ranking> senders_;
  std::vector<Ranking*> over_share_;  // senders beyond their share
  std::map<std::string, boost::asio::ip::address> first_from_, verified_;
  bool note_first_ = true;
  uint64_t next_order_ = 0;
  uint64_t next_stamp_ = 0;
  uint64_t batch_ = 0;
  std::vector<Id> touched_;  // the records of this response, out of the ranking
  std::vector<const CacheEntry*> given_up_;
  std::vector<Id> given_up_slots_;  // their places, free when the next response is taken
  KeepRule keep_;
};

}  // namespace vz::platform::mdns
