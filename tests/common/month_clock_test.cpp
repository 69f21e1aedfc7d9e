#include "common/month_clock.h"

#include <gtest/gtest.h>

TEST(MonthClock, CountsFromTheStartOfTheMonth) {
    struct Row {
        platform::LocalTime t;
        std::int64_t expected;
    } rows[] = {
        {{2026, 12, 1, 0, 0, 0, 0}, 86400000LL},
        {{2026, 12, 18, 13, 47, 23, 5}, ((((18LL * 24 + 13) * 60 + 47) * 60 + 23) * 1000 + 5)},
        {{2026, 1, 31, 23, 59, 59, 999}, 2764799999LL},
    };
    for (const auto& r : rows) EXPECT_EQ(common::monthClockMs(r.t), r.expected);
}
