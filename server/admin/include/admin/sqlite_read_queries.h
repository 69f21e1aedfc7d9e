#pragma once
// The dashboard's queries over the SQLite store file. Each call opens its own read-only
// connection, so the admin endpoint's threads never share one and never block the writer
// longer than one statement's read.

#include <filesystem>

#include "admin/read_queries.h"

namespace admin {

class SqliteReadQueries : public ReadQueries {
  public:
    explicit SqliteReadQueries(std::filesystem::path databaseFile);

    bool report(const Filter& filter, Report& out) override;
    bool funnelByDay(const Filter& filter, std::vector<DayFunnel>& out) override;
    bool failuresByDay(const Filter& filter, std::vector<DayFailures>& out) override;
    bool timings(const Filter& filter, std::vector<TimingRow>& out) override;
    bool releases(const Filter& filter, Releases& out) override;
    bool osVersions(const Filter& filter, std::vector<OsCount>& out) override;
    bool writable() override;

  private:
    std::filesystem::path file_;
};

}  // namespace admin
