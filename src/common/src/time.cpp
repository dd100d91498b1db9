/*
 * Converts between nanosecond UTC instants and RFC 3339 text. Both formatters take the date and
 * time down to whole seconds from one helper and add their own fraction and Z. The parser checks
 * fixed positions from left to right, applies the offset, and returns nullopt for malformed text
 * or an instant outside the clock's range.
 */
#include "vz/time.hpp"

#include <cstdio>

namespace vz {

using namespace std::chrono;

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

// Rounds down rather than toward zero, so the nanoseconds handed back are 0 to 999999999 even
// before 1970: one nanosecond before the epoch gives 23:59:59 and 999999999.
std::string date_time_part(UtcTime t, long long& nanos_out) {
  auto secs = floor<seconds>(t);
  nanos_out = (t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace

std::string format_rfc3339(UtcTime t) {
  long long ns = 0;
  std::string out = date_time_part(t, ns);
  char frac[32];  // room for any long long
  // Picks the shortest of no, 3, 6 or 9 digits that loses nothing: 1500000 ns prints as .001500.
  if (ns == 0) {
  } else if (ns % 1000000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03lld", ns / 1000000);
    out += frac;
  } else if (ns % 1000 == 0) {
    std::snprintf(frac, sizeof frac, ".%06lld", ns / 1000);
    out += frac;
  } else {
    std::snprintf(frac, sizeof frac, ".%09lld", ns);
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_micros(UtcTime t) {
  long long ns = 0;
  std::string out = date_time_part(t, ns);
  char frac[32];  // room for any long long
  // Division drops the rest: 1999 ns prints as .000001.
  std::snprintf(frac, sizeof frac, ".%06lldZ", ns / 1000);
  return out + frac;
}

namespace {

// Reads exactly n digits with no sign or space; out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The 20-character minimum is what makes the fixed indexes up to s[16] below valid.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are accepted but add nothing, as scale has reached 0; .25 gives
      // 250000000.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long long offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_secs = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (se == 60) se = 59;  // leap second: the nearest instant we can hold
  // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00.
  auto secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{offset_secs};
  // The clock counts nanoseconds in 64 bits: years outside about 1678..2261
  // do not fit (the conversion would overflow).
  constexpr auto kLimit = duration_cast<seconds>(nanoseconds::max());
  // Compared in whole seconds, before the cast could overflow; the strict bounds leave room for
  // the fraction added afterwards.
  if (secs.time_since_epoch() >= kLimit || secs.time_since_epoch() <= -kLimit) return std::nullopt;
  return time_point_cast<nanoseconds>(secs) + nanoseconds{nanos};
}

}  // namespace vz
