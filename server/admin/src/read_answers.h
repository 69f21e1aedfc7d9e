#pragma once
// How the rows of either backend become the dashboard's answers: the SQL differs by dialect,
// what is done with its rows does not. A backend opens one snapshot a call and runs its own SQL
// texts in it; the functions below ask for them in turn and shape the rows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/read_queries.h"

namespace admin {

// The failed download's phase is this prefix and the Windows version's name.
inline constexpr std::string_view kGetexePrefix = "install.error_getexe.";

// One row of a result, whichever backend read it.
class Row {
  public:
    virtual ~Row() = default;
    virtual std::int64_t integer(int column) const = 0;
    virtual std::optional<std::int64_t> optionalInteger(int column) const = 0;
    virtual std::string text(int column) const = 0;
};

// A backend's open snapshot: runs one of its SQL texts with the filter bound, row by row;
// false on any error.
class Snapshot {
  public:
    virtual ~Snapshot() = default;
    virtual bool query(const char* sql, const Filter& filter,
                       const std::function<void(const Row&)>& onRow) = 0;
};

// A dialect's SQL texts and the columns each answers with. Rows of the "by day" ones come
// ordered by day.
struct QueryTexts {
    const char* sessionCount;       // count of the sessions opened in the range
    const char* commandCounts;      // code, count
    const char* fileCheckCounts;    // confirmed, rejected
    const char* timings;            // name, phase, count, total ms, failures; by name, phase
    const char* funnelByDay;        // day, stage (the phase or "confirmed"), sum
    const char* failuresByDay;      // day, phase, sum
    const char* osVersions;         // os, failed downloads; in the order shown
    const char* releases;           // id, channel, name, md5, size, added, revoked, confirmed,
                                    // rejected; by id
    const char* unmatchedRejected;  // count
};

// Each fills out only when every query of it succeeded.
bool readReport(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                const std::vector<std::string>& actionNames, Report& out);
bool readFunnelByDay(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                     std::vector<DayFunnel>& out);
bool readFailuresByDay(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                       std::vector<DayFailures>& out);
bool readTimings(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                 std::vector<TimingRow>& out);
bool readReleases(Snapshot& db, const QueryTexts& sql, const Filter& filter, Releases& out);
bool readOsVersions(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                    std::vector<OsCount>& out);

}  // namespace admin
