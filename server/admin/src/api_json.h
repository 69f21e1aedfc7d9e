#pragma once
// The API's JSON bodies, one function per endpoint.

#include <string>
#include <vector>

#include "admin/read_queries.h"
#include "metrics/live_metrics.h"

namespace admin {

// The same document as `zenk-server report --json`.
std::string reportJson(const Report& report);
std::string funnelJson(const std::vector<DayFunnel>& days);
std::string failuresJson(const std::vector<DayFailures>& days);
std::string timingsJson(const std::vector<TimingRow>& rows);
std::string releasesJson(const Releases& releases);
std::string osVersionsJson(const std::vector<OsCount>& rows);
std::string liveJson(const metrics::LiveSnapshot& live, double messagesPerSecond);
std::string errorJson(const std::string& message);

// The HTTP status a failure record stands for ("install.error.notfound" → "404"), or empty.
std::string httpStatusOf(const std::string& record);

}  // namespace admin
