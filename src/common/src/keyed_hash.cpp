// SipHash-1-3 under a key drawn once per process.
#include "vz/keyed_hash.hpp"

#include <cstring>
#include <random>

namespace vz {

namespace {

struct SipKey {
  uint64_t k0, k1;
};

const SipKey& process_key() {
  // A function-local static is initialized once even when threads race here. Hashes differ from
  // one process to the next, so they must not be stored or sent elsewhere.
  static const SipKey key = [] {
    std::random_device device;
    auto draw = [&] { return (uint64_t{device()} << 32) ^ device(); };
    return SipKey{draw(), draw()};
  }();
  return key;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

uint64_t keyed_hash(std::string_view bytes) {
  const SipKey& k = process_key();
  uint64_t v0 = k.k0 ^ 0x736f6d6570736575ULL, v1 = k.k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k.k0 ^ 0x6c7967656e657261ULL, v3 = k.k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  };
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    std::memcpy(&m, bytes.data() + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // With n = 11, the three bytes left over fill bits 0 to 23 and the length 11 sits in bits 56 to
  // 63.
  uint64_t last = uint64_t{n & 0xFF} << 56;
  // Without the unsigned cast a byte of 0x80 or more would be sign-extended over the higher bits.
  for (size_t j = 0; i + j < n; ++j) last |= uint64_t{static_cast<unsigned char>(bytes[i + j])} << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace vz
