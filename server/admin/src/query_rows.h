#pragma once
// How both backends' rows become the answers: the SQL differs by dialect, the shaping does not.
// Rows arrive ordered by day, so a day's rows are next to each other.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/read_queries.h"

namespace admin {

// The failed download's phase is this prefix and the Windows version's name.
inline constexpr std::string_view kGetexePrefix = "install.error_getexe.";

// One (day, funnel stage, sum) row; the stage is the timings' phase or "confirmed".
void addFunnelRow(std::vector<DayFunnel>& days, const std::string& day, const std::string& stage,
                  std::int64_t n);

// One (day, failure phase, sum) row.
void addFailureRow(std::vector<DayFailures>& days, const std::string& day, const std::string& phase,
                   std::int64_t n);

}  // namespace admin
