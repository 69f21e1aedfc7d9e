#include "pg_schema.h"

namespace store::postgres {
namespace {

// Any fixed number, the same in every front end: the lock that serialises migrations.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7345012)";

// Version 1, as on SQLite. Releases are write-once apart from the revoked time, held by a
// trigger; a change to them or to the shared settings is announced on channel zenk_releases
// to every front end.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE releases (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    md5 TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    size BIGINT NOT NULL,
    channel TEXT NOT NULL,
    name TEXT NOT NULL,
    added_ms BIGINT NOT NULL,
    revoked_ms BIGINT
);
CREATE INDEX releases_by_md5 ON releases(md5);
CREATE FUNCTION releases_write_once() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    RAISE EXCEPTION 'a published release is never deleted';
  END IF;
  IF OLD.revoked_ms IS NOT NULL OR NEW.revoked_ms IS NULL OR NEW.id IS DISTINCT FROM OLD.id
     OR NEW.md5 IS DISTINCT FROM OLD.md5 OR NEW.sha256 IS DISTINCT FROM OLD.sha256
     OR NEW.size IS DISTINCT FROM OLD.size OR NEW.channel IS DISTINCT FROM OLD.channel
     OR NEW.name IS DISTINCT FROM OLD.name OR NEW.added_ms IS DISTINCT FROM OLD.added_ms THEN
    RAISE EXCEPTION 'a published release is never changed, only revoked once';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER releases_write_once BEFORE UPDATE OR DELETE ON releases
FOR EACH ROW EXECUTE FUNCTION releases_write_once();
CREATE FUNCTION releases_announce() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('zenk_releases', '');
  RETURN NULL;
END $$;
CREATE TRIGGER releases_announce AFTER INSERT OR UPDATE ON releases
FOR EACH STATEMENT EXECUTE FUNCTION releases_announce();

-- The settings and rules every front end pushes, when the operator has stored them: one row.
CREATE TABLE shared_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    document TEXT NOT NULL,
    changed_ms BIGINT NOT NULL
);
CREATE TRIGGER shared_settings_announce AFTER INSERT OR UPDATE OR DELETE ON shared_settings
FOR EACH STATEMENT EXECUTE FUNCTION releases_announce();

CREATE TABLE sessions (
    event_id TEXT NOT NULL UNIQUE,
    session_key TEXT NOT NULL,
    opened_ms BIGINT NOT NULL,
    closed_ms BIGINT,
    close_reason TEXT,
    close_event_id TEXT,
    framing INTEGER NOT NULL,
    cipher_family INTEGER NOT NULL,
    hello_constant INTEGER NOT NULL,
    client_type INTEGER NOT NULL,
    version TEXT NOT NULL,
    hello_tail BIGINT NOT NULL,
    cipher INTEGER NOT NULL,
    peer TEXT
);
CREATE INDEX sessions_by_key ON sessions(session_key);
CREATE INDEX sessions_by_time ON sessions(opened_ms);

CREATE TABLE commands (
    event_id TEXT NOT NULL UNIQUE,
    session_key TEXT NOT NULL,
    at_ms BIGINT NOT NULL,
    user_id TEXT NOT NULL,
    code INTEGER NOT NULL,
    word INTEGER NOT NULL
);
CREATE INDEX commands_by_time ON commands(at_ms);

CREATE TABLE file_checks (
    event_id TEXT NOT NULL UNIQUE,
    session_key TEXT NOT NULL,
    at_ms BIGINT NOT NULL,
    md5 TEXT NOT NULL,
    name TEXT NOT NULL,
    confirmed INTEGER NOT NULL,
    release_id BIGINT
);
CREATE INDEX file_checks_by_time ON file_checks(at_ms);

CREATE TABLE timings (
    event_id TEXT NOT NULL,
    entry INTEGER NOT NULL,
    session_key TEXT NOT NULL,
    at_ms BIGINT NOT NULL,
    name TEXT NOT NULL,
    phase TEXT NOT NULL,
    count BIGINT NOT NULL,
    total_ms BIGINT NOT NULL,
    failures BIGINT NOT NULL,
    UNIQUE (event_id, entry)
);
CREATE INDEX timings_by_time ON timings(at_ms);

CREATE TABLE notes (
    event_id TEXT NOT NULL,
    entry INTEGER NOT NULL,
    session_key TEXT NOT NULL,
    at_ms BIGINT NOT NULL,
    text TEXT NOT NULL,
    UNIQUE (event_id, entry)
);

CREATE TABLE undecodable (
    event_id TEXT NOT NULL UNIQUE,
    session_key TEXT NOT NULL,
    at_ms BIGINT NOT NULL,
    size BIGINT NOT NULL,
    head BYTEA NOT NULL
);
)sql";

constexpr const char* kSteps[] = {kVersion1};
static_assert(sizeof kSteps / sizeof kSteps[0] == kSchemaVersion);

}  // namespace

int schemaVersion(Conn& db, std::string& error) {
    PgResult exists =
        db.exec("SELECT to_regclass('schema_version') IS NOT NULL", {}, PGRES_TUPLES_OK, error);
    if (!exists) return -1;
    if (textAt(exists.get(), 0, 0) != "t") return 0;
    PgResult v = db.exec("SELECT version FROM schema_version", {}, PGRES_TUPLES_OK, error);
    if (!v) return -1;
    return PQntuples(v.get()) == 0 ? 0 : static_cast<int>(integerAt(v.get(), 0, 0));
}

std::string migrate(Conn& db) {
    std::string error;
    if (!db.command("BEGIN", error)) return "cannot start the schema migration: " + error;
    auto fail = [&db](std::string why) {
        std::string ignored;
        db.command("ROLLBACK", ignored);
        return why;
    };
    if (!db.command(kMigrationLock, error)) return fail("cannot take the migration lock: " + error);
    if (!db.command("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error))
        return fail("cannot create the version table: " + error);
    const int version = schemaVersion(db, error);
    if (version < 0) return fail("cannot read the schema version: " + error);
    if (version > kSchemaVersion) {
        return fail("the database's schema version " + std::to_string(version) +
                    " is newer than this server's " + std::to_string(kSchemaVersion));
    }
    for (int v = version; v < kSchemaVersion; ++v) {
        if (!db.command(kSteps[v], error)) {
            return fail("schema migration to version " + std::to_string(v + 1) +
                        " failed: " + error);
        }
    }
    if (!db.exec("DELETE FROM schema_version", {}, PGRES_COMMAND_OK, error) ||
        !db.exec("INSERT INTO schema_version (version) VALUES ($1::integer)",
                 {param(std::int64_t{kSchemaVersion})}, PGRES_COMMAND_OK, error) ||
        !db.command("COMMIT", error)) {
        return fail("schema migration failed: " + error);
    }
    return {};
}

}  // namespace store::postgres
