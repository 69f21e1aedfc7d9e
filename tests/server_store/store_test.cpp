// The SQLite store: schema, releases, what a batch becomes, and the report's sums.
#include <sqlite3.h>

#include "store/writer.h"
#include "store_fixture.h"

namespace storetest {
namespace {

store::StoredEvent stored(std::uint64_t run, std::uint64_t seq, events::Event e) {
    return {store::EventId{run, seq}, std::move(e)};
}

store::NewRelease newRelease(std::string sha, std::string channel = "stable") {
    return {std::string(32, 'f'), std::move(sha), 123, std::move(channel), "zenk_setup.exe", 1000};
}

TEST_F(StoreTest, SchemaIsVersionedAndWalWithFullSync) {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(queryInt(dbPath(), "PRAGMA user_version"), 1);
    EXPECT_EQ(queryText(dbPath(), "PRAGMA journal_mode"), "wal");
    // A second open migrates nothing and keeps the data.
    ASSERT_TRUE(s->addRelease(newRelease(std::string(64, '1'))));
    s.reset();
    s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->listReleases().value->size(), 1u);
}

TEST_F(StoreTest, NewerSchemaIsRefused) {
    open().reset();
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    auto r = store::openStore(configFor(dataDir_), store::OpenMode::ReadWrite);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error.find("schema version 99 is newer than this server's 1"), std::string::npos)
        << r.error;
}

TEST_F(StoreTest, MissingDatabaseCannotBeReadOnly) {
    auto r = store::openStore(configFor(dataDir_), store::OpenMode::ReadOnly);
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("zenk-server.db"), std::string::npos) << r.error;
}

TEST_F(StoreTest, ReleasesArePublishedOnceAndRevokedOnce) {
    auto s = open();
    auto a = s->addRelease(newRelease(std::string(64, '1')));
    ASSERT_TRUE(a) << a.error;
    EXPECT_EQ(a.value->id, 1);
    // The same file on the same channel twice is a mistake; on another channel it is not.
    auto again = s->addRelease(newRelease(std::string(64, '1')));
    EXPECT_FALSE(again);
    EXPECT_EQ(again.error, "this file is already published as release 1 on channel \"stable\"");
    EXPECT_TRUE(s->addRelease(newRelease(std::string(64, '1'), "beta")));

    auto revoked = s->revokeRelease(1, 5000);
    ASSERT_TRUE(revoked) << revoked.error;
    EXPECT_EQ(revoked.value->revokedMs, 5000);
    EXPECT_EQ(s->revokeRelease(1, 6000).error, "release 1 is already revoked");
    EXPECT_EQ(s->revokeRelease(42, 6000).error, "no release with id 42");
    // Once revoked, the same file may be published again as a new release.
    EXPECT_EQ(s->addRelease(newRelease(std::string(64, '1'))).value->id, 3);

    auto all = s->listReleases();
    ASSERT_TRUE(all);
    ASSERT_EQ(all.value->size(), 3u);
    EXPECT_EQ((*all.value)[0].revokedMs, 5000);
    EXPECT_FALSE((*all.value)[1].revokedMs);
}

