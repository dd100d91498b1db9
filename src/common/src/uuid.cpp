/*
 * Fills buffers from the kernel's random source and formats sixteen such bytes as a version 4
 * UUID; a source that fails ends the process, so no caller has to handle an error.
 */
#include "vz/uuid.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

namespace vz {

void os_random(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("the system random source failed\n", stderr);
      std::abort();
    }
    // getrandom may give fewer bytes than asked, so the loop goes on behind them.
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string uuid_v4() {
  uint8_t b[16];
  os_random(b, sizeof b);
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace vz
