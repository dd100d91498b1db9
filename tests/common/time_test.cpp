/*
 * Checks RFC 3339 text against UTC instants in both directions: formatting picks the number of
 * fraction digits, and parsing converts offsets and refuses text that is malformed or out of
 * range.
 */
#include <gtest/gtest.h>

#include "vz/time.hpp"

using namespace std::chrono;

// The fraction grows by groups of three digits: none for 0, three for 120 ms, nine for 1 ns.
TEST(Rfc3339, FractionDigitsFollowTheInstant) {
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2026-03-04T05:06:07Z"},
      {milliseconds(120), "2026-03-04T05:06:07.120Z"},
      {microseconds(123456), "2026-03-04T05:06:07.123456Z"},
      {nanoseconds(1), "2026-03-04T05:06:07.000000001Z"},
  };
  auto base = vz::UtcTime(sys_days{2026y / 3 / 4} + 5h + 6min + 7s);
  for (const auto& c : cases) {
    EXPECT_EQ(vz::format_rfc3339(base + c.extra), c.text);
    EXPECT_EQ(vz::parse_rfc3339(c.text), base + c.extra) << c.text;
  }
  // The micros form keeps its six digits even when the fraction is zero.
  EXPECT_EQ(vz::format_rfc3339_micros(base), "2026-03-04T05:06:07.000000Z");
}

TEST(Rfc3339, OffsetsConvertToUtc) {
  auto t = vz::parse_rfc3339("2026-03-04T07:06:07+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(vz::format_rfc3339(*t), "2026-03-04T05:06:07Z");
  // A negative offset is added: 00:30 at -01:00 is 01:30 UTC.
  EXPECT_EQ(vz::format_rfc3339(*vz::parse_rfc3339("2026-03-04T00:30:00-01:00")), "2026-03-04T01:30:00Z");
  // The last two are well formed, but their years lie outside the clock's range.
  for (const char* bad : {"", "2026-03-04", "2026-03-04T05:06:07", "2026-13-04T05:06:07Z",
                          "2026-02-30T05:06:07Z", "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07Zx",
                          "2026-03-04T25:06:07Z", "0024-03-04T05:06:07Z", "9999-12-31T23:59:59Z"})
    EXPECT_FALSE(vz::parse_rfc3339(bad)) << bad;
  // The clock's own range ends in 1677 and 2262.
  EXPECT_EQ(vz::format_rfc3339(*vz::parse_rfc3339("1700-01-01T00:00:00Z")), "1700-01-01T00:00:00Z");
  EXPECT_EQ(vz::format_rfc3339(*vz::parse_rfc3339("2262-01-01T00:00:00Z")), "2262-01-01T00:00:00Z");
}
