#include "store_fixture.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "events/event.h"

namespace admin_test {

namespace {

// The store's tables as its writer lays them out (the columns the dashboard reads).
constexpr const char* kSchema = R"(
CREATE TABLE releases (id INTEGER PRIMARY KEY, channel TEXT NOT NULL, version TEXT NOT NULL,
  name TEXT NOT NULL, md5 TEXT NOT NULL, size INTEGER NOT NULL, published_ms INTEGER NOT NULL,
  revoked_ms INTEGER);
CREATE TABLE sessions (id INTEGER PRIMARY KEY, opened_ms INTEGER NOT NULL, closed_ms INTEGER,
  channel TEXT, client_type INTEGER, cipher INTEGER, close_reason TEXT);
CREATE TABLE commands (session INTEGER NOT NULL, at_ms INTEGER NOT NULL, user TEXT NOT NULL,
  code INTEGER NOT NULL, word INTEGER NOT NULL);
CREATE TABLE file_checks (session INTEGER NOT NULL, at_ms INTEGER NOT NULL, md5 TEXT NOT NULL,
  name TEXT NOT NULL, confirmed INTEGER NOT NULL, release_id INTEGER);
CREATE TABLE timings (session INTEGER NOT NULL, at_ms INTEGER NOT NULL, name TEXT NOT NULL,
  phase TEXT NOT NULL, count INTEGER NOT NULL, total INTEGER NOT NULL, failures INTEGER NOT NULL);
CREATE TABLE notes (session INTEGER NOT NULL, at_ms INTEGER NOT NULL, text TEXT NOT NULL);
CREATE TABLE undecodable (session INTEGER NOT NULL, at_ms INTEGER NOT NULL, size INTEGER NOT NULL,
  head BLOB);
)";

class Writer {
  public:
    explicit Writer(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot create " + path.string());
        }
        exec(kSchema);
        exec("BEGIN");
    }
    ~Writer() { sqlite3_close(db_); }

    void commit() { exec("COMMIT"); }

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }

    // Binds ints, texts and empty optionals (NULL) in order, then runs the statement.
    using Arg = std::variant<std::int64_t, std::string, std::nullopt_t>;
    void run(const char* sql, const std::vector<Arg>& args) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        for (int i = 0; i < static_cast<int>(args.size()); ++i) {
            const Arg& a = args[static_cast<std::size_t>(i)];
            if (auto n = std::get_if<std::int64_t>(&a)) {
                sqlite3_bind_int64(s, i + 1, *n);
            } else if (auto t = std::get_if<std::string>(&a)) {
                sqlite3_bind_text(s, i + 1, t->c_str(), -1, SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(s, i + 1);
            }
        }
        int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }

    void session(std::int64_t id, std::int64_t openedMs, const std::string& channel) {
        run("INSERT INTO sessions (id, opened_ms, channel, client_type, cipher) "
            "VALUES (?, ?, ?, 296, 1)",
            {id, openedMs, channel});
    }

    // One event as the store's writer records it.
    void event(const events::Event& e) {
        auto session = static_cast<std::int64_t>(e.session);
        if (auto c = std::get_if<events::Command>(&e.payload)) {
            run("INSERT INTO commands VALUES (?, ?, ?, ?, ?)",
                {session, e.atMs, c->user, std::int64_t{c->code}, std::int64_t{c->word}});
        } else if (auto f = std::get_if<events::FileCheck>(&e.payload)) {
            std::vector<Arg> args{session, e.atMs, f->md5, f->name,
                                  std::int64_t{f->confirmed ? 1 : 0}};
            if (f->releaseId) {
                args.emplace_back(*f->releaseId);
            } else {
                args.emplace_back(std::nullopt);
            }
            run("INSERT INTO file_checks VALUES (?, ?, ?, ?, ?, ?)", args);
        } else if (auto t = std::get_if<events::Timings>(&e.payload)) {
            for (auto& entry : t->entries) {
                run("INSERT INTO timings VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {session, e.atMs, entry.name, entry.phase, entry.count, entry.totalMs,
                     entry.failures});
            }
        }
    }

  private:
    sqlite3* db_ = nullptr;
};

constexpr const char* kUser = "S-1-5-21-1000";
constexpr const char* kSetup = "zenk_setup.exe";
constexpr const char* kAction = "action";  // the name the server configures for records
constexpr std::int64_t kMinuteMs = 60'000;

events::Event command(std::uint64_t session, std::int64_t at, std::int32_t code) {
    return {session, at, events::Command{kUser, code, 0}};
}

events::Event check(std::uint64_t session, std::int64_t at, bool ok,
                    std::optional<std::int64_t> release) {
    return {session, at,
            events::FileCheck{"0123456789abcdef0123456789abcdef", kSetup, ok, release}};
}

events::Event records(std::uint64_t session, std::int64_t at,
                      std::vector<events::TimingEntry> entries) {
    return {session, at, events::Timings{std::move(entries)}};
}

