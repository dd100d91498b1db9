// UTC instants and their RFC 3339 text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vz {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// "2026-01-02T03:04:05Z", with a fraction only when the instant has one:
// three digits for whole milliseconds, six for whole microseconds, else nine.
std::string format_rfc3339(UtcTime t);

// Always six decimals ("...05.123456Z"), as the log lines have them.
std::string format_rfc3339_micros(UtcTime t);

// Any RFC 3339 date-time (with "Z" or a numeric offset), converted to UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace vz
