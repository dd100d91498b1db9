// Small text helpers: ASCII case, trimming, UTF-8 sequences, Unicode scalar
// values and the white space and control characters of user input.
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

// The ASCII digits of a text, in order.
std::string digits_only(std::string_view text);

// Unicode scalar values of UTF-8 text (an invalid byte becomes U+FFFD).
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
bool is_control(char32_t c);       // U+0000..U+001F, U+007F..U+009F
bool is_white_space(char32_t c);   // Unicode White_Space
std::u32string trim_white_space(std::u32string_view text);

}  // namespace velto_zozevadir_lib
