// Property lists as plain values: the dictionary, the accessors, and the entry points to our readers and writers.
#include "vz/plist.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "plist_limits.hpp"

namespace vz {

// A linear search over entries kept in insertion order. The pointer is into `items`, so adding or
// erasing an entry may invalidate it.
const Plist* PlistDict::find(std::string_view key) const {
  for (const auto& [k, val] : items)
    if (k == key) return &val;
  return nullptr;
}
Plist* PlistDict::find(std::string_view key) {
  for (auto& [k, val] : items)
    if (k == key) return &val;
  return nullptr;
}
// An existing key keeps its place and only its value changes; a new key goes to the end.
void PlistDict::set(std::string key, Plist value) {
  if (Plist* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  items.emplace_back(std::move(key), std::move(value));
}
bool PlistDict::erase(std::string_view key) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->first == key) {
      items.erase(it);
      return true;
    }
  }
  return false;
}
// Order counts: the same entries in another order compare unequal.
bool PlistDict::operator==(const PlistDict& o) const { return items == o.items; }

std::optional<int64_t> Plist::as_int() const {
  auto* i = std::get_if<PlistInt>(&v);
  // A value marked unsigned is refused whatever its size; as_uint reads those.
  if (!i || i->is_unsigned) return std::nullopt;
  return i->value;
}
std::optional<uint64_t> Plist::as_uint() const {
  auto* i = std::get_if<PlistInt>(&v);
  if (!i) return std::nullopt;
  // Values above INT64_MAX are stored as the same bits in a signed field, so a negative number is
  // refused only when it is not marked unsigned. A stored -1 marked unsigned reads as 2^64-1.
  if (!i->is_unsigned && i->value < 0) return std::nullopt;
  return static_cast<uint64_t>(i->value);
}
std::optional<bool> Plist::as_bool() const {
  auto* b = std::get_if<bool>(&v);
  if (!b) return std::nullopt;
  return *b;
}
std::optional<double> Plist::as_real() const {
  if (auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}
const std::string* Plist::as_data() const {
  auto* d = std::get_if<PlistData>(&v);
  return d ? &d->bytes : nullptr;
}
std::optional<UtcTime> Plist::as_date() const {
  auto* d = std::get_if<PlistDate>(&v);
  if (!d) return std::nullopt;
  return d->time();
}

PlistDate::PlistDate(UtcTime t) {
  namespace chrono = std::chrono;
  // Whole seconds toward zero first, so that turning them back into the
  // clock's ticks cannot overflow at the clock's ends, then the fraction made
  // positive.
  const auto since_1970 = t.time_since_epoch();
  auto whole = chrono::duration_cast<chrono::seconds>(since_1970);
  auto fraction = since_1970 - chrono::duration_cast<UtcTime::duration>(whole);
  // A time 0.25 s before 1970 gives whole 0 and fraction -0.25, which becomes -1 and 0.75.
  if (fraction < UtcTime::duration::zero()) {
    whole -= chrono::seconds(1);
    fraction += chrono::seconds(1);
  }
  // The epochs are subtracted as integers, before anything is rounded to a double.
  seconds = static_cast<double>(whole.count() - detail::kMacEpoch) + chrono::duration<double>(fraction).count();
}

UtcTime PlistDate::time() const {
  namespace chrono = std::chrono;
  // The clock holds about 292 years either side of 1970.
  constexpr double kHeld = 9.2e9;
  const double unix_seconds = seconds + static_cast<double>(detail::kMacEpoch);
  // Written as a negated comparison so that NaN, which fails every ordering test, ends here and
  // never reaches the integer casts below.
  if (!(unix_seconds > -kHeld)) return UtcTime::min();
  if (!(unix_seconds < kHeld)) return UtcTime::max();
  // floor keeps the fraction non-negative: -0.25 splits into -1 and 750000 microseconds. If
  // rounding gives a full 1000000, the addition carries it into the next second.
  const double whole = std::floor(seconds);
  const auto micros = static_cast<int64_t>(std::llround((seconds - whole) * 1e6));
  return UtcTime(chrono::seconds(detail::kMacEpoch + static_cast<int64_t>(whole))) + chrono::microseconds(micros);
}

namespace detail {

// Works in place: a=1, b=2, a=3 becomes a=3, b=2. Both branches must give the same result; the
// second avoids comparing each key with all earlier ones when there are many.
void merge_repeated_keys(std::vector<std::pair<std::string, Plist>>& items) {
  const size_t n = items.size();
  // A few keys: each against those before it.
  if (n <= kFewKeys) {
    for (size_t i = 1; i < items.size();) {
      size_t first = 0;
      while (first < i && items[first].first != items[i].first) ++first;
      if (first == i) {
        ++i;
        continue;
      }
      items[first].second = std::move(items[i].second);
      // `i` stays put, because the erase moves the next entry into this position.
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
  // More: the places sorted by key, equal keys in the order read.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = items[a].first.compare(items[b].first);
    // std::sort is not stable, so the index breaks ties. This makes the first place in a run the
    // earliest entry and the last place the latest.
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<bool> dropped(n, false);
  bool any = false;
  // For keys a, b, a the order is 0, 2, 1. The run of a covers places 0 and 2, so entry 0 takes
  // the value of entry 2 and entry 2 is dropped.
  for (size_t run = 0; run < n;) {
    size_t end = run + 1;
    while (end < n && items[order[end]].first == items[order[run]].first) ++end;
    if (end - run > 1) {
      any = true;
      items[order[run]].second = std::move(items[order[end - 1]].second);
      for (size_t k = run + 1; k < end; ++k) dropped[order[k]] = true;
    }
    run = end;
  }
  if (!any) return;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    // Entries that have not shifted are skipped, since moving a string or value onto itself could
    // lose its content.
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  // Done once after compacting, where an erase per duplicate would shift the tail each time.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
}

Error ReadMemory::over_limit() const {
  return Error(PlistError::OverLimit,
               "property list: needs more memory than this read allows (" + std::to_string(limit_) + " bytes)");
}

}  // namespace detail
// Null both when this is not a dictionary and when the key is absent.
const Plist* Plist::get(std::string_view key) const {
  auto* d = as_dict();
  return d ? d->find(key) : nullptr;
}

Result<Plist> parse_plist(std::string_view bytes, PlistReadCost* cost) { return parse_plist(bytes, {}, cost); }

Result<Plist> parse_plist(std::string_view bytes, PlistReadLimit limit, PlistReadCost* cost) {
  // Cleared before the checks, so a caller that reuses the object does not see an earlier read's
  // cost after an early error.
  if (cost) *cost = {};
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
    return Error(PlistError::Parse, "not a property list");
  // Both forms are read by our own readers, which count what they build
  // before they build it.
  if (detail::is_binary_plist(bytes)) return detail::parse_binary_plist(bytes, limit, cost);
  return detail::parse_xml_plist(bytes, limit, cost);
}

namespace {
// Passed as the size bound by the overloads that take none, so both kinds share one writer.
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
}  // namespace

Result<std::string> plist_to_xml(const Plist& p) { return detail::write_xml_plist(p, kUnbounded); }

std::string plist_xml_held_text(std::string_view text) { return detail::xml_held_text(text); }

std::string plist_to_binary(const Plist& p) { return detail::write_binary_plist(p, kUnbounded).value(); }

Result<std::string> plist_to_xml(const Plist& p, uint64_t max_bytes) { return detail::write_xml_plist(p, max_bytes); }
Result<std::string> plist_to_xml(const PlistDict& top, uint64_t max_bytes) {
  return detail::write_xml_plist(top, max_bytes);
}
Result<std::string> plist_to_binary(const Plist& p, uint64_t max_bytes) {
  return detail::write_binary_plist(p, max_bytes);
}
Result<std::string> plist_to_binary(const PlistDict& top, uint64_t max_bytes) {
  return detail::write_binary_plist(top, max_bytes);
}

Error detail::plist_too_long(uint64_t max_bytes) {
  return Error(PlistError::Type, fmt::format("the property list would be more than the {} bytes it may take", max_bytes));
}

}  // namespace vz
