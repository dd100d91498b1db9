// The process's own figures from /proc/self/status, for the benchmarks that
// read their memory from outside the code they measure.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vz_test {

// A field of /proc/self/status ("VmRSS:", "VmHWM:"), in KiB.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

}  // namespace vz_test
