#pragma once
// A store file filled with a known set of install runs over two days and two channels, and
// the figures the dashboard must show for it.

#include <cstdint>
#include <filesystem>
#include <string>

namespace admin_test {

inline constexpr std::int64_t kDayMs = 86'400'000;

// The two days: dayA is the day before dayB. dayBStartMs is the first millisecond of dayB.
struct KnownRuns {
    std::int64_t dayBStartMs = 0;
    std::string dayA;
    std::string dayB;
};

// Writes the runs into a new store file at path (which must not exist yet).
KnownRuns writeKnownRuns(const std::filesystem::path& path, std::int64_t dayBStartMs);

// The first millisecond of today (UTC).
std::int64_t todayStartMs();

std::string isoDay(std::int64_t ms);

}  // namespace admin_test
