// UTF-8 validity, repair and encoding.
#include "vz/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace vz {

// Decodes each sequence to its code point as it goes, since bit patterns alone would let overlong
// forms and surrogates through. An empty view is valid.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Needs the last continuation byte to exist: E2 82 at the end has i = 0, n = 2 and size 2, so
    // it is refused before s[2] is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      uint8_t cc = uint8_t(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Refuses values that a shorter form could hold (C0 80 decodes to 0, below 0x80), values past
    // the last code point, and UTF-16 surrogates (ED A0 80 decodes to 0xD800).
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {

// The pieces lossy_utf8 makes of `s`, in order: each well-formed sequence,
// and an empty view for each byte that does not start one.
template <class Put>
void each_lossy_piece(std::string_view s, Put put) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    // The length comes from the lead byte alone. A stray continuation or bad lead byte gets 1 and
    // then fails the validity check.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      put(s.substr(i, len));
      i += len;
    } else {
      put(std::string_view());
      // Moves one byte only, so that a good sequence right after a broken one is kept: E2 82 41
      // gives two replacements, then "A".
      ++i;
    }
  }
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  // The size pass walks the same pieces as the append below, so the reservation is exact.
  out.reserve(lossy_utf8_size(s));
  each_lossy_piece(s, [&](std::string_view piece) { out += piece.empty() ? kReplacement : piece; });
  return out;
}

size_t lossy_utf8_size(std::string_view s) {
  size_t n = 0;
  each_lossy_piece(s, [&](std::string_view piece) { n += piece.empty() ? kReplacement.size() : piece.size(); });
  return n;
}

// The ranges pick the shortest form, as validity demands. 0x20AC takes three bytes: E2, 82, AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vz
