#include "schema.h"

namespace store::sqlite {
namespace {

// Version 1. Event tables carry the event's id (unique across runs and front ends) and the
// session's key (the run's id and the front end's session number), so rows from several front
// ends and restarts never mix. Releases are write-once apart from the revoked time, and the
// triggers hold that even against hand-written SQL.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE releases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    md5 TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    size INTEGER NOT NULL,
    channel TEXT NOT NULL,
    name TEXT NOT NULL,
    added_ms INTEGER NOT NULL,
    revoked_ms INTEGER
);
CREATE INDEX releases_by_md5 ON releases(md5);
CREATE TRIGGER releases_write_once BEFORE UPDATE ON releases
WHEN OLD.revoked_ms IS NOT NULL OR NEW.revoked_ms IS NULL OR NEW.id IS NOT OLD.id
  OR NEW.md5 IS NOT OLD.md5 OR NEW.sha256 IS NOT OLD.sha256 OR NEW.size IS NOT OLD.size
  OR NEW.channel IS NOT OLD.channel OR NEW.name IS NOT OLD.name OR NEW.added_ms IS NOT OLD.added_ms
BEGIN SELECT RAISE(ABORT, 'a published release is never changed, only revoked once'); END;
CREATE TRIGGER releases_kept BEFORE DELETE ON releases
BEGIN SELECT RAISE(ABORT, 'a published release is never deleted'); END;

CREATE TABLE sessions (
    event_id TEXT NOT NULL UNIQUE,
    session_key TEXT NOT NULL,
    opened_ms INTEGER NOT NULL,
    closed_ms INTEGER,
    close_reason TEXT,
    close_event_id TEXT,
    framing INTEGER NOT NULL,
    cipher_family INTEGER NOT NULL,
    hello_constant INTEGER NOT NULL,
    client_type INTEGER NOT NULL,
    version TEXT NOT NULL,
    hello_tail INTEGER NOT NULL,
    cipher INTEGER NOT NULL,
    peer TEXT
);
CREATE INDEX sessions_by_key ON sessions(session_key);
CREATE INDEX sessions_by_time ON sessions(opened_ms);

CREATE TABLE commands (
    event_id TEXT NOT NULL UNIQUE,
    session_key TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    code INTEGER NOT NULL,
    word INTEGER NOT NULL
);
CREATE INDEX commands_by_time ON commands(at_ms);

CREATE TABLE file_checks (
    event_id TEXT NOT NULL UNIQUE,
    session_key TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    md5 TEXT NOT NULL,
    name TEXT NOT NULL,
    confirmed INTEGER NOT NULL,
    release_id INTEGER
);
CREATE INDEX file_checks_by_time ON file_checks(at_ms);

CREATE TABLE timings (
    event_id TEXT NOT NULL,
    entry INTEGER NOT NULL,
    session_key TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    name TEXT NOT NULL,
    phase TEXT NOT NULL,
    count INTEGER NOT NULL,
    total_ms INTEGER NOT NULL,
    failures INTEGER NOT NULL,
    UNIQUE (event_id, entry)
);
CREATE INDEX timings_by_time ON timings(at_ms);

CREATE TABLE notes (
    event_id TEXT NOT NULL,
    entry INTEGER NOT NULL,
    session_key TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    text TEXT NOT NULL,
    UNIQUE (event_id, entry)
);

CREATE TABLE undecodable (
    event_id TEXT NOT NULL UNIQUE,
    session_key TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    size INTEGER NOT NULL,
    head BLOB NOT NULL
);
)sql";

// steps[i] takes a database from version i to version i + 1.
constexpr const char* kSteps[] = {kVersion1};
static_assert(sizeof kSteps / sizeof kSteps[0] == kSchemaVersion);

}  // namespace

int schemaVersion(Db& db) {
    Statement s(db.handle(), "PRAGMA user_version");
    if (!s.valid() || s.step() != SQLITE_ROW) return -1;
    return static_cast<int>(s.integer(0));
}

std::string migrate(Db& db) {
    if (!db.exec("BEGIN IMMEDIATE")) return "cannot start the schema migration: " + db.error();
    int version = schemaVersion(db);
    if (version < 0) {
        std::string why = "cannot read the schema version: " + db.error();
        db.exec("ROLLBACK");
        return why;
    }
    if (version > kSchemaVersion) {
        db.exec("ROLLBACK");
        return "the database's schema version " + std::to_string(version) +
               " is newer than this server's " + std::to_string(kSchemaVersion);
    }
    for (int v = version; v < kSchemaVersion; ++v) {
        if (!db.exec(kSteps[v])) {
            std::string why =
                "schema migration to version " + std::to_string(v + 1) + " failed: " + db.error();
            db.exec("ROLLBACK");
            return why;
        }
    }
    // PRAGMA takes no bound parameters; the number is this program's own constant.
    std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (!db.exec(setVersion.c_str()) || !db.exec("COMMIT")) {
        std::string why = "schema migration failed: " + db.error();
        db.exec("ROLLBACK");
        return why;
    }
    return {};
}

}  // namespace store::sqlite
