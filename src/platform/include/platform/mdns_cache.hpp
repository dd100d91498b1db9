// The browser's record cache: only the records that answer a browsed service
// type, with capped lifetimes and a capped count, found by name. A full cache
// makes room for what arrives rather than turning it away.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdns_wire.hpp"

namespace vz::platform::mdns {

struct CacheEntry {
  Record rec;
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point expires;
  int refreshes = 0;
  uint64_t order = 0;  // arrival order
  uint64_t batch = 0;  // the call of take that brought it last
};

class RecordCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Records held at most. A new record that arrives while the cache is full
  // takes the place of one held: first one whose life ends within a second,
  // then one of an instance that never resolved (its SRV, TXT or address
  // missing) or an address that no complete instance uses, then the one
  // heard least recently; records of the same response are never given up
  // for each other. So a flood of made-up instances cannot keep a real
  // phone's records out.
  static constexpr size_t kMaxEntries = 1024;
  // The longest life a record gets, whatever its sender says (the longest
  // TTL that responders are asked to give).
  static constexpr uint32_t kMaxTtl = 4500;

  // Takes the records of one response that answer a browsed type (`browsed`,
  // service type names): PTR records of the type, SRV and TXT records of its
  // instances, and address records of a host that a held SRV record names.
  // Answers the keys (name_key) of the names whose records arrived, new or
  // again, goodbyes left out.
  std::set<std::string> take(const std::vector<const Record*>& records, const std::vector<std::string>& browsed,
                             Clock::time_point now);
  // Drops the records whose life has ended; true when any was dropped.
  bool expire(Clock::time_point now);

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
  void take_one(const Record& r, Clock::time_point now, std::set<std::string>& arrived);
  // Drops one record of an earlier response to make room; false when none is left.
  bool make_room(Clock::time_point now);
  bool holds(const std::string& name, uint16_t type) const;

  Entries entries_;
  uint64_t next_order_ = 0;
  uint64_t batch_ = 0;
  // The records to give up, best first, ranked once per call of take.
  std::vector<Entries::iterator> victims_;
  size_t next_victim_ = 0;
  bool ranked_ = false;
};

}  // namespace vz::platform::mdns
