// The dashboard's queries give the same answers on both backends for the same events, filter by
// filter, and on PostgreSQL a database that is not there fails each call at once. Run by
// run-cluster.sh, which hands over the throw-away database in CLUSTER_DATABASE; the events go to
// a database of their own on that server, so no other test's rows are counted.

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "admin/pg_read_queries.h"
#include "admin/sqlite_read_queries.h"
#include "config/config.h"
#include "open_backend.h"
#include "store/event_store.h"

namespace {

using admin::Filter;
using parity::openBackend;
using store::EventId;
using store::StoredEvent;

constexpr std::uint64_t kRun = 0xda5b;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayA = 20'000 * kDayMs;  // 2024-10-04, UTC
constexpr std::int64_t kDayB = kDayA + kDayMs;
constexpr const char* kAction = "user_action";
constexpr const char* kDashboardDatabase = "zenk_dashboard_parity";
constexpr std::size_t kThreads = 4;  // as many as the admin endpoint has handler threads
// Far more than a refused connection takes, far less than a hang.
constexpr auto kUnreachableBound = std::chrono::seconds(10);

constexpr const char* kStableMd5 = "0123456789abcdef0123456789abcdef";
constexpr const char* kBetaMd5 = "fedcba9876543210fedcba9876543210";
constexpr const char* kRevokedMd5 = "00000000000000000000000000000009";
constexpr const char* kUnknownMd5 = "ffffffffffffffffffffffffffffffff";

// --- text forms of the answers: equal text, equal answer; a difference shows where -----------

std::string show(const store::Funnel& f) {
    std::ostringstream o;
    o << "funnel " << f.started << '/' << f.downloaded << '/' << f.confirmed << '/' << f.launched;
    return o.str();
}

std::string show(const std::vector<admin::TimingRow>& rows) {
    std::ostringstream o;
    for (const auto& t : rows) {
        o << "timing [" << t.name << "] [" << t.phase << "] " << t.count << ' ' << t.totalMs << ' '
          << t.failures << '\n';
    }
    return o.str();
}

std::string show(const admin::Report& r) {
    std::ostringstream o;
    o << "sessions " << r.sessions << " confirmed " << r.confirmed << " rejected " << r.rejected
      << ' ' << show(r.funnel) << '\n';
    for (const auto& [code, n] : r.commands) o << "command " << code << ' ' << n << '\n';
    return o.str() + show(r.timings);
}

std::string show(const std::vector<admin::DayFunnel>& days) {
    std::string out;
    for (const auto& d : days) out += d.day + ' ' + show(d.funnel) + '\n';
    return out;
}

std::string show(const std::vector<admin::DayFailures>& days) {
    std::ostringstream o;
    for (const auto& d : days) {
        for (const auto& [phase, n] : d.counts) o << d.day << " [" << phase << "] " << n << '\n';
    }
    return o.str();
}

std::string show(const admin::Releases& r) {
    std::ostringstream o;
    for (const auto& x : r.releases) {
        o << "release " << x.id << ' ' << x.channel << ' ' << x.name << ' ' << x.md5 << ' '
          << x.size << ' ' << x.publishedMs << ' '
          << (x.revokedMs ? std::to_string(*x.revokedMs) : "-") << ' ' << x.confirmed << ' '
          << x.rejected << '\n';
    }
    o << "unmatched rejected " << r.unmatchedRejected << '\n';
    return o.str();
}

std::string show(const std::vector<admin::OsCount>& rows) {
    std::string out;
    for (const auto& r : rows) out += '[' + r.os + "] " + std::to_string(r.failedDownloads) + '\n';
    return out;
}

// Every method's answer as one text; empty when a call failed.
std::string everything(admin::ReadQueries& q, const Filter& f) {
    admin::Report report;
    std::vector<admin::DayFunnel> funnel;
    std::vector<admin::DayFailures> failures;
    std::vector<admin::TimingRow> timings;
    admin::Releases releases;
    std::vector<admin::OsCount> os;
    if (!q.report(f, report) || !q.funnelByDay(f, funnel) || !q.failuresByDay(f, failures) ||
        !q.timings(f, timings) || !q.releases(f, releases) || !q.osVersions(f, os)) {
        return {};
    }
    return "-- report\n" + show(report) + "-- funnel by day\n" + show(funnel) +
           "-- failures by day\n" + show(failures) + "-- timings\n" + show(timings) +
           "-- releases\n" + show(releases) + "-- os versions\n" + show(os);
}

// --- the events ------------------------------------------------------------------------------

struct ReleaseIds {
    std::int64_t stable = 0;
    std::int64_t beta = 0;
    std::int64_t revoked = 0;
};

// The same releases in the same order, so both backends number them alike.
ReleaseIds publish(store::EventStore& db) {
    auto add = [&db](const char* md5, const char* channel, std::int64_t at) {
        auto r = db.addRelease({md5, std::string(md5) + md5, 4096, channel, "zenk_setup.exe", at});
        EXPECT_TRUE(r) << r.error;
        return r ? r.value->id : 0;
    };
    ReleaseIds ids{add(kStableMd5, "stable", kDayA - kDayMs), add(kBetaMd5, "beta", kDayA),
                   add(kRevokedMd5, "stable", kDayA - 2 * kDayMs)};
    EXPECT_TRUE(db.revokeRelease(ids.revoked, kDayA));
    return ids;
}

events::TimingEntry action(const std::string& phase, std::int64_t count = 1) {
    return {kAction, phase, count, 0, 0};
}

std::vector<StoredEvent> dashboardEvents(const ReleaseIds& ids) {
    std::vector<StoredEvent> out;
    std::uint64_t seq = 0;
    auto add = [&](std::uint64_t session, std::int64_t at, events::Payload p) {
        out.push_back(StoredEvent{EventId{kRun, ++seq}, events::Event{session, at, std::move(p)}});
    };
    auto open = [&](std::uint64_t session, std::int64_t at) {
        events::SessionOpened o;
        o.hello.clientType = 296;
        add(session, at, o);
    };
    auto check = [&](std::uint64_t s, std::int64_t at, const char* md5, bool ok,
                     std::optional<std::int64_t> release) {
        add(s, at, events::FileCheck{md5, "zenk_setup.exe", ok, release});
    };
    const std::int64_t a = kDayA + 9 * kHourMs;
    const std::int64_t b = kDayB + 9 * kHourMs;

    // 1, stable, day A: the whole road, with a record of another statistic the funnel skips.
    open(1, a);
    add(1, a + 1, events::Command{"u", 23, 0});
    check(1, a + 2, kStableMd5, true, ids.stable);
    add(1, a + 3,
        events::Timings{{action("install.run"),
                         action("install.downloadOk"),
                         action("install.runBigInstaller"),
                         {"stat.other", "install.run", 1, 0, 0},
                         {"stat.connection", "handshake", 5, 50, 1}}});
    // 2, beta, opened in day A's last millisecond; its report arrives on day B.
    open(2, kDayB - 1);
    check(2, kDayB - 1, kBetaMd5, true, ids.beta);
    add(2, kDayB,
        events::Timings{{action("install.run"), action("install.downloadOk"),
                         action("install.runBigInstallerErr"),
                         action("install.error_getexe.Windows 10")}});
    // 3, stable, day B: the revoked release's file is rejected; failures, and look-alikes that
    // are not failures (case differs, or '_' stands where a LIKE pattern would take any one
    // character).
    open(3, b);
    add(3, b + 1, events::Command{"user'; DROP TABLE sessions; --", 17, -1});
    check(3, b + 2, kRevokedMd5, false, ids.revoked);
    add(3, b + 3,
        events::Timings{{action("install.run"), action("install.error.server", 2),
                         action("errInst.copy"), action("install.errorXgetexe.Fake"),
                         action("install.error_getexe.Windows 7", 3),
                         action("install.error_GETEXE.Windows 7"), action("Install.Error.x"),
                         action("ERRINST.copy"), action("errinst_copy"),
                         action("install.runbiginstallererr"), action("install_error.x")}});
    // 4, day B: a file no release knows is rejected; counters beyond the client's 32 bits.
    open(4, b + kHourMs);
    check(4, b + kHourMs + 1, kUnknownMd5, false, std::nullopt);
    add(4, b + kHourMs + 2,
        events::Timings{{action("install.run", std::int64_t{1} << 40),
                         {kAction, "install.downloadOk", -7, -1, std::int64_t{1} << 33},
                         action("install.error_getexe.Windows 7")}});
    // 5, day B: no file checked, so in no channel.
    open(5, b + 2 * kHourMs);
    add(5, b + 2 * kHourMs + 1, events::Command{"u", 23, 0});
    add(5, b + 2 * kHourMs + 2,
        events::Timings{{action("install.run"), action("install.error.notfound"),
                         action("install.error_getexe.Windows XP ")}});
    add(5, b + 2 * kHourMs + 3, events::SessionClosed{"client closed"});
    return out;
}

// --- the fixture -----------------------------------------------------------------------------

// The connection text in keyword form, with some of its keys (dbname, user) replaced.
std::string withKeys(const std::string& connection,
                     const std::map<std::string, std::string>& replaced) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
    if (!options) {
        PQfreemem(error);
        return {};
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        const auto other = replaced.find(o->keyword);
        if (other == replaced.end() && !o->val) continue;
        std::string quoted;
        for (char c : other != replaced.end() ? other->second : std::string(o->val)) {
            if (c == '\'' || c == '\\') quoted += '\\';
            quoted += c;
        }
        out += std::string(o->keyword) + "='" + quoted + "' ";
    }
    PQconninfoFree(options);
    return out;
}

