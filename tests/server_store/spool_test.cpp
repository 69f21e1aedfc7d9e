// The local spool in front of a database that refuses writes (a lock held by someone else):
// batches go to the spool, reach the database in their order once it takes writes again, and a
// drain repeated from a copy of the spool (a crash between the database's commit and the
// spool's delete) stores nothing twice.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "store/spooled_store.h"
#include "store_fixture.h"

namespace storetest {
namespace {

constexpr std::uint64_t kRun = 0x5eed;
constexpr std::int64_t kDrainWaitMs = 10000;

store::StoredEvent stored(std::uint64_t seq, events::Event e) {
    return store::StoredEvent{store::EventId{kRun, seq}, std::move(e)};
}

// Holds the database's write lock from a connection of the test's own while alive.
class HeldLock {
  public:
    explicit HeldLock(const std::filesystem::path& db) {
        EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~HeldLock() { release(); }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
};

class SpoolTest : public StoreTest {
  protected:
    std::unique_ptr<store::SpooledStore> spooled(const std::filesystem::path& spool,
                                                 std::size_t limit = 1000) {
        store::SpoolOptions o;
        o.limit = limit;
        o.retryMs = 20;
        auto r =
            store::SpooledStore::open(open(store::OpenMode::ReadWriteOrWait), spool.string(), o);
        EXPECT_TRUE(r) << r.error;
        return r ? std::move(*r.value) : nullptr;
    }
    std::filesystem::path spoolPath() const { return dataDir_ / "zenk-spool.db"; }
};

TEST_F(SpoolTest, RefusedBatchesWaitInTheSpoolAndArriveInOrderOnce) {
    LogCapture log;
    open();  // the schema exists before the lock is taken
    const std::vector<store::StoredEvent> first = {stored(1, opened(7, 100)),
                                                   stored(2, command(7, 110, 23)),
                                                   stored(3, fileCheck(7, 120, true, 1))};
    const std::vector<store::StoredEvent> second = {stored(4, command(7, 130, 0)),
                                                    stored(5, closed(7, 140))};
    auto s = spooled(spoolPath());
    const std::filesystem::path copy = root_ / "spool-copy.db";
    {
        HeldLock lock(dbPath());
        ASSERT_TRUE(s->writeBatch(first));
        ASSERT_TRUE(s->writeBatch(second));
        EXPECT_EQ(s->stats().held, 5u);
        EXPECT_EQ(s->stats().spooled, 5u);
        EXPECT_FALSE(s->waitDrained(100));  // the database still refuses
        // The spool as it stands, as if the process died before a drain could delete it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(spoolPath().c_str(), &db), SQLITE_OK);
        const std::string into = "VACUUM INTO '" + copy.string() + "'";
        ASSERT_EQ(sqlite3_exec(db, into.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_TRUE(s->waitDrained(kDrainWaitMs));
    EXPECT_EQ(s->stats().drained, 5u);
    EXPECT_EQ(log.count("spool drained"), 1u);
    // In order: the close found the session its open had written.
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM sessions WHERE closed_ms = 140"), 1);
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM commands"), 2);
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM file_checks"), 1);
    s.reset();

    // The next start finds the old spool and drains it again: nothing is stored twice.
    auto again = spooled(copy);
    ASSERT_TRUE(again->waitDrained(kDrainWaitMs));
    EXPECT_EQ(again->stats().drained, 5u);
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM commands"), 2);
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM file_checks"), 1);
}

TEST_F(SpoolTest, AFullSpoolRefusesTheBatchAndCountsIt) {
    LogCapture log;
    open();
    auto s = spooled(spoolPath(), /*limit=*/3);
    HeldLock lock(dbPath());
    ASSERT_TRUE(s->writeBatch({stored(1, command(1, 10, 0)), stored(2, command(1, 11, 0))}));
    const store::Status full =
        s->writeBatch({stored(3, command(1, 12, 0)), stored(4, command(1, 13, 0))});
    EXPECT_FALSE(full);
    EXPECT_EQ(full.error, "the spool is full");
    EXPECT_EQ(s->stats().held, 2u);
    EXPECT_EQ(s->stats().refused, 2u);
    EXPECT_EQ(log.count("spool full"), 1u);
    lock.release();
    ASSERT_TRUE(s->waitDrained(kDrainWaitMs));
    // Refused, the batch is the writer's again; taken once there is room.
    ASSERT_TRUE(s->writeBatch({stored(3, command(1, 12, 0)), stored(4, command(1, 13, 0))}));
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM commands"), 4);
}

}  // namespace
}  // namespace storetest
