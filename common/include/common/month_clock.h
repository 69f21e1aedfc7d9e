#pragma once
#include <cstdint>

#include "platform/clock.h"

namespace common {

// Milliseconds since the start of the current month in local time. It falls back when a
// month begins and follows clock changes, so deadlines and spans use platform::monotonicMs.
std::int64_t monthClockMs(const platform::LocalTime& t);
std::int64_t monthClockMs();

}  // namespace common
