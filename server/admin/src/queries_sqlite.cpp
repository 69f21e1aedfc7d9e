#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "admin/sqlite_read_queries.h"
#include "query_rows.h"

namespace admin {

namespace {

constexpr int kBusyTimeoutMs = 1000;

// Every query binds the same four parameters: ?1 the first millisecond, ?2 the end, ?3 the
// channel or NULL, ?4 the action statistic's names as a JSON array. The fragments below are the
// only place they are used.
#define ZENK_IN_CHANNEL                                                         \
    " (?3 IS NULL OR e.session_key IN (SELECT f.session_key FROM file_checks f" \
    "  JOIN releases r ON r.id = f.release_id WHERE r.channel = ?3)) "
#define ZENK_EVENT_FILTER " e.at_ms >= ?1 AND e.at_ms < ?2 AND" ZENK_IN_CHANNEL
#define ZENK_ACTION " e.name IN (SELECT value FROM json_each(?4)) "
#define ZENK_EVENT_DAY " strftime('%Y-%m-%d', e.at_ms / 1000, 'unixepoch') "
// The client's counters are 32-bit; a stored value outside that range is clamped as the report
// command does, so the two never disagree.
#define ZENK_CLAMPED(column) " MIN(MAX(" column ", 0), 2147483647) "

// The failure records: each "install.error.…" and "install.error_getexe.…" value, the
// unprefixed "errInst.…" record, and a setup program the shell would not start. GLOB, not
// LIKE, because the names are case-sensitive.
#define ZENK_FAILURE_PHASE                                         \
    " (e.phase GLOB 'install.error*' OR e.phase GLOB 'errInst.*' " \
    "  OR e.phase = 'install.runBigInstallerErr') "

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

Db openDb(const std::filesystem::path& file, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return db;
}

Stmt prepare(sqlite3* db, const char* sql, const Filter& filter, const std::string& names) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
    Stmt stmt(raw);
    sqlite3_bind_int64(raw, 1, filter.fromMs.value_or(std::numeric_limits<std::int64_t>::min()));
    sqlite3_bind_int64(raw, 2, filter.toMs.value_or(std::numeric_limits<std::int64_t>::max()));
    if (filter.channel) {
        sqlite3_bind_text(raw, 3, filter.channel->data(), static_cast<int>(filter.channel->size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(raw, 3);
    }
    if (sqlite3_bind_parameter_count(raw) >= 4) {
        sqlite3_bind_text(raw, 4, names.data(), static_cast<int>(names.size()), SQLITE_TRANSIENT);
    }
    return stmt;
}

std::string text(sqlite3_stmt* s, int column) {
    auto p = sqlite3_column_text(s, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
             : std::string();
}

// Runs a prepared statement to its end, handing each row to onRow; false on any error.
template <typename OnRow>
bool eachRow(sqlite3_stmt* s, OnRow onRow) {
    if (!s) return false;
    for (;;) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return false;
        onRow(s);
    }
}

// A connection opened for one call.
class Reader {
  public:
    Reader(const std::filesystem::path& file, const std::string& names)
        : db_(openDb(file, SQLITE_OPEN_READONLY)), names_(names) {
        // One read transaction, so every figure of one answer comes from the same moment.
        if (db_ && sqlite3_exec(db_.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
            db_.reset();
        }
    }
    explicit operator bool() const { return db_ != nullptr; }

    template <typename OnRow>
    bool query(const char* sql, const Filter& filter, OnRow onRow) {
        Stmt stmt = prepare(db_.get(), sql, filter, names_);
        return eachRow(stmt.get(), onRow);
    }

  private:
    Db db_;  // closing it ends the read transaction
    const std::string& names_;
};

constexpr const char* kFunnelByDaySql =
    "SELECT day, stage, SUM(n) FROM ("
    "  SELECT" ZENK_EVENT_DAY "AS day, e.phase AS stage," ZENK_CLAMPED("e.count") "AS n"
    "  FROM timings e WHERE e.phase IN ('install.run', 'install.downloadOk',"
    "  'install.runBigInstaller') AND" ZENK_ACTION "AND" ZENK_EVENT_FILTER
    "  UNION ALL"
    "  SELECT" ZENK_EVENT_DAY ", 'confirmed', 1 FROM file_checks e"
    "  WHERE e.confirmed <> 0 AND" ZENK_EVENT_FILTER
    ") GROUP BY day, stage ORDER BY day";

// Sessions are counted by when they opened.
constexpr const char* kSessionCountSql =
    "SELECT COUNT(*) FROM sessions e"
    " WHERE e.opened_ms >= ?1 AND e.opened_ms < ?2 AND" ZENK_IN_CHANNEL;

constexpr const char* kCommandCountsSql =
    "SELECT e.code, COUNT(*) FROM commands e WHERE" ZENK_EVENT_FILTER
    "GROUP BY e.code ORDER BY e.code";

constexpr const char* kFileCheckCountsSql =
    "SELECT COALESCE(SUM(e.confirmed <> 0), 0), COALESCE(SUM(e.confirmed = 0), 0)"
    " FROM file_checks e WHERE" ZENK_EVENT_FILTER;

constexpr const char* kTimingsSql =
    "SELECT e.name, e.phase, SUM(" ZENK_CLAMPED("e.count") "), SUM(" ZENK_CLAMPED("e.total_ms")
    "), SUM(" ZENK_CLAMPED("e.failures") ") FROM timings e"
    " WHERE" ZENK_EVENT_FILTER "GROUP BY e.name, e.phase ORDER BY e.name, e.phase";

constexpr const char* kFailuresByDaySql =
    "SELECT" ZENK_EVENT_DAY "AS day, e.phase, SUM(" ZENK_CLAMPED("e.count") ")"
    " FROM timings e WHERE" ZENK_FAILURE_PHASE "AND" ZENK_ACTION "AND" ZENK_EVENT_FILTER
    " GROUP BY day, e.phase ORDER BY day, e.phase";

constexpr const char* kOsVersionsSql =
    "SELECT substr(e.phase, 22), SUM(" ZENK_CLAMPED("e.count") ") FROM timings e"
    " WHERE e.phase GLOB 'install.error_getexe.*' AND" ZENK_ACTION "AND" ZENK_EVENT_FILTER
    " GROUP BY e.phase ORDER BY 2 DESC, 1";

// A release is listed when its channel passes the filter; its checks are those of the range.
constexpr const char* kReleasesSql =
    "SELECT r.id, r.channel, r.name, r.md5, r.size, r.added_ms, r.revoked_ms,"
    "  (SELECT COUNT(*) FROM file_checks e"
    "    WHERE e.release_id = r.id AND e.confirmed <> 0 AND" ZENK_EVENT_FILTER
    "),"
    "  (SELECT COUNT(*) FROM file_checks e"
    "    WHERE e.release_id = r.id AND e.confirmed = 0 AND" ZENK_EVENT_FILTER
    ")"
    " FROM releases r WHERE (?3 IS NULL OR r.channel = ?3) ORDER BY r.id";

constexpr const char* kUnmatchedRejectedSql =
    "SELECT COUNT(*) FROM file_checks e"
    " WHERE e.release_id IS NULL AND e.confirmed = 0 AND" ZENK_EVENT_FILTER;

static_assert(kGetexePrefix.size() + 1 == 22, "substr() above starts after the prefix");

}  // namespace

SqliteReadQueries::SqliteReadQueries(std::filesystem::path databaseFile,
                                     std::vector<std::string> actionNames)
    : file_(std::move(databaseFile)),
      actionNames_(std::move(actionNames)),
      actionNamesJson_(nlohmann::json(actionNames_).dump()) {}

bool SqliteReadQueries::report(const Filter& filter, Report& out) {
    Reader r(file_, actionNamesJson_);
    if (!r) return false;
    Report result;
    bool ok = r.query(kSessionCountSql, filter, [&](sqlite3_stmt* s) {
        result.sessions = sqlite3_column_int64(s, 0);
    }) && r.query(kCommandCountsSql, filter, [&](sqlite3_stmt* s) {
        result.commands[static_cast<std::int32_t>(sqlite3_column_int64(s, 0))] =
            sqlite3_column_int64(s, 1);
    }) && r.query(kFileCheckCountsSql, filter, [&](sqlite3_stmt* s) {
        result.confirmed = sqlite3_column_int64(s, 0);
        result.rejected = sqlite3_column_int64(s, 1);
    }) && r.query(kTimingsSql, filter, [&](sqlite3_stmt* s) {
        result.timings.push_back({text(s, 0), text(s, 1), sqlite3_column_int64(s, 2),
                                  sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4)});
    });
    if (!ok) return false;
    result.funnel = store::funnelOf(result.timings, actionNames_, result.confirmed);
    out = std::move(result);
    return true;
}

bool SqliteReadQueries::funnelByDay(const Filter& filter, std::vector<DayFunnel>& out) {
    Reader r(file_, actionNamesJson_);
    if (!r) return false;
    std::vector<DayFunnel> days;
    bool ok = r.query(kFunnelByDaySql, filter, [&](sqlite3_stmt* s) {
        addFunnelRow(days, text(s, 0), text(s, 1), sqlite3_column_int64(s, 2));
    });
    if (!ok) return false;
    out = std::move(days);
    return true;
}

bool SqliteReadQueries::failuresByDay(const Filter& filter, std::vector<DayFailures>& out) {
    Reader r(file_, actionNamesJson_);
    if (!r) return false;
    std::vector<DayFailures> days;
    bool ok = r.query(kFailuresByDaySql, filter, [&](sqlite3_stmt* s) {
        addFailureRow(days, text(s, 0), text(s, 1), sqlite3_column_int64(s, 2));
    });
    if (!ok) return false;
    out = std::move(days);
    return true;
}

bool SqliteReadQueries::timings(const Filter& filter, std::vector<TimingRow>& out) {
    Reader r(file_, actionNamesJson_);
    if (!r) return false;
    std::vector<TimingRow> rows;
    bool ok = r.query(kTimingsSql, filter, [&](sqlite3_stmt* s) {
        rows.push_back({text(s, 0), text(s, 1), sqlite3_column_int64(s, 2),
                        sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4)});
    });
    if (!ok) return false;
    out = std::move(rows);
    return true;
}

bool SqliteReadQueries::releases(const Filter& filter, Releases& out) {
    Reader r(file_, actionNamesJson_);
    if (!r) return false;
    Releases result;
    bool ok = r.query(kReleasesSql, filter, [&](sqlite3_stmt* s) {
        ReleaseRow row;
        row.id = sqlite3_column_int64(s, 0);
        row.channel = text(s, 1);
        row.name = text(s, 2);
        row.md5 = text(s, 3);
        row.size = sqlite3_column_int64(s, 4);
        row.publishedMs = sqlite3_column_int64(s, 5);
        if (sqlite3_column_type(s, 6) != SQLITE_NULL) {
            row.revokedMs = sqlite3_column_int64(s, 6);
        }
        row.confirmed = sqlite3_column_int64(s, 7);
        row.rejected = sqlite3_column_int64(s, 8);
        result.releases.push_back(std::move(row));
    }) && r.query(kUnmatchedRejectedSql, filter, [&](sqlite3_stmt* s) {
        result.unmatchedRejected = sqlite3_column_int64(s, 0);
    });
    if (!ok) return false;
    out = std::move(result);
    return true;
}

bool SqliteReadQueries::osVersions(const Filter& filter, std::vector<OsCount>& out) {
    Reader r(file_, actionNamesJson_);
    if (!r) return false;
    std::vector<OsCount> rows;
    bool ok = r.query(kOsVersionsSql, filter, [&](sqlite3_stmt* s) {
        rows.push_back({text(s, 0), sqlite3_column_int64(s, 1)});
    });
    if (!ok) return false;
    out = std::move(rows);
    return true;
}

bool SqliteReadQueries::writable() {
    // BEGIN IMMEDIATE takes the write lock without changing anything: it fails on a read-only
    // file, a full or missing disk's journal, or a writer that holds the lock past the timeout.
    Db db = openDb(file_, SQLITE_OPEN_READWRITE);
    if (!db || sqlite3_db_readonly(db.get(), "main") != 0) return false;
    if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    return sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace admin
