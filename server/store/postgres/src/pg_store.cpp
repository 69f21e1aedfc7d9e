#include "pg_store.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "log/log.h"
#include "pg_schema.h"
#include "pg_watch.h"
#include "store/schema_version.h"

namespace store::postgres {
namespace {

// Rows one INSERT carries: a batch is sent in a few statements, and the parameter count stays
// far below the protocol's limit of 65535 whatever the table.
constexpr std::size_t kRowsPerStatement = 1000;

std::string versionText(const std::array<std::uint8_t, 3>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::string sessionKey(const StoredEvent& e) {
    return EventId{e.id.run, e.event.session}.text();
}

std::string byteaText(const common::ByteVector& bytes) {
    static const char* kHex = "0123456789abcdef";
    std::string out = "\\x";
    for (std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Rows for one table, sent as multi-row INSERTs with bound parameters.
struct Rows {
    const char* head;   // "INSERT INTO t (a, b)"
    const char* types;  // each column's cast, "::text,::bigint"
    const char* tail;   // " ON CONFLICT DO NOTHING"
    std::size_t columns;
    std::vector<Param> values;

    void add(std::initializer_list<Param> row) { values.insert(values.end(), row); }
};

std::vector<std::string> splitTypes(const char* types) {
    std::vector<std::string> out;
    std::string t = types;
    std::size_t at = 0;
    while (at <= t.size()) {
        std::size_t comma = t.find(',', at);
        if (comma == std::string::npos) comma = t.size();
        out.push_back(t.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

bool send(Conn& db, const Rows& rows, std::string& error) {
    const std::vector<std::string> casts = splitTypes(rows.types);
    const std::size_t total = rows.values.size() / rows.columns;
    for (std::size_t first = 0; first < total; first += kRowsPerStatement) {
        const std::size_t n = std::min(kRowsPerStatement, total - first);
        std::string sql = rows.head;
        sql += " VALUES ";
        Params params;
        params.reserve(n * rows.columns);
        for (std::size_t r = 0; r < n; ++r) {
            sql += r == 0 ? "(" : ",(";
            for (std::size_t c = 0; c < rows.columns; ++c) {
                if (c) sql += ',';
                sql += '$' + std::to_string(params.size() + 1) + casts[c];
                params.push_back(rows.values[(first + r) * rows.columns + c]);
            }
            sql += ')';
        }
        sql += rows.tail;
        if (!db.exec(sql, params, PGRES_COMMAND_OK, error)) return false;
    }
    return true;
}

constexpr const char* kReleaseColumns =
    "SELECT id, md5, sha256, size, channel, name, added_ms, revoked_ms FROM releases";

registry::Release releaseAt(const PGresult* r, int row) {
    registry::Release out;
    out.id = integerAt(r, row, 0);
    out.md5 = textAt(r, row, 1);
    out.sha256 = textAt(r, row, 2);
    out.size = integerAt(r, row, 3);
    out.channel = textAt(r, row, 4);
    out.name = textAt(r, row, 5);
    out.addedMs = integerAt(r, row, 6);
    out.revokedMs = optionalIntegerAt(r, row, 7);
    return out;
}

// As on SQLite: a counter outside the client's 32-bit range is clamped, and names are ordered
// bytewise, so both backends give the same report.
constexpr const char* kTimingSums = R"sql(
SELECT name, phase,
       SUM(LEAST(GREATEST(count, 0), 2147483647))::bigint,
       SUM(LEAST(GREATEST(total_ms, 0), 2147483647))::bigint,
       SUM(LEAST(GREATEST(failures, 0), 2147483647))::bigint
FROM timings WHERE ($1::bigint IS NULL OR at_ms >= $1::bigint)
GROUP BY name, phase ORDER BY name COLLATE "C", phase COLLATE "C"
)sql";

class Transaction {
  public:
    explicit Transaction(Conn& db, const char* begin = "BEGIN") : db_(db) {
        ok_ = db_.command(begin, error_);
    }
    ~Transaction() {
        if (ok_ && !done_) {
            std::string ignored;
            db_.command("ROLLBACK", ignored);
        }
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    bool commit(std::string& error) {
        done_ = true;
        return db_.command("COMMIT", error);
    }

  private:
    Conn& db_;
    bool ok_ = false;
    bool done_ = false;
    std::string error_;
};

}  // namespace

PgStore::PgStore(std::string connection, StoreOptions options)
    : connection_(std::move(connection)), options_(options) {}

PgStore::~PgStore() = default;

Result<std::unique_ptr<EventStore>> PgStore::open(const std::string& connection,
                                                  StoreOptions options, OpenMode mode) {
    using R = Result<std::unique_ptr<EventStore>>;
    auto s = std::make_unique<PgStore>(connection, options);
    const std::string where = maskConnection(connection);
    if (mode == OpenMode::ReadOnly) {
        std::lock_guard<std::mutex> hold(s->readLock_);
        if (std::string why = s->openReader(); !why.empty()) return R::failure(where + ": " + why);
        return R::of(std::move(s));
    }
    std::string why;
    {
        std::lock_guard<std::mutex> hold(s->writeLock_);
        why = s->openWriter();
    }
    if (!why.empty()) {
        // serve starts without the database only when it cannot reach it at all: its releases
        // then come from nowhere, so it must at least read them once.
        return R::failure(where + ": " + why);
    }
    return R::of(std::move(s));
}

std::string PgStore::openWriter() {
    if (write_.isOpen()) return {};
    if (std::string why = write_.open(connection_); !why.empty()) return why;
    if (!migrated_) {
        if (std::string why = migrate(write_); !why.empty()) {
            write_.close();
            return why;
        }
        migrated_ = true;
    }
    return {};
}

std::string PgStore::openReader() {
    if (read_.isOpen()) return {};
    if (std::string why = read_.open(connection_); !why.empty()) return why;
    std::string error;
    const int version = schemaVersion(read_, error);
    std::string why = schemaVersionFault(version, kSchemaVersion, error);
    if (!why.empty()) read_.close();
    return why;
}

Status PgStore::writeEvents(const std::vector<StoredEvent>& batch) {
    Rows sessions{
        "INSERT INTO sessions (event_id, session_key, opened_ms, framing, cipher_family, "
        "hello_constant, client_type, version, hello_tail, cipher, peer)",
        "::text,::text,::bigint,::integer,::integer,::integer,::integer,::text,::bigint,"
        "::integer,::text",
        " ON CONFLICT DO NOTHING",
        11,
        {}};
    Rows commands{"INSERT INTO commands (event_id, session_key, at_ms, user_id, code, word)",
                  "::text,::text,::bigint,::text,::integer,::integer",
                  " ON CONFLICT DO NOTHING",
                  6,
                  {}};
    Rows checks{
        "INSERT INTO file_checks (event_id, session_key, at_ms, md5, name, confirmed, "
        "release_id)",
        "::text,::text,::bigint,::text,::text,::integer,::bigint",
        " ON CONFLICT DO NOTHING",
        7,
        {}};
    Rows timings{
        "INSERT INTO timings (event_id, entry, session_key, at_ms, name, phase, count, "
        "total_ms, failures)",
        "::text,::integer,::text,::bigint,::text,::text,::bigint,::bigint,::bigint",
        " ON CONFLICT DO NOTHING",
        9,
        {}};
    Rows notes{"INSERT INTO notes (event_id, entry, session_key, at_ms, text)",
               "::text,::integer,::text,::bigint,::text",
               " ON CONFLICT DO NOTHING",
               5,
               {}};
    Rows undecodable{"INSERT INTO undecodable (event_id, session_key, at_ms, size, head)",
                     "::text,::text,::bigint,::bigint,::bytea",
                     " ON CONFLICT DO NOTHING",
                     5,
                     {}};
    // Closes update the session row written by the same or an earlier batch, so they go last.
    Rows closes{
        "UPDATE sessions s SET closed_ms = v.closed_ms, close_reason = v.reason, "
        "close_event_id = v.event_id FROM (",
        "::bigint,::text,::text,::text",
        ") AS v(closed_ms, reason, event_id, session_key) WHERE s.session_key = "
        "v.session_key AND s.close_event_id IS NULL",
        4,
        {}};

    for (const StoredEvent& e : batch) {
        const std::string id = e.id.text();
        const std::string key = sessionKey(e);
        const std::int64_t at = e.event.atMs;
        std::visit(
            [&](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, events::SessionOpened>) {
                    Param peer;
                    if (options_.storePeerAddress && !p.peer.empty()) peer = p.peer;
                    sessions.add({id, key, param(at), param(std::int64_t{p.hello.framing}),
                                  param(std::int64_t{p.hello.cipherFamily}),
                                  param(std::int64_t{p.hello.constant}),
                                  param(std::int64_t{p.hello.clientType}),
                                  versionText(p.hello.version), param(std::int64_t{p.hello.tail}),
                                  param(std::int64_t{p.cipher}), peer});
                } else if constexpr (std::is_same_v<T, events::SessionClosed>) {
                    closes.add({param(at), p.reason, id, key});
                } else if constexpr (std::is_same_v<T, events::Command>) {
                    commands.add({id, key, param(at), p.user, param(std::int64_t{p.code}),
                                  param(std::int64_t{p.word})});
                } else if constexpr (std::is_same_v<T, events::FileCheck>) {
                    checks.add({id, key, param(at), p.md5, p.name,
                                param(std::int64_t{p.confirmed ? 1 : 0}), param(p.releaseId)});
                } else if constexpr (std::is_same_v<T, events::Timings>) {
                    for (std::size_t i = 0; i < p.entries.size(); ++i) {
                        const events::TimingEntry& t = p.entries[i];
                        timings.add({id, param(static_cast<std::int64_t>(i)), key, param(at),
                                     t.name, t.phase, param(t.count), param(t.totalMs),
                                     param(t.failures)});
                    }
                } else if constexpr (std::is_same_v<T, events::Notes>) {
                    for (std::size_t i = 0; i < p.notes.size(); ++i)
                        notes.add(
                            {id, param(static_cast<std::int64_t>(i)), key, param(at), p.notes[i]});
                } else {
                    static_assert(std::is_same_v<T, events::Undecodable>);
                    undecodable.add({id, key, param(at), param(static_cast<std::int64_t>(p.size)),
                                     byteaText(p.head)});
                }
            },
            e.event.payload);
    }
    std::string error;
    for (const Rows* rows :
         {&sessions, &commands, &checks, &timings, &notes, &undecodable, &closes}) {
        if (!rows->values.empty() && !send(write_, *rows, error)) return Status::failure(error);
    }
    return Status::success();
}

Status PgStore::writeBatch(const std::vector<StoredEvent>& batch) {
    std::lock_guard<std::mutex> hold(writeLock_);
    if (std::string why = openWriter(); !why.empty()) return Status::failure(why);
    Status st;
    {
        Transaction tx(write_);
        if (!tx.ok()) {
            st = Status::failure(tx.error());
        } else if (st = writeEvents(batch); st) {
            std::string error;
            if (!tx.commit(error)) st = Status::failure(error);
        }
    }
    write_.closeIfBroken();
    return st;
}

Status PgStore::writable() {
    std::lock_guard<std::mutex> hold(writeLock_);
    write_.closeIfBroken();
    std::string why = openWriter();
    return why.empty() ? Status::success() : Status::failure(why);
}

Result<registry::Release> PgStore::addRelease(const NewRelease& release) {
    using R = Result<registry::Release>;
    std::lock_guard<std::mutex> hold(writeLock_);
    if (std::string why = openWriter(); !why.empty()) return R::failure(why);
    R out = [&]() -> R {
        // Serialisable, so two front ends adding the same file at once cannot both succeed.
        Transaction tx(write_, "BEGIN ISOLATION LEVEL SERIALIZABLE");
        if (!tx.ok()) return R::failure(tx.error());
        std::string error;
        PgResult same = write_.exec(
            "SELECT id FROM releases WHERE sha256 = $1::text AND channel = $2::text AND "
            "revoked_ms IS NULL ORDER BY id LIMIT 1",
            {release.sha256, release.channel}, PGRES_TUPLES_OK, error);
        if (!same) return R::failure(error);
        if (PQntuples(same.get()) > 0) {
            return R::failure("this file is already published as release " +
                              std::to_string(integerAt(same.get(), 0, 0)) + " on channel \"" +
                              release.channel + "\"");
        }
        PgResult inserted = write_.exec(
            "INSERT INTO releases (md5, sha256, size, channel, name, added_ms) VALUES ($1::text, "
            "$2::text, $3::bigint, $4::text, $5::text, $6::bigint) RETURNING id",
            {release.md5, release.sha256, param(release.size), release.channel, release.name,
             param(release.addedMs)},
            PGRES_TUPLES_OK, error);
        if (!inserted) return R::failure(error);
        const std::int64_t id = integerAt(inserted.get(), 0, 0);
        if (!tx.commit(error)) return R::failure(error);
        return R::of(registry::Release{id, release.md5, release.sha256, release.size,
                                       release.channel, release.name, release.addedMs,
                                       std::nullopt});
    }();
    write_.closeIfBroken();
    return out;
}

Result<registry::Release> PgStore::revokeRelease(std::int64_t id, std::int64_t atMs) {
    using R = Result<registry::Release>;
    std::lock_guard<std::mutex> hold(writeLock_);
    if (std::string why = openWriter(); !why.empty()) return R::failure(why);
    R out = [&]() -> R {
        Transaction tx(write_);
        if (!tx.ok()) return R::failure(tx.error());
        std::string error;
        PgResult found =
            write_.exec(std::string(kReleaseColumns) + " WHERE id = $1::bigint FOR UPDATE",
                        {param(id)}, PGRES_TUPLES_OK, error);
        if (!found) return R::failure(error);
        if (PQntuples(found.get()) == 0)
            return R::failure("no release with id " + std::to_string(id));
        registry::Release r = releaseAt(found.get(), 0);
        if (r.revokedMs) return R::failure("release " + std::to_string(id) + " is already revoked");
        if (!write_.exec("UPDATE releases SET revoked_ms = $1::bigint WHERE id = $2::bigint",
                         {param(atMs), param(id)}, PGRES_COMMAND_OK, error))
            return R::failure(error);
        if (!tx.commit(error)) return R::failure(error);
        r.revokedMs = atMs;
        return R::of(std::move(r));
    }();
    write_.closeIfBroken();
    return out;
}

Result<std::vector<registry::Release>> PgStore::listReleases() {
    using R = Result<std::vector<registry::Release>>;
    std::lock_guard<std::mutex> hold(readLock_);
    if (std::string why = openReader(); !why.empty()) return R::failure(why);
    std::string error;
    PgResult rows =
        read_.exec(std::string(kReleaseColumns) + " ORDER BY id", {}, PGRES_TUPLES_OK, error);
    if (!rows) {
        read_.closeIfBroken();
        return R::failure(error);
    }
    std::vector<registry::Release> out;
    for (int i = 0; i < PQntuples(rows.get()); ++i) out.push_back(releaseAt(rows.get(), i));
    return R::of(std::move(out));
}

Result<Report> PgStore::report(const ReportQuery& query) {
    using R = Result<Report>;
    std::lock_guard<std::mutex> hold(readLock_);
    if (std::string why = openReader(); !why.empty()) return R::failure(why);
    R out = [&]() -> R {
        // One snapshot for every figure of the report.
        Transaction tx(read_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        if (!tx.ok()) return R::failure(tx.error());
        const Params since{param(query.sinceMs)};
        std::string error;
        Report r;
        PgResult sessions = read_.exec(
            "SELECT COUNT(*) FROM sessions WHERE ($1::bigint IS NULL OR opened_ms >= $1::bigint)",
            since, PGRES_TUPLES_OK, error);
        if (!sessions) return R::failure(error);
        r.sessions = integerAt(sessions.get(), 0, 0);
        PgResult commands = read_.exec(
            "SELECT code, COUNT(*) FROM commands WHERE ($1::bigint IS NULL OR at_ms >= "
            "$1::bigint) GROUP BY code ORDER BY code",
            since, PGRES_TUPLES_OK, error);
        if (!commands) return R::failure(error);
        for (int i = 0; i < PQntuples(commands.get()); ++i)
            r.commands[static_cast<std::int32_t>(integerAt(commands.get(), i, 0))] =
                integerAt(commands.get(), i, 1);
        PgResult checks = read_.exec(
            "SELECT COUNT(*) FILTER (WHERE confirmed <> 0), COUNT(*) FILTER (WHERE confirmed = 0) "
            "FROM file_checks WHERE ($1::bigint IS NULL OR at_ms >= $1::bigint)",
            since, PGRES_TUPLES_OK, error);
        if (!checks) return R::failure(error);
        r.confirmed = integerAt(checks.get(), 0, 0);
        r.rejected = integerAt(checks.get(), 0, 1);
        PgResult timings = read_.exec(kTimingSums, since, PGRES_TUPLES_OK, error);
        if (!timings) return R::failure(error);
        for (int i = 0; i < PQntuples(timings.get()); ++i) {
            const PGresult* t = timings.get();
            r.timings.push_back(TimingSum{textAt(t, i, 0), textAt(t, i, 1), integerAt(t, i, 2),
                                          integerAt(t, i, 3), integerAt(t, i, 4)});
        }
        if (!tx.commit(error)) return R::failure(error);
        r.funnel = funnelOf(r.timings, query.actionNames, r.confirmed);
        return R::of(std::move(r));
    }();
    read_.closeIfBroken();
    return out;
}

Result<std::optional<std::string>> PgStore::sharedSettings() {
    using R = Result<std::optional<std::string>>;
    std::lock_guard<std::mutex> hold(readLock_);
    if (std::string why = openReader(); !why.empty()) return R::failure(why);
    std::string error;
    PgResult row =
        read_.exec("SELECT document FROM shared_settings WHERE id = 1", {}, PGRES_TUPLES_OK, error);
    if (!row) {
        read_.closeIfBroken();
        return R::failure(error);
    }
    if (PQntuples(row.get()) == 0) return R::of(std::nullopt);
    return R::of(textAt(row.get(), 0, 0));
}

Status PgStore::putSharedSettings(const std::optional<std::string>& document, std::int64_t atMs) {
    std::lock_guard<std::mutex> hold(writeLock_);
    if (std::string why = openWriter(); !why.empty()) return Status::failure(why);
    std::string error;
    const bool ok =
        document
            ? static_cast<bool>(write_.exec(
                  "INSERT INTO shared_settings (id, document, changed_ms) VALUES (1, $1::text, "
                  "$2::bigint) ON CONFLICT (id) DO UPDATE SET document = EXCLUDED.document, "
                  "changed_ms = EXCLUDED.changed_ms",
                  {*document, param(atMs)}, PGRES_COMMAND_OK, error))
            : static_cast<bool>(
                  write_.exec("DELETE FROM shared_settings", {}, PGRES_COMMAND_OK, error));
    write_.closeIfBroken();
    return ok ? Status::success() : Status::failure(error);
}

std::unique_ptr<ChangeWatch> PgStore::watchReleases(std::function<void()> onChange) {
    return std::make_unique<ReleaseWatch>(connection_, std::move(onChange));
}

}  // namespace store::postgres
