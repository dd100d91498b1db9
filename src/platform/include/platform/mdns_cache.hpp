// The browser's record cache: only the records that answer a browsed service
// type, with capped lifetimes and a capped count, found by name. A full cache
// makes room for what arrives rather than turning it away, and gives up last
// the records of the instances its owner asks it to keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <string_view>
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
  // The cache's own: the key of the name a PTR or SRV record points to, and
  // what the keep rule said of its instance (none: not asked yet).
  std::string target_key;
  std::optional<bool> kept;
};

// Tells the instances whose records a full cache gives up last: it gets the
// instance's full name as people read it ("Studio._http._tcp.local.") and the
// properties of one TXT record of it (none while no TXT record is held); an
// instance is kept when the rule holds for any of its TXT records.
using KeepRule = std::function<bool(const std::string& fullname, const std::vector<TxtProperty>& txt)>;

class RecordCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Records held at most. A new record that arrives while the cache is full
  // takes the place of one held: first one whose life ends within a second,
  // then one of a sender that holds more than its share, then one of an
  // instance that the keep rule does not keep (first one of an instance
  // that never resolved, its SRV, TXT or address missing, or an address that
  // no complete instance uses), and among equals the one heard least
  // recently; records of the same response are never given up for each
  // other. A sender that holds its share already makes room with its own
  // records only, and what it sends is dropped when it has none left to
  // give. So a flood of made-up instances can neither keep a real phone's
  // records out nor push out those of a phone that the rule keeps.
  static constexpr size_t kMaxEntries = 1024;
  // The records that one sending address may hold of a full cache.
  static constexpr size_t kSenderShare = kMaxEntries / 4;
  // The longest life a record gets, whatever its sender says (the longest
  // TTL that responders are asked to give).
  static constexpr uint32_t kMaxTtl = 4500;

  // Takes the records of one response from `from` that answer a browsed type
  // (`browsed`, service type names): PTR records of the type, SRV and TXT
  // records of its instances, and address records of a host that a held SRV
  // record names. Answers the keys (name_key) of the names whose records
  // arrived, new or again, goodbyes left out.
  std::set<std::string> take(const std::vector<const Record*>& records, const std::vector<std::string>& browsed,
                             Clock::time_point now, const boost::asio::ip::address& from = {});
  // Drops the records whose life has ended; true when any was dropped.
  bool expire(Clock::time_point now);
  // The instances to give up last, in place of the rule before (none: no
  // instance is kept ahead of others).
  void keep_first(KeepRule rule);
  // The records that the last call of take gave up for room.
  const std::vector<CacheEntry>& given_up() const { return given_up_; }

  // The first record of that name and type (in arrival order), or none.
  const CacheEntry* find(std::string_view name, uint16_t type) const;
  // Every record of that name and type, in arrival order.
  std::vector<const CacheEntry*> all(std::string_view name, uint16_t type) const;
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
  void take_one(const Record& r, Clock::time_point now, const boost::asio::ip::address& from,
                std::set<std::string>& arrived);
  // Drops one record of an earlier response to make room; false when none is left.
  bool make_room(Clock::time_point now, const boost::asio::ip::address& from);
  // Ranks the records to give up for a response from `from`.
  void rank(Clock::time_point now, const boost::asio::ip::address& from);
  // What the keep rule says of the instance whose records are [first, end)
  // (one name); asked of the rule once until its TXT records change.
  bool kept(Entries::iterator first, Entries::iterator end);
  // The TXT records of that name changed: the rule is asked again.
  void reconsider(const std::string& name);

  Entries entries_;
  uint64_t next_order_ = 0;
  uint64_t batch_ = 0;
  // The records to give up, best first, ranked in part once per call of
  // take: as many as its response may need (again when they run out, or
  // when its sender reaches its share meanwhile).
  std::vector<Entries::iterator> victims_;
  size_t next_victim_ = 0;
  bool ranked_ = false;
  bool truncated_ = false;  // more could be ranked
  size_t needed_ = 0;       // the records of this response
  // While ranked: the records that the sender of this response holds, and
  // whether it held its share when they were ranked (its own go first then).
  size_t own_count_ = 0;
  bool own_first_ = false;
  std::vector<CacheEntry> given_up_;
  KeepRule keep_;
};

}  // namespace vz::platform::mdns
