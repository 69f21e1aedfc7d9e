#pragma once
// The dashboard's queries over the shared PostgreSQL store. Each call opens its own connection
// and reads in one read-only snapshot, so the admin endpoint's threads never share one, every
// figure of an answer comes from the same moment, and a database that is back after an outage
// is read again at the next call.

#include <chrono>
#include <string>
#include <vector>

#include "admin/read_queries.h"

namespace admin {

class PgReadQueries : public ReadQueries {
  public:
    // A statement that runs (or waits for a lock) longer is cancelled and its call fails: a
    // database that is up but stuck must not hold an admin handler thread for good.
    static constexpr std::chrono::milliseconds kStatementTimeout{10000};

    // connection: the configuration's postgresql:// text. actionNames as for SqliteReadQueries.
    PgReadQueries(std::string connection, std::vector<std::string> actionNames,
                  std::chrono::milliseconds statementTimeout = kStatementTimeout);

    bool report(const Filter& filter, Report& out) override;
    bool funnelByDay(const Filter& filter, std::vector<DayFunnel>& out) override;
    bool failuresByDay(const Filter& filter, std::vector<DayFailures>& out) override;
    bool timings(const Filter& filter, std::vector<TimingRow>& out) override;
    bool releases(const Filter& filter, Releases& out) override;
    bool osVersions(const Filter& filter, std::vector<OsCount>& out) override;
    bool writable() override;

  private:
    std::string connection_;
    std::vector<std::string> actionNames_;
    std::chrono::milliseconds statementTimeout_;
    std::string actionNamesJson_;  // bound as one parameter and read with jsonb_array_elements
};

}  // namespace admin
