#include "sqlite_store.h"

#include <cstdio>
#include <filesystem>
#include <variant>

#include "log/log.h"
#include "queries.h"
#include "release_watch.h"
#include "schema.h"
#include "store/schema_version.h"

namespace store::sqlite {
namespace {

// A writer that meets a lock held by someone else (a backup, a hand-run query) waits this long
// before it calls the commit failed and keeps the events for the next try.
constexpr int kBusyTimeoutMs = 250;

std::string versionText(const std::array<std::uint8_t, 3>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// The session's key: the front end's run and its own session number.
std::string sessionKey(const StoredEvent& e) {
    return EventId{e.id.run, e.event.session}.text();
}

// A path as the path part of a file: URI ('?', '#' and '%' escaped).
std::string uriPath(const std::string& path) {
    std::string out;
    for (char ch : path) {
        if (ch == '?' || ch == '#' || ch == '%') {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(ch));
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string applyPragmas(Db& db) {
    std::string busy = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs);
    if (!db.exec(busy.c_str())) return db.error();
    Statement wal(db.handle(), "PRAGMA journal_mode = WAL");
    if (!wal.valid() || wal.step() != SQLITE_ROW) return "cannot switch to WAL: " + db.error();
    if (wal.text(0) != "wal") return "the database refuses WAL mode (" + wal.text(0) + ")";
    if (!db.exec("PRAGMA synchronous = FULL")) return db.error();
    return {};
}

}  // namespace

struct SqliteStore::Writable {
    Db db;
    Statement sessionOpened;
    Statement sessionClosed;
    Statement command;
    Statement fileCheck;
    Statement timing;
    Statement note;
    Statement undecodable;

    bool prepare() {
        sqlite3* h = db.handle();
        sessionOpened =
            Statement(h,
                      "INSERT OR IGNORE INTO sessions (event_id, session_key, opened_ms, "
                      "framing, cipher_family, hello_constant, client_type, version, "
                      "hello_tail, cipher, peer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                      "?9, ?10, ?11)");
        sessionClosed = Statement(h,
                                  "UPDATE sessions SET closed_ms = ?1, close_reason = ?2, "
                                  "close_event_id = ?3 WHERE session_key = ?4 AND close_event_id "
                                  "IS NULL");
        command =
            Statement(h,
                      "INSERT OR IGNORE INTO commands (event_id, session_key, at_ms, user_id, "
                      "code, word) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        fileCheck =
            Statement(h,
                      "INSERT OR IGNORE INTO file_checks (event_id, session_key, at_ms, md5, "
                      "name, confirmed, release_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        timing = Statement(h,
                           "INSERT OR IGNORE INTO timings (event_id, entry, session_key, at_ms, "
                           "name, phase, count, total_ms, failures) VALUES (?1, ?2, ?3, ?4, ?5, "
                           "?6, ?7, ?8, ?9)");
        note = Statement(h,
                         "INSERT OR IGNORE INTO notes (event_id, entry, session_key, at_ms, text) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)");
        undecodable = Statement(h,
                                "INSERT OR IGNORE INTO undecodable (event_id, session_key, at_ms, "
                                "size, head) VALUES (?1, ?2, ?3, ?4, ?5)");
        return sessionOpened.valid() && sessionClosed.valid() && command.valid() &&
               fileCheck.valid() && timing.valid() && note.valid() && undecodable.valid();
    }
};

SqliteStore::SqliteStore(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(options) {}

SqliteStore::~SqliteStore() = default;

Result<std::unique_ptr<EventStore>> SqliteStore::open(const std::string& path, StoreOptions options,
                                                      OpenMode mode) {
    using R = Result<std::unique_ptr<EventStore>>;
    auto s = std::make_unique<SqliteStore>(path, options);
    if (mode != OpenMode::ReadOnly) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        std::string why;
        {
            std::lock_guard<std::mutex> hold(s->writeLock_);
            why = s->openWritable();
        }
        if (!why.empty()) {
            if (mode == OpenMode::ReadWrite) return R::failure(path + ": " + why);
            std::string readWhy;
            {
                std::lock_guard<std::mutex> hold(s->readLock_);
                readWhy = s->openReadable();
            }
            if (!readWhy.empty()) return R::failure(path + ": " + why + "; reading: " + readWhy);
            slog::Fields fields{{"path", path}, {"error", why}};
            // Then no other process can be writing it either: it is read as it stands.
            if (s->readUnchanging_) fields["reading"] = "as an unchanging file";
            slog::warn("database is not writable; events wait in memory until it is", fields);
        }
    } else {
        std::lock_guard<std::mutex> hold(s->readLock_);
        if (std::string why = s->openReadable(); !why.empty()) return R::failure(path + ": " + why);
    }
    return R::of(std::move(s));
}

std::string SqliteStore::openWritable() {
    // Connections to one file in one process share its WAL index. A reader opened while the
    // folder was read-only holds that index read-only (or reads the file as unchanging), and
    // a writer opened beside it would stay refused after the folder is writable again: close
    // the reader first, and keep reports from reopening it until the writer is settled.
    std::lock_guard<std::mutex> holdReader(readLock_);
    read_.close();
    auto w = std::make_unique<Writable>();
    if (!w->db.open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
        return "cannot open: " + w->db.error();
    // A file the OS lets us read only is opened read-only without a word; say so here.
    if (sqlite3_db_readonly(w->db.handle(), "main") == 1) return "the file is read-only";
    if (std::string why = applyPragmas(w->db); !why.empty()) return why;
    if (std::string why = migrate(w->db); !why.empty()) return why;
    if (!w->prepare()) return "cannot prepare the inserts: " + w->db.error();
    w_ = std::move(w);
    return {};
}

std::string SqliteStore::openReadable() {
    if (read_.isOpen()) return {};
    readUnchanging_ = false;
    if (!read_.open(path_, SQLITE_OPEN_READONLY)) return "cannot open: " + read_.error();
    if (schemaVersion(read_) < 0 && !std::filesystem::exists(path_ + "-wal")) {
        // A WAL database without its log in a folder we cannot write: the log cannot be made
        // (nor its index), so nobody can be writing it, and all of it is in the file, read as
        // an unchanging one.
        std::string uri = "file:" + uriPath(path_) + "?mode=ro&immutable=1";
        if (!read_.open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI))
            return "cannot open: " + read_.error();
        readUnchanging_ = true;
    }
    std::string busy = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs);
    read_.exec(busy.c_str());
    const int version = schemaVersion(read_);
    std::string why = schemaVersionFault(version, kSchemaVersion, read_.error());
    if (!why.empty()) read_.close();
    return why;
}

void SqliteStore::dropWritableAfter(int errorCode) {
    // Busy means someone else holds the lock: the connection itself is fine. After any other
    // fault (disk full, I/O error, read-only) start again from a fresh connection.
    int primary = errorCode & 0xff;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) w_.reset();
}

Status SqliteStore::writeEvent(const StoredEvent& e) {
    Writable& w = *w_;
    const std::string id = e.id.text();
    const std::string session = sessionKey(e);
    auto run = [&w](Statement& s) {
        int rc = s.step();
        s.reset();
        return rc == SQLITE_DONE ? Status::success() : Status::failure(w.db.error());
    };
    return std::visit(
        [&](const auto& p) -> Status {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, events::SessionOpened>) {
                Statement& s = w.sessionOpened;
                s.bind(1, id).bind(2, session).bind(3, e.event.atMs);
                s.bind(4, std::int64_t{p.hello.framing})
                    .bind(5, std::int64_t{p.hello.cipherFamily});
                s.bind(6, std::int64_t{p.hello.constant}).bind(7, std::int64_t{p.hello.clientType});
                s.bind(8, versionText(p.hello.version)).bind(9, std::int64_t{p.hello.tail});
                s.bind(10, std::int64_t{p.cipher});
                // The operator decides whether addresses are kept; the front end may not know.
                if (options_.storePeerAddress && !p.peer.empty()) {
                    s.bind(11, p.peer);
                } else {
                    s.bindNull(11);
                }
                return run(s);
            } else if constexpr (std::is_same_v<T, events::SessionClosed>) {
                Statement& s = w.sessionClosed;
                s.bind(1, e.event.atMs).bind(2, p.reason).bind(3, id).bind(4, session);
                return run(s);
            } else if constexpr (std::is_same_v<T, events::Command>) {
                Statement& s = w.command;
                s.bind(1, id).bind(2, session).bind(3, e.event.atMs).bind(4, p.user);
                s.bind(5, std::int64_t{p.code}).bind(6, std::int64_t{p.word});
                return run(s);
            } else if constexpr (std::is_same_v<T, events::FileCheck>) {
                Statement& s = w.fileCheck;
                s.bind(1, id).bind(2, session).bind(3, e.event.atMs).bind(4, p.md5).bind(5, p.name);
                s.bind(6, std::int64_t{p.confirmed ? 1 : 0}).bind(7, p.releaseId);
                return run(s);
            } else if constexpr (std::is_same_v<T, events::Timings>) {
                for (std::size_t i = 0; i < p.entries.size(); ++i) {
                    const events::TimingEntry& t = p.entries[i];
                    Statement& s = w.timing;
                    s.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, session);
                    s.bind(4, e.event.atMs).bind(5, t.name).bind(6, t.phase).bind(7, t.count);
                    s.bind(8, t.totalMs).bind(9, t.failures);
                    if (Status st = run(s); !st) return st;
                }
                return Status::success();
            } else if constexpr (std::is_same_v<T, events::Notes>) {
                for (std::size_t i = 0; i < p.notes.size(); ++i) {
                    Statement& s = w.note;
                    s.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, session);
                    s.bind(4, e.event.atMs).bind(5, p.notes[i]);
                    if (Status st = run(s); !st) return st;
                }
                return Status::success();
            } else {
                static_assert(std::is_same_v<T, events::Undecodable>);
                Statement& s = w.undecodable;
                s.bind(1, id).bind(2, session).bind(3, e.event.atMs);
                s.bind(4, static_cast<std::int64_t>(p.size)).bindBlob(5, p.head);
                return run(s);
            }
        },
        e.event.payload);
}

