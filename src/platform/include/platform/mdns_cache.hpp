// The browser's record cache: only the records that answer a browsed service
// type, with capped lifetimes and a capped count, found by name. A full cache
// makes room for what arrives rather than turning it away, and gives up last
// the records of the phones its owner asks it to keep, as they came from the
// phone itself rather than from a host that copies them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
  // The cache's own: the key of the name a PTR or SRV record points to, what
  // the keep rule said of a TXT record (none: not asked yet), whether the
  // record came from an address the phone it names is trusted at, what it
  // is worth when room is made, and whether it waits in the ranking.
  std::string target_key;
  std::optional<std::string> kept;
  bool first_hand = false;
  int worth = 0;
  bool ranked = false;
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
  // it was verified at before.
  void verified_at(const std::string& phone, const boost::asio::ip::address& at);
  // The records that the last call of take gave up for room.
  const std::vector<CacheEntry>& given_up() const { return given_up_; }

  // The first record of that name and type (in arrival order), or none.
  const CacheEntry* find(std::string_view name, uint16_t type) const;
  // Every record of that name and type, in arrival order.
  std::vector<const CacheEntry*> all(std::string_view name, uint16_t type) const;
  // The PTR records that name the instance `instance`.
  std::vector<const CacheEntry*> pointers_to(std::string_view instance) const;
  // The names of the instances whose held SRV records name the host `host`.
  std::vector<std::string> instances_on(std::string_view host) const;
  size_t size() const { return entries_.size(); }

  // Every record, by name.
  template <class F>
  void for_each(F&& f) {
    for (auto& [key, e] : entries_) f(e);
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [key, e] : entries_) f(e);
  }

 private:
  // The name's key, and what tells the records of one name apart.
  using Key = std::pair<std::string, std::string>;
  using Entries = std::map<Key, CacheEntry>;
  using It = Entries::iterator;
  // Where a record waits to be given up: its worth, when it was heard, its
  // arrival order; and when its life ends, with its arrival order.
  using Place = std::tuple<int, Clock::time_point, uint64_t>;
  using End = std::pair<Clock::time_point, uint64_t>;
  // Records waiting to be given up, in the order they go.
  struct Ranking {
    size_t held = 0;  // records held, ranked or not
    std::map<Place, It> by_worth;
    std::map<End, It> by_end;
  };
  // What the cache knows of one name, as an instance and as a host.
  struct Name {
    size_t srv = 0, txt = 0, address = 0;  // its records of these types
    size_t srv_with_address = 0;           // its SRV records whose host has an address
    std::optional<std::string> verdict;    // the keep rule's (none: ask again)
    std::vector<It> pointers;              // PTR records that name it
    std::vector<It> referrers;             // SRV records that name it as a host
    size_t referrers_with_txt = 0;         // of those, the ones whose instance has TXT
    std::map<std::string, size_t> referrer_phones;  // kept phones of those instances
    // As last passed on to the names it is linked with, and as ranked.
    bool txt_seen = false, address_seen = false;
    std::string phone_seen;
    bool complete = false, used = false;
    std::string phone, host_phone;
    bool dirty = false;
    bool empty() const { return srv + txt + address == 0 && pointers.empty() && referrers.empty(); }
  };

  // `key` is the record's name_key.
  void take_one(const Record& r, std::string key, Clock::time_point now, const boost::asio::ip::address& from,
                std::set<std::string>& arrived);
  // Gives up one record that is not of this response to make room for `it`,
  // new from `from`; false when none may go.
  bool make_room(It it, Clock::time_point now, const boost::asio::ip::address& from);
  // Drops the record; into given_up_ when `give_up`.
  void erase(It it, bool give_up = false);

  using Names = std::unordered_map<std::string, Name>;
  using NameSlot = Names::value_type;
  // The name's record, made when missing.
  NameSlot& name(const std::string& key) { return *names_.try_emplace(key).first; }
  void mark(NameSlot& slot);
  // Links a record with the names it touches, or undoes that.
  void link(It it);
  void unlink(It it);
  // Works out again what the marked names are and ranks their records anew.
  void settle();
  // The phone that the keep rule names for an instance, empty for none.
  const std::string& verdict(const std::string& key, Name& n);
  // What the record is worth now; notes the first address of a kept phone.
  int worth_of(It it);
  void rerank(It it);
  bool trusted(const std::string& phone, const boost::asio::ip::address& at) const;

  Ranking& sender(const boost::asio::ip::address& at) { return senders_[at]; }
  void count(It it, int delta);
  void add_rank(It it);
  void remove_rank(It it);
  // A change to when a record was heard or ends.
  template <class F>
  void change(It it, F&& f) {
    bool was = it->second.ranked;
    if (was) remove_rank(it);
    f(it->second);
    if (was) add_rank(it);
  }

  Entries entries_;
  Names names_;
  std::vector<NameSlot*> marked_;
  Ranking all_, copies_;
  std::map<boost::asio::ip::address, Ranking> senders_;
  std::set<boost::asio::ip::address> over_share_;  // senders beyond their share
  std::map<std::string, boost::asio::ip::address> first_from_, verified_;
  bool note_first_ = true;
  uint64_t next_order_ = 0;
  uint64_t batch_ = 0;
  std::vector<It> touched_;  // the records of this response, out of the ranking
  std::vector<CacheEntry> given_up_;
  KeepRule keep_;
};

}  // namespace vz::platform::mdns
