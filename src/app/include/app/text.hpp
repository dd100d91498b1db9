// Small text helpers of the phone code: ASCII case, trimming, UTF-8 sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vz/utf8.hpp"

namespace velto_zozevadir_lib {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// `s` without leading and trailing ASCII white space (space, \t \n \v \f \r).
std::string trim(std::string_view s);
// The length of the UTF-8 sequence that `lead` starts (1 for a stray byte).
size_t utf8_sequence_length(unsigned char lead);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD (common's helper).
using vz::lossy_utf8;

}  // namespace velto_zozevadir_lib