bool run(const std::string& connection, const std::string& sql) {
    PGconn* c = PQconnectdb(connection.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(c);
    return ok;
}

// One set of events in a fresh store of each backend, shared by the cases below.
class DashboardParity : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* cluster = std::getenv("CLUSTER_DATABASE");
        if (!cluster) return;
        const std::string name = kDashboardDatabase;
        if (!run(cluster, "DROP DATABASE IF EXISTS " + name) ||
            !run(cluster, "CREATE DATABASE " + name)) {
            return;
        }
        pgDatabase_ = withKeys(cluster, {{"dbname", name}});
        dir_ = std::filesystem::temp_directory_path() /
               ("zenk-dashboard-parity-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        config::Config lite;
        lite.dataDir = dir_;
        sqliteFile_ = store::sqliteFile(lite);
        for (const std::string& database : {std::string("sqlite"), pgDatabase_}) {
            auto db = openBackend(database, dir_);
            if (!db) return;
            const ReleaseIds ids = publish(*db);
            if (!db->writeBatch(dashboardEvents(ids))) return;
        }
        ready_ = true;
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    void SetUp() override {
        if (!std::getenv("CLUSTER_DATABASE"))
            GTEST_SKIP() << "no CLUSTER_DATABASE: run under tools/scripts/run-cluster.sh";
        ASSERT_TRUE(ready_) << "the events could not be written";
    }

    admin::SqliteReadQueries lite() { return {sqliteFile_, {kAction}}; }
    admin::PgReadQueries pg() { return {pgDatabase_, {kAction}}; }

    static inline bool ready_ = false;
    static inline std::string pgDatabase_;
    static inline std::filesystem::path dir_;
    static inline std::filesystem::path sqliteFile_;
};

TEST_F(DashboardParity, EveryAnswerIsTheSameOnBothBackendsForEveryFilter) {
    const struct {
        const char* what;
        Filter filter;
    } cases[] = {
        {"no filter", {}},
        {"day A only", {kDayA, kDayB, std::nullopt}},
        {"from day B on", {kDayB, std::nullopt, std::nullopt}},
        {"channel stable", {std::nullopt, std::nullopt, "stable"}},
        {"channel beta, day B", {kDayB, kDayB + kDayMs, "beta"}},
        {"a channel with no release", {std::nullopt, std::nullopt, "nightly"}},
    };
    auto sqlite = lite();
    auto postgres = pg();
    for (const auto& c : cases) {
        const std::string a = everything(sqlite, c.filter);
        const std::string b = everything(postgres, c.filter);
        ASSERT_FALSE(a.empty()) << c.what << ": SQLite did not answer";
        EXPECT_EQ(a, b) << c.what;
    }
}

// Equal answers could be equally wrong: a few figures the events above fix.
TEST_F(DashboardParity, FailuresAndVersionsAreReadCaseSensitivelyAndBytewise) {
    auto postgres = pg();
    std::vector<admin::OsCount> os;
    ASSERT_TRUE(postgres.osVersions({}, os));
    EXPECT_EQ(show(os), "[Windows 7] 4\n[Windows 10] 1\n[Windows XP ] 1\n");

    std::vector<admin::DayFailures> days;
    ASSERT_TRUE(postgres.failuresByDay({}, days));
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].day, "2024-10-05");
    EXPECT_EQ(show(days),
              "2024-10-05 [errInst.copy] 1\n"
              "2024-10-05 [install.error.notfound] 1\n"
              "2024-10-05 [install.error.server] 2\n"
              "2024-10-05 [install.errorXgetexe.Fake] 1\n"
              "2024-10-05 [install.error_GETEXE.Windows 7] 1\n"
              "2024-10-05 [install.error_getexe.Windows 10] 1\n"
              "2024-10-05 [install.error_getexe.Windows 7] 4\n"
              "2024-10-05 [install.error_getexe.Windows XP ] 1\n"
              "2024-10-05 [install.runBigInstallerErr] 1\n");

    admin::Report report;
    ASSERT_TRUE(postgres.report({std::nullopt, std::nullopt, "stable"}, report));
    EXPECT_EQ(report.sessions, 2);
    EXPECT_EQ(show(report.funnel), "funnel 2/1/1/1");
    ASSERT_TRUE(postgres.report({}, report));
    EXPECT_EQ(show(report.funnel), "funnel 2147483651/2/2/1");  // one counter clamped
}

