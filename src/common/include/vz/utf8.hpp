// UTF-8 validity of byte strings (paths, names read from outside).
#pragma once

#include <string>
#include <string_view>

namespace vz {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

// `s` with each byte that does not start a well-formed sequence replaced by
// U+FFFD (one replacement per bad byte); well-formed sequences are kept.
std::string lossy_utf8(std::string_view s);
// The size of lossy_utf8(s), without making it.
size_t lossy_utf8_size(std::string_view s);

// Appends code point `cp` (at most U+10FFFF) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vz
