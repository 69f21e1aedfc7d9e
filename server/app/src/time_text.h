#pragma once
// Dates and times as the command line shows and reads them: UTC, ISO 8601.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

std::int64_t unixNowMs();
std::string isoTime(std::int64_t unixMs);  // 2027-01-01T17:00:00Z
// "YYYY-MM-DD" → Unix ms of that day's start in UTC; nothing for anything else.
std::optional<std::int64_t> parseDay(std::string_view text);

}  // namespace app
