#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "admin/sqlite_read_queries.h"

namespace admin {

namespace {

constexpr int kBusyTimeoutMs = 1000;

// Every query binds the same three parameters: ?1 the first millisecond, ?2 the end, ?3 the
// channel or NULL. The WHERE fragments below are the only place they are used.
#define ZENK_EVENT_FILTER " e.at_ms >= ?1 AND e.at_ms < ?2 AND (?3 IS NULL OR s.channel = ?3) "
#define ZENK_EVENT_DAY " strftime('%Y-%m-%d', e.at_ms / 1000, 'unixepoch') "

// The failure records: each "install.error.…" and "install.error_getexe.…" value, the
// unprefixed "errInst.…" record, and a setup program the shell would not start. GLOB, not
// LIKE, because the names are case-sensitive.
#define ZENK_FAILURE_PHASE                                         \
    " (e.phase GLOB 'install.error*' OR e.phase GLOB 'errInst.*' " \
    "  OR e.phase = 'install.runBigInstallerErr') "

constexpr std::string_view kGetexePrefix = "install.error_getexe.";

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

Stmt prepare(sqlite3* db, const char* sql, const Filter& filter) {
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
    explicit Reader(const std::filesystem::path& file) : db_(openDb(file, SQLITE_OPEN_READONLY)) {}
    explicit operator bool() const { return db_ != nullptr; }

    template <typename OnRow>
    bool query(const char* sql, const Filter& filter, OnRow onRow) {
        Stmt stmt = prepare(db_.get(), sql, filter);
        return eachRow(stmt.get(), onRow);
    }

  private:
    Db db_;
};

constexpr const char* kFunnelByDaySql =
    "SELECT day, stage, COUNT(DISTINCT session) FROM ("
    "  SELECT" ZENK_EVENT_DAY
    "AS day, e.code AS stage, e.session AS session"
    "  FROM commands e LEFT JOIN sessions s ON s.id = e.session"
    "  WHERE e.code IN (23, 1, 10) AND" ZENK_EVENT_FILTER
    "  UNION ALL"
    "  SELECT" ZENK_EVENT_DAY
    ", -1, e.session"
    "  FROM file_checks e LEFT JOIN sessions s ON s.id = e.session"
    "  WHERE e.confirmed = 1 AND" ZENK_EVENT_FILTER ") GROUP BY day, stage ORDER BY day";

constexpr const char* kFunnelTotalSql =
    "SELECT stage, COUNT(DISTINCT session) FROM ("
    "  SELECT e.code AS stage, e.session AS session"
    "  FROM commands e LEFT JOIN sessions s ON s.id = e.session"
    "  WHERE e.code IN (23, 1, 10) AND" ZENK_EVENT_FILTER
    "  UNION ALL"
    "  SELECT -1, e.session FROM file_checks e LEFT JOIN sessions s ON s.id = e.session"
    "  WHERE e.confirmed = 1 AND" ZENK_EVENT_FILTER ") GROUP BY stage";

constexpr std::int64_t kStageConfirmed = -1;
constexpr std::int64_t kCommandStarted = 23;
constexpr std::int64_t kCommandDownloaded = 1;
constexpr std::int64_t kCommandLaunched = 10;

void addStage(Funnel& f, std::int64_t stage, std::int64_t n) {
    switch (stage) {
        case kCommandStarted:
            f.started = n;
            break;
        case kCommandDownloaded:
            f.downloaded = n;
            break;
        case kCommandLaunched:
            f.launched = n;
            break;
        case kStageConfirmed:
            f.confirmed = n;
            break;
        default:
            break;
    }
}

// Sessions are counted by when they opened; the filter's event column is opened_ms there.
constexpr const char* kSessionCountSql =
    "SELECT COUNT(*) FROM sessions s"
    " WHERE s.opened_ms >= ?1 AND s.opened_ms < ?2 AND (?3 IS NULL OR s.channel = ?3)";

constexpr const char* kCommandCountsSql =
    "SELECT e.code, COUNT(*) FROM commands e LEFT JOIN sessions s ON s.id = e.session"
    " WHERE" ZENK_EVENT_FILTER "GROUP BY e.code ORDER BY e.code";

constexpr const char* kFileCheckCountsSql =
    "SELECT COALESCE(SUM(e.confirmed = 1), 0), COALESCE(SUM(e.confirmed = 0), 0)"
    " FROM file_checks e LEFT JOIN sessions s ON s.id = e.session WHERE" ZENK_EVENT_FILTER;

constexpr const char* kTimingsSql =
    "SELECT e.name, e.phase, SUM(e.count), SUM(e.total), SUM(e.failures)"
    " FROM timings e LEFT JOIN sessions s ON s.id = e.session"
    " WHERE" ZENK_EVENT_FILTER "GROUP BY e.name, e.phase ORDER BY e.name, e.phase";

constexpr const char* kFailuresByDaySql = "SELECT" ZENK_EVENT_DAY
                                          "AS day, e.phase, SUM(e.count)"
                                          " FROM timings e LEFT JOIN sessions s ON s.id = e.session"
                                          " WHERE" ZENK_FAILURE_PHASE "AND" ZENK_EVENT_FILTER
                                          " GROUP BY day, e.phase ORDER BY day, e.phase";

constexpr const char* kOsVersionsSql =
    "SELECT substr(e.phase, 22), SUM(e.count)"
    " FROM timings e LEFT JOIN sessions s ON s.id = e.session"
    " WHERE e.phase GLOB 'install.error_getexe.*' AND" ZENK_EVENT_FILTER
    " GROUP BY e.phase ORDER BY 2 DESC, 1";

// A release is listed when its channel passes the filter; its checks are those of the range.
constexpr const char* kReleasesSql =
    "SELECT r.id, r.channel, r.version, r.name, r.md5, r.size, r.published_ms, r.revoked_ms,"
    "  (SELECT COUNT(*) FROM file_checks e LEFT JOIN sessions s ON s.id = e.session"
    "    WHERE e.release_id = r.id AND e.confirmed = 1 AND" ZENK_EVENT_FILTER
    "),"
    "  (SELECT COUNT(*) FROM file_checks e LEFT JOIN sessions s ON s.id = e.session"
    "    WHERE e.release_id = r.id AND e.confirmed = 0 AND" ZENK_EVENT_FILTER
    ")"
    " FROM releases r WHERE (?3 IS NULL OR r.channel = ?3) ORDER BY r.id";

constexpr const char* kUnmatchedRejectedSql =
    "SELECT COUNT(*) FROM file_checks e LEFT JOIN sessions s ON s.id = e.session"
    " WHERE e.release_id IS NULL AND e.confirmed = 0 AND" ZENK_EVENT_FILTER;

static_assert(kGetexePrefix.size() + 1 == 22, "substr() above starts after the prefix");

}  // namespace

SqliteReadQueries::SqliteReadQueries(std::filesystem::path databaseFile)
    : file_(std::move(databaseFile)) {}

bool SqliteReadQueries::report(const Filter& filter, Report& out) {
    Reader r(file_);
    if (!r) return false;
    Report result;
    bool ok = r.query(kSessionCountSql, filter, [&](sqlite3_stmt* s) {
        result.sessions = sqlite3_column_int64(s, 0);
    }) && r.query(kCommandCountsSql, filter, [&](sqlite3_stmt* s) {
        result.commands[sqlite3_column_int64(s, 0)] = sqlite3_column_int64(s, 1);
    }) && r.query(kFileCheckCountsSql, filter, [&](sqlite3_stmt* s) {
        result.confirmed = sqlite3_column_int64(s, 0);
        result.rejected = sqlite3_column_int64(s, 1);
    }) && r.query(kFunnelTotalSql, filter, [&](sqlite3_stmt* s) {
        addStage(result.funnel, sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
    });
    if (!ok || !timings(filter, result.timings)) return false;
    out = std::move(result);
    return true;
}

bool SqliteReadQueries::funnelByDay(const Filter& filter, std::vector<DayFunnel>& out) {
    Reader r(file_);
    if (!r) return false;
    std::vector<DayFunnel> days;
    bool ok = r.query(kFunnelByDaySql, filter, [&](sqlite3_stmt* s) {
        auto day = text(s, 0);
        if (days.empty() || days.back().day != day) days.push_back({day, {}});
        addStage(days.back().funnel, sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2));
    });
    if (!ok) return false;
    out = std::move(days);
    return true;
}

bool SqliteReadQueries::failuresByDay(const Filter& filter, std::vector<DayFailures>& out) {
    Reader r(file_);
    if (!r) return false;
    std::vector<DayFailures> days;
    bool ok = r.query(kFailuresByDaySql, filter, [&](sqlite3_stmt* s) {
        auto day = text(s, 0);
        if (days.empty() || days.back().day != day) days.push_back({day, {}});
        days.back().counts[text(s, 1)] = sqlite3_column_int64(s, 2);
    });
    if (!ok) return false;
    out = std::move(days);
    return true;
}

bool SqliteReadQueries::timings(const Filter& filter, std::vector<TimingRow>& out) {
    Reader r(file_);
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
    Reader r(file_);
    if (!r) return false;
    Releases result;
    bool ok = r.query(kReleasesSql, filter, [&](sqlite3_stmt* s) {
        ReleaseRow row;
        row.id = sqlite3_column_int64(s, 0);
        row.channel = text(s, 1);
        row.version = text(s, 2);
        row.name = text(s, 3);
        row.md5 = text(s, 4);
        row.size = sqlite3_column_int64(s, 5);
        row.publishedMs = sqlite3_column_int64(s, 6);
        if (sqlite3_column_type(s, 7) != SQLITE_NULL) {
            row.revokedMs = sqlite3_column_int64(s, 7);
        }
        row.confirmed = sqlite3_column_int64(s, 8);
        row.rejected = sqlite3_column_int64(s, 9);
        result.releases.push_back(std::move(row));
    }) && r.query(kUnmatchedRejectedSql, filter, [&](sqlite3_stmt* s) {
        result.unmatchedRejected = sqlite3_column_int64(s, 0);
    });
    if (!ok) return false;
    out = std::move(result);
    return true;
}

bool SqliteReadQueries::osVersions(const Filter& filter, std::vector<OsCount>& out) {
    Reader r(file_);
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