// The database itself refuses to change a published row, even to hand-written SQL.
TEST_F(StoreTest, PublishedRowsCannotBeEditedOrDeleted) {
    auto s = open();
    ASSERT_TRUE(s->addRelease(newRelease(std::string(64, '1'))));
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &h), SQLITE_OK);
    for (const char* sql :
         {"UPDATE releases SET md5 = 'x' WHERE id = 1",
          "UPDATE releases SET name = 'x' WHERE id = 1", "DELETE FROM releases WHERE id = 1"}) {
        EXPECT_NE(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    EXPECT_EQ(sqlite3_exec(h, "UPDATE releases SET revoked_ms = 7 WHERE id = 1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_NE(sqlite3_exec(h, "UPDATE releases SET revoked_ms = 8 WHERE id = 1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(h);
}

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kJan1 = 1798761600000;  // 2027-01-01T00:00:00Z

// A known set of events on two days, written by two runs of a front end.
std::vector<store::StoredEvent> knownEvents() {
    using events::TimingEntry;
    const std::int64_t d1 = kJan1 + 1000, d2 = kJan1 + kDay + 1000;
    return {
        stored(1, 1, opened(1, d1)),
        stored(1, 2, command(1, d1, 0)),
        stored(1, 3, command(1, d1, 17)),
        stored(1, 4, fileCheck(1, d1, false)),
        stored(1, 5,
               timings(1, d1,
                       {TimingEntry{"user.action", "install.run", 1, 0, 0},
                        TimingEntry{"connection", "connect", 2, 30, 1}})),
        stored(1, 6, closed(1, d1 + 5)),
        stored(2, 1, opened(1, d2)),  // session 1 of another run: another session
        stored(2, 2, command(1, d2, 0)),
        stored(2, 3, fileCheck(1, d2, true, 4)),
        stored(2, 4,
               timings(1, d2,
                       {TimingEntry{"user.action", "install.run", 1, 0, 0},
                        TimingEntry{"user.action", "install.downloadOk", 1, 0, 0},
                        TimingEntry{"user.action", "install.runBigInstaller", 1, 0, 0},
                        TimingEntry{"connection", "connect", 1, 10, 0},
                        TimingEntry{"other.name", "install.run", 9, 0, 0}})),
    };
}

TEST_F(StoreTest, ReportSumsEverythingAndSinceCutsByDay) {
    auto s = open();
    ASSERT_TRUE(s->writeBatch(knownEvents()));
    store::ReportQuery q;
    q.actionNames = {"user.action"};
    auto all = s->report(q);
    ASSERT_TRUE(all) << all.error;
    const store::Report& r = *all.value;
    EXPECT_EQ(r.sessions, 2);
    EXPECT_EQ(r.commands, (std::map<std::int32_t, std::int64_t>{{0, 2}, {17, 1}}));
    EXPECT_EQ(r.confirmed, 1);
    EXPECT_EQ(r.rejected, 1);
    ASSERT_EQ(r.timings.size(), 5u);
    auto row = [](const store::TimingSum& t) {
        return t.name + "|" + t.phase + " " + std::to_string(t.count) + " " +
               std::to_string(t.totalMs) + " " + std::to_string(t.failures);
    };
    EXPECT_EQ(row(r.timings[0]), "connection|connect 3 40 1");
    EXPECT_EQ(row(r.timings[1]), "other.name|install.run 9 0 0");
    EXPECT_EQ(row(r.timings[2]), "user.action|install.downloadOk 1 0 0");
    EXPECT_EQ(row(r.timings[3]), "user.action|install.run 2 0 0");
    EXPECT_EQ(row(r.timings[4]), "user.action|install.runBigInstaller 1 0 0");
    EXPECT_EQ(r.funnel.started, 2);  // other.name is not the action statistic
    EXPECT_EQ(r.funnel.downloaded, 1);
    EXPECT_EQ(r.funnel.confirmed, 1);
    EXPECT_EQ(r.funnel.launched, 1);

    q.sinceMs = kJan1 + kDay;
    auto second = s->report(q);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value->sessions, 1);
    EXPECT_EQ(second.value->commands, (std::map<std::int32_t, std::int64_t>{{0, 1}}));
    EXPECT_EQ(second.value->rejected, 0);
    EXPECT_EQ(second.value->funnel.started, 1);
    EXPECT_EQ(row(second.value->timings[0]), "connection|connect 1 10 0");
}

// A batch written again (a retry after an unknown outcome, a spool replayed) adds nothing.
TEST_F(StoreTest, EventIdsMakeRewritesHarmless) {
    auto s = open();
    ASSERT_TRUE(s->writeBatch(knownEvents()));
    ASSERT_TRUE(s->writeBatch(knownEvents()));
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM commands"), 3);
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM timings"), 7);
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM sessions"), 2);
    EXPECT_EQ(queryText(dbPath(), "SELECT event_id FROM commands ORDER BY rowid LIMIT 1"),
              "00000000000000010000000000000002");
    // The closed session is the first run's; the second run's session 1 is still open.
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM sessions WHERE closed_ms IS NOT NULL"), 1);
    EXPECT_EQ(queryText(dbPath(), "SELECT close_reason FROM sessions WHERE closed_ms IS NOT NULL"),
              "peer closed");
}

TEST_F(StoreTest, PeerAddressIsKeptOnlyWhenAsked) {
    for (bool keep : {false, true}) {
        std::filesystem::path dir = root_ / (keep ? "keep" : "drop");
        config::Config c = configFor(dir);
        c.storePeerAddress = keep;
        auto s = store::openStore(c, store::OpenMode::ReadWrite);
        ASSERT_TRUE(s) << s.error;
        ASSERT_TRUE((*s.value)->writeBatch({stored(1, 1, opened(1, 5, "192.0.2.7:5000"))}));
        EXPECT_EQ(queryText(dir / "zenk-server.db", "SELECT peer FROM sessions"),
                  keep ? "192.0.2.7:5000" : "(null)");
    }
}

// Counters no real client sends (its counters are 32-bit) cannot overflow the sums.
TEST_F(StoreTest, HostileCountersDoNotBreakTheReport) {
    auto s = open();
    const std::int64_t huge = INT64_MAX;
    ASSERT_TRUE(s->writeBatch({stored(1, 1, timings(1, 5, {{"n", "p", huge, huge, -5}})),
                               stored(1, 2, timings(1, 5, {{"n", "p", huge, 1, 1}}))}));
    auto r = s->report({});
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value->timings.at(0).count, 2LL * 2147483647);
    EXPECT_EQ(r.value->timings.at(0).failures, 1);
}

}  // namespace
}  // namespace storetest
