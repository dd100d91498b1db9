// A hash of bytes that no sender can aim at: SipHash-1-3 under a key drawn
// once per process, so that values crafted to share a bucket of one run
// share none of another's.
#pragma once

#include <cstdint>
#include <string_view>

namespace vz {

uint64_t keyed_hash(std::string_view bytes);

}  // namespace vz
