#pragma once
// The API's query parameters: from=YYYY-MM-DD, to=YYYY-MM-DD (UTC days, both included) and
// channel=<name>. Anything else is refused with a message that says what was wrong.

#include <map>
#include <optional>
#include <string>

#include "admin/read_queries.h"

namespace admin {

using QueryParams = std::multimap<std::string, std::string>;

// The error text, or nothing when out was filled.
std::optional<std::string> parseFilter(const QueryParams& params, Filter& out);

// Milliseconds of the start of a "YYYY-MM-DD" day, or nothing for anything but a real date.
std::optional<std::int64_t> parseDay(const std::string& text);

}  // namespace admin