Status SqliteStore::writeBatch(const std::vector<StoredEvent>& batch) {
    std::lock_guard<std::mutex> hold(writeLock_);
    if (!w_) {
        if (std::string why = openWritable(); !why.empty()) return Status::failure(why);
    }
    if (!w_->db.exec("BEGIN IMMEDIATE")) {
        Status st = Status::failure(w_->db.error());
        dropWritableAfter(w_->db.errorCode());
        return st;
    }
    for (const StoredEvent& e : batch) {
        if (Status st = writeEvent(e); !st) {
            int code = w_->db.errorCode();
            w_->db.exec("ROLLBACK");
            dropWritableAfter(code);
            return st;
        }
    }
    if (!w_->db.exec("COMMIT")) {
        Status st = Status::failure(w_->db.error());
        int code = w_->db.errorCode();
        w_->db.exec("ROLLBACK");
        dropWritableAfter(code);
        return st;
    }
    return Status::success();
}

std::unique_ptr<ChangeWatch> SqliteStore::watchReleases(std::function<void()> onChange) {
    return std::make_unique<ReleaseWatch>([this] { return releasesFingerprint(); },
                                          std::move(onChange));
}

Status SqliteStore::writable() {
    std::lock_guard<std::mutex> hold(writeLock_);
    if (w_) return Status::success();
    std::string why = openWritable();
    return why.empty() ? Status::success() : Status::failure(why);
}

