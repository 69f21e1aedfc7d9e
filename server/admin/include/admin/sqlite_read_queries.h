#pragma once
// The dashboard's queries over the SQLite store file. Each call opens its own read-only
// connection, so the admin endpoint's threads never share one and never block the writer
// longer than one statement's read.

#include <filesystem>
#include <string>
#include <vector>

#include "admin/read_queries.h"

namespace admin {

class SqliteReadQueries : public ReadQueries {
  public:
    // actionNames: the names the installer's action records are counted under (the report
    // command's list); the funnel, the failures and the OS versions read only those.
    SqliteReadQueries(std::filesystem::path databaseFile, std::vector<std::string> actionNames);

    bool report(const Filter& filter, Report& out) override;
    bool funnelByDay(const Filter& filter, std::vector<DayFunnel>& out) override;
    bool failuresByDay(const Filter& filter, std::vector<DayFailures>& out) override;
    bool timings(const Filter& filter, std::vector<TimingRow>& out) override;
    bool releases(const Filter& filter, Releases& out) override;
    bool osVersions(const Filter& filter, std::vector<OsCount>& out) override;
    bool writable() override;

  private:
    std::filesystem::path file_;
    std::vector<std::string> actionNames_;
    std::string actionNamesJson_;  // bound as one parameter and read with json_each
};

}  // namespace admin
