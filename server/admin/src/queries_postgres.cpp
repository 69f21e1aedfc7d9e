#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "admin/pg_read_queries.h"
#include "read_answers.h"
#include "store/postgres/pg_conn.h"

namespace admin {

namespace {

using store::postgres::Conn;
using store::postgres::integerAt;
using store::postgres::optionalIntegerAt;
using store::postgres::Params;
using store::postgres::PgResult;
using store::postgres::textAt;

// As the SQLite queries: a writer holding a lock longer than this makes the store not writable.
constexpr int kLockTimeoutMs = 1000;

// Every query binds the same parameters: $1 the first millisecond, $2 the end, $3 the channel or
// NULL, and, where the SQL reads it, $4 the action statistic's names as a JSON array.
#define ZENK_IN_CHANNEL                                                               \
    " ($3::text IS NULL OR e.session_key IN (SELECT f.session_key FROM file_checks f" \
    "  JOIN releases r ON r.id = f.release_id WHERE r.channel = $3::text)) "
#define ZENK_EVENT_FILTER " e.at_ms >= $1::bigint AND e.at_ms < $2::bigint AND" ZENK_IN_CHANNEL
#define ZENK_ACTION " e.name IN (SELECT jsonb_array_elements_text($4::jsonb)) "
// Whole seconds first, as SQLite's strftime reads them, so both name the same day.
#define ZENK_EVENT_DAY " to_char(to_timestamp(e.at_ms / 1000) AT TIME ZONE 'UTC', 'YYYY-MM-DD') "
#define ZENK_CLAMPED(column) " LEAST(GREATEST(" column ", 0), 2147483647) "
// Text is ordered bytewise, as on SQLite, whatever the database's collation.
#define ZENK_BYTEWISE " COLLATE \"C\" "

// The failure records as on SQLite; starts_with compares case and every character exactly
// (LIKE would read '_' as a wildcard).
#define ZENK_FAILURE_PHASE                                                         \
    " (starts_with(e.phase, 'install.error') OR starts_with(e.phase, 'errInst.') " \
    "  OR e.phase = 'install.runBigInstallerErr') "

constexpr const char* kFunnelByDaySql =
    "SELECT day, stage, SUM(n)::bigint FROM ("
    "  SELECT" ZENK_EVENT_DAY "AS day, e.phase AS stage," ZENK_CLAMPED("e.count") "AS n"
    "  FROM timings e WHERE e.phase IN ('install.run', 'install.downloadOk',"
    "  'install.runBigInstaller') AND" ZENK_ACTION "AND" ZENK_EVENT_FILTER
    "  UNION ALL"
    "  SELECT" ZENK_EVENT_DAY ", 'confirmed', 1 FROM file_checks e"
    "  WHERE e.confirmed <> 0 AND" ZENK_EVENT_FILTER
    ") AS stages GROUP BY day, stage ORDER BY day" ZENK_BYTEWISE;

// Sessions are counted by when they opened.
constexpr const char* kSessionCountSql =
    "SELECT COUNT(*) FROM sessions e"
    " WHERE e.opened_ms >= $1::bigint AND e.opened_ms < $2::bigint AND" ZENK_IN_CHANNEL;

constexpr const char* kCommandCountsSql =
    "SELECT e.code, COUNT(*) FROM commands e WHERE" ZENK_EVENT_FILTER
    "GROUP BY e.code ORDER BY e.code";

constexpr const char* kFileCheckCountsSql =
    "SELECT COUNT(*) FILTER (WHERE e.confirmed <> 0), COUNT(*) FILTER (WHERE e.confirmed = 0)"
    " FROM file_checks e WHERE" ZENK_EVENT_FILTER;

constexpr const char* kTimingsSql =
    "SELECT e.name, e.phase, SUM(" ZENK_CLAMPED("e.count") ")::bigint, SUM(" ZENK_CLAMPED(
        "e.total_ms") ")::bigint, SUM(" ZENK_CLAMPED("e.failures") ")::bigint FROM timings e"
    " WHERE" ZENK_EVENT_FILTER "GROUP BY e.name, e.phase"
    " ORDER BY e.name" ZENK_BYTEWISE ", e.phase" ZENK_BYTEWISE;

// Ordered outside: an output column's name cannot take a collation where it is defined.
constexpr const char* kFailuresByDaySql =
    "SELECT day, phase, n FROM ("
    "  SELECT" ZENK_EVENT_DAY "AS day, e.phase AS phase, SUM(" ZENK_CLAMPED("e.count")
    ")::bigint AS n FROM timings e"
    "  WHERE" ZENK_FAILURE_PHASE "AND" ZENK_ACTION "AND" ZENK_EVENT_FILTER "GROUP BY 1, 2"
    ") AS failures ORDER BY day" ZENK_BYTEWISE ", phase" ZENK_BYTEWISE;

constexpr const char* kOsVersionsSql =
    "SELECT substr(e.phase, 22), SUM(" ZENK_CLAMPED("e.count") ")::bigint AS n FROM timings e"
    " WHERE starts_with(e.phase, 'install.error_getexe.') AND" ZENK_ACTION
    "AND" ZENK_EVENT_FILTER " GROUP BY e.phase ORDER BY n DESC, substr(e.phase, 22)" ZENK_BYTEWISE;

// A release is listed when its channel passes the filter; its checks are those of the range.
constexpr const char* kReleasesSql =
    "SELECT r.id, r.channel, r.name, r.md5, r.size, r.added_ms, r.revoked_ms,"
    "  (SELECT COUNT(*) FROM file_checks e"
    "    WHERE e.release_id = r.id AND e.confirmed <> 0 AND" ZENK_EVENT_FILTER
    "),"
    "  (SELECT COUNT(*) FROM file_checks e"
    "    WHERE e.release_id = r.id AND e.confirmed = 0 AND" ZENK_EVENT_FILTER
    ")"
    " FROM releases r WHERE ($3::text IS NULL OR r.channel = $3::text) ORDER BY r.id";

constexpr const char* kUnmatchedRejectedSql =
    "SELECT COUNT(*) FROM file_checks e"
    " WHERE e.release_id IS NULL AND e.confirmed = 0 AND" ZENK_EVENT_FILTER;

// The tables the writer inserts into; a write lock on them is what it will ask for.
constexpr const char* kLockEventTables =
    "LOCK TABLE sessions, commands, file_checks, timings, notes, undecodable"
    " IN ROW EXCLUSIVE MODE";

static_assert(kGetexePrefix.size() + 1 == 22, "substr() above starts after the prefix");

constexpr QueryTexts kSql{kSessionCountSql, kCommandCountsSql, kFileCheckCountsSql,
                          kTimingsSql,      kFunnelByDaySql,   kFailuresByDaySql,
                          kOsVersionsSql,   kReleasesSql,      kUnmatchedRejectedSql};

Params paramsOf(const char* sql, const Filter& filter, const std::string& names) {
    using store::postgres::param;
    Params p{param(filter.fromMs.value_or(std::numeric_limits<std::int64_t>::min())),
             param(filter.toMs.value_or(std::numeric_limits<std::int64_t>::max())),
             filter.channel ? param(*filter.channel) : std::nullopt};
    // The server refuses a parameter the statement does not read.
    if (std::strstr(sql, "$4") != nullptr) p.push_back(param(names));
    return p;
}

class ResultRow : public Row {
  public:
    ResultRow(const PGresult* r, int row) : r_(r), row_(row) {}
    std::int64_t integer(int column) const override { return integerAt(r_, row_, column); }
    std::optional<std::int64_t> optionalInteger(int column) const override {
        return optionalIntegerAt(r_, row_, column);
    }
    std::string text(int column) const override { return textAt(r_, row_, column); }

