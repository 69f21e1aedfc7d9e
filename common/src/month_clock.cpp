#include "common/month_clock.h"

namespace common {

std::int64_t monthClockMs(const platform::LocalTime& t) {
    std::int64_t v = t.day;
    v = v * 24 + t.hour;
    v = v * 60 + t.minute;
    v = v * 60 + t.second;
    return v * 1000 + t.milliseconds;
}

std::int64_t monthClockMs() { return monthClockMs(platform::localTime()); }

}  // namespace common