// The admin endpoint's handler threads share one PgReadQueries.
TEST_F(DashboardParity, CallsFromSeveralThreadsAtOnceGetTheSameAnswers) {
    auto postgres = pg();
    const std::string want = everything(postgres, {});
    ASSERT_FALSE(want.empty());
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { got[t] = everything(postgres, {}); });
    }
    for (auto& t : threads) t.join();
    for (const auto& answer : got) EXPECT_EQ(answer, want);
}

TEST_F(DashboardParity, WritableOnlyWhereTheWriterCouldWrite) {
    EXPECT_TRUE(pg().writable());

    // A role that may read but not insert.
    const std::string reader = "zenk_dashboard_reader";
    ASSERT_TRUE(run(pgDatabase_, "DROP ROLE IF EXISTS " + reader + "; CREATE ROLE " + reader +
                                     " LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " +
                                     reader));
    admin::PgReadQueries asReader(withKeys(pgDatabase_, {{"user", reader}}), {kAction});
    admin::Report report;
    EXPECT_TRUE(asReader.report({}, report));
    EXPECT_FALSE(asReader.writable());
    run(pgDatabase_, "DROP OWNED BY " + reader + "; DROP ROLE " + reader);

    // A database whose transactions are read-only unless they ask otherwise (the writer's do
    // not); changed from the cluster's own database, as it cannot change itself back.
    const std::string database = kDashboardDatabase;
    const std::string cluster = std::getenv("CLUSTER_DATABASE");
    ASSERT_TRUE(
        run(cluster, "ALTER DATABASE " + database + " SET default_transaction_read_only = on"));
    const bool readOnlyWritable = pg().writable();
    run(cluster, "ALTER DATABASE " + database + " RESET default_transaction_read_only");
    EXPECT_FALSE(readOnlyWritable);
    EXPECT_TRUE(pg().writable());
}