  private:
    const PGresult* r_;
    int row_;
};

// A connection opened for one call, inside one read-only snapshot; closing it ends the
// transaction.
class Reader : public Snapshot {
  public:
    Reader(const std::string& connection, const std::string& names,
           std::chrono::milliseconds statementTimeout)
        : names_(names) {
        std::string error;
        ok_ =
            db_.open(connection).empty() &&
            db_.command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error) &&
            db_.command("SET LOCAL statement_timeout = " + std::to_string(statementTimeout.count()),
                        error);
    }
    explicit operator bool() const { return ok_; }

    bool query(const char* sql, const Filter& filter,
               const std::function<void(const Row&)>& onRow) override {
        std::string error;
        PgResult r = db_.exec(sql, paramsOf(sql, filter, names_), PGRES_TUPLES_OK, error);
        if (!r) return false;
        for (int i = 0; i < PQntuples(r.get()); ++i) onRow(ResultRow(r.get(), i));
        return true;
    }

  private:
    Conn db_;
    const std::string& names_;
    bool ok_ = false;
};

}  // namespace

PgReadQueries::PgReadQueries(std::string connection, std::vector<std::string> actionNames,
                             std::chrono::milliseconds statementTimeout)
    : connection_(std::move(connection)),
      actionNames_(std::move(actionNames)),
      statementTimeout_(statementTimeout),
      actionNamesJson_(nlohmann::json(actionNames_).dump()) {}

bool PgReadQueries::report(const Filter& filter, Report& out) {
    Reader r(connection_, actionNamesJson_, statementTimeout_);
    return r && readReport(r, kSql, filter, actionNames_, out);
}

bool PgReadQueries::funnelByDay(const Filter& filter, std::vector<DayFunnel>& out) {
    Reader r(connection_, actionNamesJson_, statementTimeout_);
    return r && readFunnelByDay(r, kSql, filter, out);
}

bool PgReadQueries::failuresByDay(const Filter& filter, std::vector<DayFailures>& out) {
    Reader r(connection_, actionNamesJson_, statementTimeout_);
    return r && readFailuresByDay(r, kSql, filter, out);
}

bool PgReadQueries::timings(const Filter& filter, std::vector<TimingRow>& out) {
    Reader r(connection_, actionNamesJson_, statementTimeout_);
    return r && readTimings(r, kSql, filter, out);
}

bool PgReadQueries::releases(const Filter& filter, Releases& out) {
    Reader r(connection_, actionNamesJson_, statementTimeout_);
    return r && readReleases(r, kSql, filter, out);
}

bool PgReadQueries::osVersions(const Filter& filter, std::vector<OsCount>& out) {
    Reader r(connection_, actionNamesJson_, statementTimeout_);
    return r && readOsVersions(r, kSql, filter, out);
}

bool PgReadQueries::writable() {
    // The transaction begins as the writer's do, so a standby or a database set read-only
    // answers false; the lock needs the writer's privileges and is given up after the timeout
    // while a migration holds the tables. Nothing is written, and the transaction is rolled
    // back (closing the connection would end it the same way).
    Conn db;
    if (!db.open(connection_).empty()) return false;
    std::string error;
    if (!db.command("BEGIN", error)) return false;
    PgResult readOnly =
        db.exec("SELECT current_setting('transaction_read_only')", {}, PGRES_TUPLES_OK, error);
    return readOnly && textAt(readOnly.get(), 0, 0) == "off" &&
           db.command("SET LOCAL lock_timeout = " + std::to_string(kLockTimeoutMs), error) &&
           db.command(kLockEventTables, error) && db.command("ROLLBACK", error);
}

}  // namespace admin