events::TimingEntry record(const std::string& value, std::int64_t count = 1) {
    return {kAction, value, count, 0, 0};
}

}  // namespace

std::string isoDay(std::int64_t ms) {
    using namespace std::chrono;
    year_month_day d{floor<days>(sys_time<milliseconds>(milliseconds(ms)))};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return text;
}

std::int64_t todayStartMs() {
    using namespace std::chrono;
    auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return now - now % kDayMs;
}

KnownRuns writeKnownRuns(const std::filesystem::path& path, std::int64_t dayB) {
    const std::int64_t dayA = dayB - kDayMs;
    const std::int64_t a = dayA + 9 * 60 * kMinuteMs;  // 09:00 on day A
    const std::int64_t b = dayB + 9 * 60 * kMinuteMs;
    Writer w(path);
    w.run("INSERT INTO releases VALUES (1, 'stable', '1.0', ?, ?, 4096, ?, NULL)",
          {std::string(kSetup), std::string("0123456789abcdef0123456789abcdef"), dayA - kDayMs});
    w.run("INSERT INTO releases VALUES (2, 'beta', '1.1', ?, ?, 4100, ?, NULL)",
          {std::string(kSetup), std::string("fedcba9876543210fedcba9876543210"), dayA});
    w.run("INSERT INTO releases VALUES (3, 'stable', '0.9', ?, ?, 4000, ?, ?)",
          {std::string(kSetup), std::string("00000000000000000000000000000009"), dayA - 2 * kDayMs,
           dayA});

    std::vector<events::Event> ev;
    // s1, stable, day A: the whole road, with the client's handshake timings.
    w.session(1, a, "stable");
    ev.push_back(
        records(1, a + 1, {record("install.run"), {"stat.connection", "handshake", 5, 50, 1}}));
    ev.push_back(command(1, a + 2, 0));
    ev.push_back(command(1, a + 3, 23));
    ev.push_back(command(1, a + 4, 1));
    ev.push_back(check(1, a + 5, true, 1));
    ev.push_back(command(1, a + 6, 10));
    // s2, stable, day A: the download host answers 404 on Windows XP.
    w.session(2, a + kMinuteMs, "stable");
    ev.push_back(command(2, a + kMinuteMs + 1, 23));
    ev.push_back(command(2, a + kMinuteMs + 2, 17));
    ev.push_back(command(2, a + kMinuteMs + 3, 3));
    ev.push_back(
        records(2, a + kMinuteMs + 4,
                {record("install.error.notfound"), record("install.error_getexe.Windows XP ")}));
    // s3, beta, day B: the whole road on the beta release.
    w.session(3, b, "beta");
    ev.push_back(command(3, b + 1, 23));
    ev.push_back(command(3, b + 2, 1));
    ev.push_back(check(3, b + 3, true, 2));
    ev.push_back(command(3, b + 4, 10));
    ev.push_back(records(3, b + 5, {{"stat.connection", "handshake", 3, 30, 0}}));
    // s4, stable, day B: three rejected files that match no release, then launched anyway.
    w.session(4, b + kMinuteMs, "stable");
    ev.push_back(command(4, b + kMinuteMs + 1, 23));
    for (int i = 0; i < 3; ++i) ev.push_back(check(4, b + kMinuteMs + 2 + i, false, std::nullopt));
    ev.push_back(command(4, b + kMinuteMs + 6, 1));
    ev.push_back(command(4, b + kMinuteMs + 7, 10));
    // s5, stable, day B: the revoked release's file is rejected, then the host fails with 5xx
    // twice (one report counts both).
    w.session(5, b + 2 * kMinuteMs, "stable");
    ev.push_back(command(5, b + 2 * kMinuteMs + 1, 23));
    ev.push_back(check(5, b + 2 * kMinuteMs + 2, false, 3));
    ev.push_back(command(5, b + 2 * kMinuteMs + 3, 19));
    ev.push_back(command(5, b + 2 * kMinuteMs + 4, 3));
    ev.push_back(
        records(5, b + 2 * kMinuteMs + 5,
                {record("install.error.server", 2), record("install.error_getexe.Windows 7")}));
    // s6, beta, day B: 404 on Windows 7.
    w.session(6, b + 3 * kMinuteMs, "beta");
    ev.push_back(command(6, b + 3 * kMinuteMs + 1, 23));
    ev.push_back(command(6, b + 3 * kMinuteMs + 2, 17));
    ev.push_back(command(6, b + 3 * kMinuteMs + 3, 3));
    ev.push_back(
        records(6, b + 3 * kMinuteMs + 4,
                {record("install.error.notfound"), record("install.error_getexe.Windows 7")}));
    for (auto& e : ev) w.event(e);
    w.commit();
    return {dayB, isoDay(dayA), isoDay(dayB)};
}

}  // namespace admin_test
