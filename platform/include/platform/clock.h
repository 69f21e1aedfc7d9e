#pragma once
#include <cstdint>

namespace platform {

// Monotonic milliseconds of the current loop (virtual under test): for every deadline and
// every timing span, so a clock adjustment can neither hang a request nor fake a duration.
std::uint64_t monotonicMs();

// Monotonic milliseconds of the real system, whatever loop is installed.
std::uint64_t systemMonotonicMs();

struct LocalTime {
    int year;
    int month;  // 1..12
    int day;    // 1..31
    int hour;
    int minute;
    int second;
    int milliseconds;
};

LocalTime localTime();

}  // namespace platform