// A database that answers connections but whose tables are locked away: each call gives up at
// its statement time-out instead of holding its thread, and reads again once the lock is gone.
TEST_F(DashboardParity, AStuckDatabaseFailsACallAtItsStatementTimeout) {
    constexpr std::chrono::milliseconds kTimeout{300};
    PGconn* holder = PQconnectdb(pgDatabase_.c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    PGresult* locked = PQexec(holder, "BEGIN; LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
    PQclear(locked);

    admin::PgReadQueries stuck(pgDatabase_, {kAction}, kTimeout);
    admin::Report report;
    report.sessions = 42;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stuck.report({}, report));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kUnreachableBound);
    EXPECT_EQ(report.sessions, 42);  // a failed call leaves its result alone

    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);
    EXPECT_TRUE(stuck.report({}, report));
    EXPECT_NE(report.sessions, 42);
}

TEST_F(DashboardParity, ADatabaseThatIsNotThereFailsEveryCallPromptly) {
    // A bound socket that never listens: connecting to it is refused, and nobody else gets it.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &size), 0);
    admin::PgReadQueries down(
        "postgresql://zenk@127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/zenk", {kAction});

    admin::Report report;
    report.sessions = 42;
    std::vector<admin::DayFunnel> funnel;
    std::vector<admin::DayFailures> failures;
    std::vector<admin::TimingRow> timings;
    admin::Releases releases;
    std::vector<admin::OsCount> os;
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"report", [&] { return down.report({}, report); }},
        {"funnelByDay", [&] { return down.funnelByDay({}, funnel); }},
        {"failuresByDay", [&] { return down.failuresByDay({}, failures); }},
        {"timings", [&] { return down.timings({}, timings); }},
        {"releases", [&] { return down.releases({}, releases); }},
        {"osVersions", [&] { return down.osVersions({}, os); }},
        {"writable", [&] { return down.writable(); }},
    };
    for (const auto& [name, call] : calls) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(call()) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, kUnreachableBound) << name;
    }
    EXPECT_EQ(report.sessions, 42);  // a failed call leaves its result alone
    ::close(held);
}

}  // namespace
