#pragma once
// The sums an operator reads: the report command and, later, the dashboard. Every figure comes
// from the stored rows, so it can be recomputed at any time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace store {

struct ReportQuery {
    std::optional<std::int64_t> sinceMs;  // Unix milliseconds; rows at or after it
    // The names the installer's action statistic is reported under (see funnelNames).
    std::vector<std::string> actionNames;
};

struct TimingSum {
    std::string name;
    std::string phase;
    std::int64_t count = 0;
    std::int64_t totalMs = 0;
    std::int64_t failures = 0;
};

struct Funnel {
    std::int64_t started = 0;     // phase "install.run"
    std::int64_t downloaded = 0;  // phase "install.downloadOk"
    std::int64_t confirmed = 0;   // file checks answered true
    std::int64_t launched = 0;    // phase "install.runBigInstaller"
};

struct Report {
    std::int64_t sessions = 0;
    std::map<std::int32_t, std::int64_t> commands;  // code -> requests 117
    std::int64_t confirmed = 0;
    std::int64_t rejected = 0;
    std::vector<TimingSum> timings;  // by name, then phase
    Funnel funnel;
};

// The funnel's steps from the timings sums and the file checks.
Funnel funnelOf(const std::vector<TimingSum>& timings, const std::vector<std::string>& actionNames,
                std::int64_t confirmed);

}  // namespace store
