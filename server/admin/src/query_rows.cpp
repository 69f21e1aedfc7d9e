#include "query_rows.h"

namespace admin {

void addFunnelRow(std::vector<DayFunnel>& days, const std::string& day, const std::string& stage,
                  std::int64_t n) {
    if (days.empty() || days.back().day != day) days.push_back({day, {}});
    Funnel& f = days.back().funnel;
    if (stage == "install.run") f.started = n;
    if (stage == "install.downloadOk") f.downloaded = n;
    if (stage == "install.runBigInstaller") f.launched = n;
    if (stage == "confirmed") f.confirmed = n;
}

void addFailureRow(std::vector<DayFailures>& days, const std::string& day, const std::string& phase,
                   std::int64_t n) {
    if (days.empty() || days.back().day != day) days.push_back({day, {}});
    days.back().counts[phase] = n;
}

}  // namespace admin
