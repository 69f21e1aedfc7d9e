// The same events written to both backends give the same report, field by field (and so the
// same `report --json`); PostgreSQL keeps the event ids' promise (a batch written again is
// stored once) and the releases' write-once rule. Run by run-cluster.sh, which hands over the
// throw-away database in CLUSTER_DATABASE.

#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "open_backend.h"
#include "store/event_store.h"

namespace {

using parity::openBackend;
using store::EventId;
using store::StoredEvent;

constexpr std::uint64_t kRun = 0xfeed;
constexpr std::int64_t kDay = 86'400'000;

std::vector<StoredEvent> someEvents() {
    std::vector<StoredEvent> out;
    std::uint64_t seq = 0;
    auto add = [&](std::uint64_t session, std::int64_t at, events::Payload p) {
        out.push_back(StoredEvent{EventId{kRun, ++seq}, events::Event{session, at, std::move(p)}});
    };
    for (std::uint64_t s = 1; s <= 3; ++s) {
        const std::int64_t at = static_cast<std::int64_t>(s) * kDay;
        events::SessionOpened o;
        o.hello.clientType = 296;
        o.hello.version = {2, 4, 5};
        o.hello.tail = 0xffffffffu;
        o.cipher = 2;
        o.peer = "127.0.0.1:5000";
        add(s, at, o);
        add(s, at + 1, events::Command{"user'; DROP TABLE sessions; --", 23, -1});
        add(s, at + 2, events::Command{"u", static_cast<std::int32_t>(s), 0});
        add(s, at + 3,
            events::FileCheck{"0123456789abcdef0123456789abcdef", "setup \"1\".exe", s != 2,
                              s != 2 ? std::optional<std::int64_t>(7) : std::nullopt});
        // Bytewise order of names (upper case first), text beyond ASCII, a counter too large
        // for a real client (clamped on both).
        add(s, at + 4,
            events::Timings{{{"user_action", "install.run", 1, 10, 0},
                             {"Zeta", "ok", 2, 20, 1},
                             {"älpha", "ok", 3, 30, 0},
                             {"alpha", "ok", 4, std::int64_t{1} << 40, -5}}});
        add(s, at + 5, events::Notes{{"a note", "ünïcode \\ back\\slash"}});
        add(s, at + 6, events::Undecodable{5, {0, 1, 0xff, 0x5c, 0x27}});
        add(s, at + 7, events::SessionClosed{"client closed"});
    }
    return out;
}

void expectSameReport(const store::Report& a, const store::Report& b) {
    EXPECT_EQ(a.sessions, b.sessions);
    EXPECT_EQ(a.commands, b.commands);
    EXPECT_EQ(a.confirmed, b.confirmed);
    EXPECT_EQ(a.rejected, b.rejected);
    ASSERT_EQ(a.timings.size(), b.timings.size());
    for (std::size_t i = 0; i < a.timings.size(); ++i) {
        EXPECT_EQ(a.timings[i].name, b.timings[i].name) << i;
        EXPECT_EQ(a.timings[i].phase, b.timings[i].phase) << i;
        EXPECT_EQ(a.timings[i].count, b.timings[i].count) << i;
        EXPECT_EQ(a.timings[i].totalMs, b.timings[i].totalMs) << i;
        EXPECT_EQ(a.timings[i].failures, b.timings[i].failures) << i;
    }
    EXPECT_EQ(a.funnel.started, b.funnel.started);
    EXPECT_EQ(a.funnel.confirmed, b.funnel.confirmed);
}

class BackendParity : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* db = std::getenv("CLUSTER_DATABASE");
        if (!db) GTEST_SKIP() << "no CLUSTER_DATABASE: run under tools/scripts/run-cluster.sh";
        database_ = db;
        dir_ =
            std::filesystem::temp_directory_path() / ("zenk-parity-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string database_;
    std::filesystem::path dir_;
};

TEST_F(BackendParity, SameEventsSameReportAndABatchWrittenTwiceIsStoredOnce) {
    auto lite = openBackend("sqlite", dir_);
    auto pg = openBackend(database_, dir_);
    ASSERT_TRUE(lite && pg);
    const std::vector<StoredEvent> events = someEvents();
    ASSERT_TRUE(lite->writeBatch(events));
    ASSERT_TRUE(pg->writeBatch(events));
    ASSERT_TRUE(pg->writeBatch(events));  // as after a commit whose answer was lost
    for (const std::optional<std::int64_t> since :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{2 * kDay}}) {
        store::ReportQuery q{since, {"user_action"}};
        auto a = lite->report(q);
        auto b = pg->report(q);
        ASSERT_TRUE(a && b) << a.error << b.error;
        expectSameReport(*a.value, *b.value);
    }
    auto all = pg->report({});
    EXPECT_EQ(all.value->sessions, 3);
    EXPECT_EQ(all.value->commands[23], 3);
}

TEST_F(BackendParity, ReleasesAreSharedAndWriteOnce) {
    auto pg = openBackend(database_, dir_);
    auto other = openBackend(database_, dir_ / "other");  // another front end
    ASSERT_TRUE(pg && other);
    store::NewRelease r{
        "00112233445566778899aabbccddeeff", std::string(64, 'a'), 10, "stable", "first", 1000};
    auto added = pg->addRelease(r);
    ASSERT_TRUE(added) << added.error;
    EXPECT_FALSE(other->addRelease(r));  // the same file on the same channel
    auto seen = other->listReleases();
    ASSERT_TRUE(seen);
    ASSERT_FALSE(seen.value->empty());
    EXPECT_EQ(seen.value->back().id, added.value->id);
    ASSERT_TRUE(other->revokeRelease(added.value->id, 2000));
    EXPECT_FALSE(pg->revokeRelease(added.value->id, 3000));  // already revoked

    // Not even hand-written SQL changes a published release.
    PGconn* c = PQconnectdb(database_.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    for (const char* sql : {"UPDATE releases SET name = 'changed'", "DELETE FROM releases"}) {
        PGresult* res = PQexec(c, sql);
        EXPECT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR) << sql;
        PQclear(res);
    }
    PQfinish(c);
}

}  // namespace
