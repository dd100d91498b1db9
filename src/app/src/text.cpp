/*
 * Provides text helpers at two levels: byte functions that act on ASCII only, and code point
 * functions that work on UTF-32. Text that needs the code point tests goes through `utf8_decode`,
 * is checked or trimmed there, and returns through `utf8_encode`. The results are new strings, and
 * no state is shared.
 */
#include "app/text.hpp"

namespace velto_zozevadir_lib {

// Bytes from 0x80 up stay unchanged, so UTF-8 sequences survive, and the locale has no influence.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Judges by the lead byte's top bits: 0xE2 >> 4 is 14, so 3. A continuation or invalid byte yields
// 1, so a scanning loop still advances.
size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 6) return 2;
  if ((lead >> 4) == 14) return 3;
  if ((lead >> 3) == 30) return 4;
  return 1;
}

std::u32string utf8_decode(std::string_view s) {
  // After `lossy_utf8` every sequence is well formed: only the bits remain to read.
  std::string valid = lossy_utf8(s);
  std::u32string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    auto lead = static_cast<unsigned char>(valid[i]);
    size_t n = utf8_sequence_length(lead);
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // The mask strips the length bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    char32_t cp = lead & kLeadBits[n];
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Picks the shortest form by range: 0xE9 becomes C3 A9. Surrogates and values above 0x10FFFF are
// not filtered, so callers must pass valid code points.
std::string utf8_encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// For text that is all white space, `b` reaches `e` and the result is empty.
std::u32string trim_white_space(std::u32string_view t) {
  size_t b = 0, e = t.size();
  while (b < e && is_white_space(t[b])) ++b;
  while (e > b && is_white_space(t[e - 1])) --e;
  return std::u32string(t.substr(b, e - b));
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace velto_zozevadir_lib
