// What the simulated phone and multiplexer remember of the requests they were
// sent, in bounded memory: a long run of large requests (file writes of a
// megabyte, say, or arrays of many small values) keeps only the first bytes
// of each large value, the first items of each long array, and only the
// newest entries. Sizes count each value's own object as well as its texts
// and data, so a request of many small values weighs what it holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "vz/plist.hpp"

namespace fakes::phone {

// What one value of a logged request weighs before its texts and data.
inline constexpr size_t kLoggedNodeBytes = sizeof(vz::Plist);
// The bytes kept of one logged request.
inline constexpr size_t kLoggedRequestBytes = 64 * 1024;
// The bytes that one log keeps in all.
inline constexpr size_t kRequestLogBytes = 16 * 1024 * 1024;

// `request` cut so that it holds at most kLoggedRequestBytes: the first
// values whole, later texts and data cut or emptied, later items and entries
// left out.
vz::PlistDict trimmed_request(const vz::PlistDict& request);
// The bytes `request` holds: each value's own object, the keys, texts and
// data.
size_t request_bytes(const vz::PlistDict& request);

// Appends to `log` (whose entries hold `held` bytes), first dropping
// the oldest quarter while the log holds `limit` entries or more than
// kRequestLogBytes.
template <class Entry, class Bytes>
void append_bounded(std::vector<Entry>& log, size_t& held, Entry entry, size_t limit, Bytes bytes_of) {
  held += bytes_of(entry);
  log.push_back(std::move(entry));
  while (log.size() > 1 && (log.size() > limit || held > kRequestLogBytes)) {
    const size_t drop = std::max<size_t>(1, log.size() / 4);
    for (size_t i = 0; i < drop; ++i) held -= bytes_of(log[i]);
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

}  // namespace fakes::phone
