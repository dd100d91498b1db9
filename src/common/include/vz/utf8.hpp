// UTF-8 validity of byte strings (paths, names read from outside).
#pragma once

#include <string_view>

namespace vz {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

}  // namespace vz