Result<registry::Release> SqliteStore::addRelease(const NewRelease& release) {
    using R = Result<registry::Release>;
    std::lock_guard<std::mutex> hold(writeLock_);
    if (!w_) {
        if (std::string why = openWritable(); !why.empty()) return R::failure(why);
    }
    Db& db = w_->db;
    if (!db.exec("BEGIN IMMEDIATE")) return R::failure(db.error());
    auto fail = [&db](std::string why) {
        db.exec("ROLLBACK");
        return R::failure(std::move(why));
    };
    Statement same(db.handle(),
                   "SELECT id FROM releases WHERE sha256 = ?1 AND channel = ?2 AND revoked_ms IS "
                   "NULL ORDER BY id LIMIT 1");
    if (!same.valid()) return fail(db.error());
    same.bind(1, release.sha256).bind(2, release.channel);
    int rc = same.step();
    if (rc == SQLITE_ROW) {
        return fail("this file is already published as release " + std::to_string(same.integer(0)) +
                    " on channel \"" + release.channel + "\"");
    }
    if (rc != SQLITE_DONE) return fail(db.error());
    Statement insert(db.handle(),
                     "INSERT INTO releases (md5, sha256, size, channel, name, added_ms) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert.valid()) return fail(db.error());
    insert.bind(1, release.md5).bind(2, release.sha256).bind(3, release.size);
    insert.bind(4, release.channel).bind(5, release.name).bind(6, release.addedMs);
    if (insert.step() != SQLITE_DONE) return fail(db.error());
    std::int64_t id = sqlite3_last_insert_rowid(db.handle());
    if (!db.exec("COMMIT")) return fail(db.error());
    registry::Release out{
        id,           release.md5,     release.sha256, release.size, release.channel,
        release.name, release.addedMs, std::nullopt};
    return R::of(std::move(out));
}

Result<registry::Release> SqliteStore::revokeRelease(std::int64_t id, std::int64_t atMs) {
    using R = Result<registry::Release>;
    std::lock_guard<std::mutex> hold(writeLock_);
    if (!w_) {
        if (std::string why = openWritable(); !why.empty()) return R::failure(why);
    }
    Db& db = w_->db;
    if (!db.exec("BEGIN IMMEDIATE")) return R::failure(db.error());
    auto fail = [&db](std::string why) {
        db.exec("ROLLBACK");
        return R::failure(std::move(why));
    };
    R found = queryRelease(db, id);
    if (!found) return fail(found.error);
    if (found.value->revokedMs)
        return fail("release " + std::to_string(id) + " is already revoked");
    Statement update(db.handle(), "UPDATE releases SET revoked_ms = ?1 WHERE id = ?2");
    if (!update.valid()) return fail(db.error());
    update.bind(1, atMs).bind(2, id);
    if (update.step() != SQLITE_DONE) return fail(db.error());
    if (!db.exec("COMMIT")) return fail(db.error());
    found.value->revokedMs = atMs;
    return found;
}

Result<std::vector<registry::Release>> SqliteStore::listReleases() {
    std::lock_guard<std::mutex> hold(readLock_);
    if (std::string why = openReadable(); !why.empty())
        return Result<std::vector<registry::Release>>::failure(why);
    return queryReleases(read_);
}

std::optional<ReleaseFingerprint> SqliteStore::releasesFingerprint() {
    std::lock_guard<std::mutex> hold(readLock_);
    if (!openReadable().empty()) return std::nullopt;
    Statement s(read_.handle(),
                "SELECT count(*), coalesce(max(id), 0), count(revoked_ms) FROM releases");
    if (!s.valid() || s.step() != SQLITE_ROW) return std::nullopt;
    return ReleaseFingerprint{s.integer(0), s.integer(1), s.integer(2)};
}

Result<Report> SqliteStore::report(const ReportQuery& query) {
    std::lock_guard<std::mutex> hold(readLock_);
    if (std::string why = openReadable(); !why.empty()) return Result<Report>::failure(why);
    return queryReport(read_, query);
}

}  // namespace store::sqlite
