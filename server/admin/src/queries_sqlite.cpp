#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "admin/sqlite_read_queries.h"
#include "read_answers.h"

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

std::string columnText(sqlite3_stmt* s, int column) {
    auto p = sqlite3_column_text(s, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
             : std::string();
}

class StatementRow : public Row {
  public:
    explicit StatementRow(sqlite3_stmt* s) : s_(s) {}
    std::int64_t integer(int column) const override { return sqlite3_column_int64(s_, column); }
    std::optional<std::int64_t> optionalInteger(int column) const override {
        if (sqlite3_column_type(s_, column) == SQLITE_NULL) return std::nullopt;
        return integer(column);
    }
    std::string text(int column) const override { return columnText(s_, column); }

  private:
    sqlite3_stmt* s_;
};

// A connection opened for one call.
class Reader : public Snapshot {
  public:
    Reader(const std::filesystem::path& file, const std::string& names)
        : db_(openDb(file, SQLITE_OPEN_READONLY)), names_(names) {
        // One read transaction, so every figure of one answer comes from the same moment.
        if (db_ && sqlite3_exec(db_.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
            db_.reset();
        }
    }
    explicit operator bool() const { return db_ != nullptr; }

    bool query(const char* sql, const Filter& filter,
               const std::function<void(const Row&)>& onRow) override {
        Stmt stmt = prepare(db_.get(), sql, filter, names_);
        if (!stmt) return false;
        const StatementRow row(stmt.get());
        for (;;) {
            int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) return true;
            if (rc != SQLITE_ROW) return false;
            onRow(row);
        }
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

constexpr QueryTexts kSql{kSessionCountSql, kCommandCountsSql, kFileCheckCountsSql,
                          kTimingsSql,      kFunnelByDaySql,   kFailuresByDaySql,
                          kOsVersionsSql,   kReleasesSql,      kUnmatchedRejectedSql};

}  // namespace

SqliteReadQueries::SqliteReadQueries(std::filesystem::path databaseFile,
                                     std::vector<std::string> actionNames)
    : file_(std::move(databaseFile)),
      actionNames_(std::move(actionNames)),
      actionNamesJson_(nlohmann::json(actionNames_).dump()) {}

bool SqliteReadQueries::report(const Filter& filter, Report& out) {
    Reader r(file_, actionNamesJson_);
    return r && readReport(r, kSql, filter, actionNames_, out);
}

bool SqliteReadQueries::funnelByDay(const Filter& filter, std::vector<DayFunnel>& out) {
    Reader r(file_, actionNamesJson_);
    return r && readFunnelByDay(r, kSql, filter, out);
}

bool SqliteReadQueries::failuresByDay(const Filter& filter, std::vector<DayFailures>& out) {
    Reader r(file_, actionNamesJson_);
    return r && readFailuresByDay(r, kSql, filter, out);
}

bool SqliteReadQueries::timings(const Filter& filter, std::vector<TimingRow>& out) {
    Reader r(file_, actionNamesJson_);
    return r && readTimings(r, kSql, filter, out);
}

bool SqliteReadQueries::releases(const Filter& filter, Releases& out) {
    Reader r(file_, actionNamesJson_);
    return r && readReleases(r, kSql, filter, out);
}

bool SqliteReadQueries::osVersions(const Filter& filter, std::vector<OsCount>& out) {
    Reader r(file_, actionNamesJson_);
    return r && readOsVersions(r, kSql, filter, out);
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
