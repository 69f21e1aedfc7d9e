#include "request_filter.h"

#include <chrono>

namespace admin {

namespace {

constexpr std::size_t kDayLength = 10;  // YYYY-MM-DD
constexpr std::size_t kMaxChannelLength = 64;
constexpr int kFirstYear = 1970;
constexpr std::int64_t kDayMs = 86'400'000;

bool digitsAt(const std::string& t, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
}

int number(const std::string& t, std::size_t from, std::size_t count) {
    int n = 0;
    for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (t[i] - '0');
    return n;
}

bool channelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

std::optional<std::int64_t> parseDay(const std::string& text) {
    if (text.size() != kDayLength || text[4] != '-' || text[7] != '-' || !digitsAt(text, 0, 4) ||
        !digitsAt(text, 5, 2) || !digitsAt(text, 8, 2)) {
        return std::nullopt;
    }
    using namespace std::chrono;
    year_month_day date{year{number(text, 0, 4)}, month{static_cast<unsigned>(number(text, 5, 2))},
                        day{static_cast<unsigned>(number(text, 8, 2))}};
    if (!date.ok() || date.year() < year{kFirstYear}) return std::nullopt;
    return duration_cast<milliseconds>(sys_days{date}.time_since_epoch()).count();
}

std::optional<std::string> parseFilter(const QueryParams& params, Filter& out) {
    Filter f;
    for (auto& [key, value] : params) {
        if (params.count(key) > 1) return "parameter '" + key + "' is given more than once";
        if (key == "from" || key == "to") {
            auto start = parseDay(value);
            if (!start) return key + ": expected a date as YYYY-MM-DD, got '" + value + "'";
            if (key == "from") {
                f.fromMs = *start;
            } else {
                f.toMs = *start + kDayMs;
            }
        } else if (key == "channel") {
            if (value.empty() || value.size() > kMaxChannelLength) {
                return "channel: expected 1 to 64 characters";
            }
            for (char c : value) {
                if (!channelChar(c)) return "channel: only letters, digits, '-', '_' and '.'";
            }
            f.channel = value;
        } else {
            return "unknown parameter '" + key + "' (known: from, to, channel)";
        }
    }
    if (f.fromMs && f.toMs && *f.fromMs >= *f.toMs) return "from is after to";
    out = std::move(f);
    return std::nullopt;
}

}  // namespace admin
