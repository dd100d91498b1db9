// The sanitizers' settings of a test, handed on to a program it starts.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace vz_test {

// Adds the sanitizer settings of this test's environment (suppressions,
// halting on the first report) to `env`, so the started program is checked
// as the test is; nothing outside a sanitizer run.
inline void add_sanitizer_options(std::vector<std::string>& env) {
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
}

}  // namespace vz_test
