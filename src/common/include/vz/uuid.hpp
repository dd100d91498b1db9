#pragma once

#include <string>

namespace vz {

// A random version-4 UUID, lower-case 8-4-4-4-12 hexadecimal, from the OS random source.
std::string uuid_v4();

// Fills `out` with `n` bytes from the OS random source (getrandom); aborts
// only when the kernel cannot give randomness at all.
void os_random(void* out, size_t n);

}  // namespace vz
