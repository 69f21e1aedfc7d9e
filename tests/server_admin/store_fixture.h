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

// The name the runs' action records are reported under.
inline constexpr const char* kKnownRunsAction = "action";

// Writes the runs through the store into a new store in dataDir; throws when the store refuses.
KnownRuns writeKnownRuns(const std::filesystem::path& dataDir, std::int64_t dayBStartMs);

// The store's file in dataDir.
std::filesystem::path storeFile(const std::filesystem::path& dataDir);

// The first millisecond of today (UTC).
std::int64_t todayStartMs();

std::string isoDay(std::int64_t ms);

}  // namespace admin_test
