// A database that refuses writes: a lock held by someone else, a full disk, a read-only folder.
// The writer keeps the events (up to its limit), counts what it drops, says so at most once a
// second, retries, and writes everything once the database takes writes again; the registry
// keeps answering all the while.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "registry/registry.h"
#include "store/writer.h"
#include "store_fixture.h"

namespace storetest {
namespace {

constexpr const char* kFailureLine = "store cannot write events";

// Failure lines may be at most one a second apart (a little slack for the clock's grain).
void expectAtMostOneFailureLineASecond(const LogCapture& log) {
    std::vector<std::int64_t> at;
    for (const auto& line : log.lines()) {
        if (line.find(kFailureLine) == std::string::npos) continue;
        auto j = nlohmann::json::parse(line);
        EXPECT_TRUE(j.contains("error")) << line;
        std::string ts = j["ts"];  // 2027-01-01T17:00:00.123Z
        std::tm parts{};
        strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
        at.push_back(static_cast<std::int64_t>(timegm(&parts)) * 1000 +
                     std::stoi(ts.substr(20, 3)));
    }
    ASSERT_GE(at.size(), 1u);
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 990) << i;
}

// Waits until the writer has said its failure twice, so the lines' spacing can be checked
// (the writer retries at least once a second).
void waitForTwoFailureLines(const LogCapture& log) {
    ASSERT_GE(log.waitFor(kFailureLine, 2), 2u) << "the writer did not say its failure again";
}

// Submits the events while the writer fails and waits until it has said so twice; returns
// how many were refused.
std::uint64_t submitWhileFailing(store::Writer& w, const LogCapture& log, int events) {
    std::uint64_t refused = 0;
    for (int i = 0; i < events; ++i) refused += !w.submit(command(1, 10, 9));
    waitForTwoFailureLines(log);
    return refused;
}

TEST_F(StoreTest, HeldLockKeepsEventsQueuedAndDropsOverTheLimit) {
    auto s = open(store::OpenMode::ReadWriteOrWait);
    LogCapture log;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    store::WriterOptions o;
    o.commitIntervalMs = 10;
    o.queueLimit = 100;
    store::Writer w(*s, o);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(submitWhileFailing(w, log, 150), 50u);
    auto st = w.stats();
    EXPECT_TRUE(st.failing);
    EXPECT_EQ(st.held, 100u);
    EXPECT_EQ(st.dropped, 50u);
    EXPECT_GE(st.failedCommits, 2u);
    EXPECT_FALSE(w.flush(100));  // nothing can be committed yet

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(w.flush(10000));
    auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                           .count() /
                       1000 +
                   1;
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM commands"), 100);
    EXPECT_LE(log.count(kFailureLine), static_cast<std::size_t>(seconds));
    expectAtMostOneFailureLineASecond(log);
    // Said once, after the commit that let the flush return.
    EXPECT_EQ(log.waitFor("store writes again"), 1u);
    EXPECT_GE(log.count("events dropped"), 1u);
    EXPECT_GE(log.count("\"dropped\":50"), 1u);  // the count reaches the log
}

// What the tests below need root for: a filesystem of their own to fill or make read-only.
class RootStoreTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs; skipped";
        ASSERT_EQ(::mount("tmpfs", dataDir_.c_str(), "tmpfs", 0, kSize), 0) << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(dataDir_.c_str(), MNT_DETACH);
        StoreTest::TearDown();
    }
    void remount(unsigned long flags) {
        ASSERT_EQ(::mount("tmpfs", dataDir_.c_str(), "tmpfs", MS_REMOUNT | flags, kSize), 0)
            << std::strerror(errno);
    }
    // Fills the filesystem to its last byte.
    void fill() {
        std::ofstream f(dataDir_ / "filler", std::ios::binary);
        std::vector<char> block(4096, 'x');
        while (f.write(block.data(), block.size())) {
        }
    }
    static constexpr const char* kSize = "size=4m";
    bool mounted_ = false;
};

// What serve builds at start: the releases in the store, read once and kept in memory.
std::shared_ptr<const registry::Snapshot> snapshotOf(store::EventStore& s) {
    auto releases = s.listReleases();
    EXPECT_TRUE(releases) << releases.error;
    return registry::makeSnapshot(config::Config{},
                                  releases ? *releases.value : std::vector<registry::Release>{});
}

TEST_F(RootStoreTest, FullDiskKeepsEventsAndTheRegistryAnswers) {
    auto s = open(store::OpenMode::ReadWriteOrWait);
    ASSERT_TRUE(s);
    auto published =
        s->addRelease({std::string(32, 'a'), std::string(64, 'b'), 1, "stable", "z", 1});
    ASSERT_TRUE(published);
    registry::Registry reg(snapshotOf(*s));
    LogCapture log;
    store::WriterOptions o;
    o.commitIntervalMs = 10;
    o.queueLimit = 2000;
    store::Writer w(*s, o);
    ASSERT_TRUE(w.submit(command(1, 10, 1)));
    ASSERT_TRUE(w.flush(10000));

    fill();
    // Rows large enough that they cannot fit in what is left, small enough that all of them
    // fit once the filler is gone.
    std::string big(100, 'n');
    std::uint64_t refused = 0;
    for (int i = 0; i < 2500; ++i) refused += !w.submit(timings(1, 10, {{big, big, 1, 1, 0}}));
    waitForTwoFailureLines(log);
    auto st = w.stats();
    EXPECT_TRUE(st.failing);
    EXPECT_EQ(refused, 500u);
    EXPECT_EQ(st.dropped, 500u);
    EXPECT_EQ(st.held, 2000u);
    EXPECT_TRUE(reg.judge(std::string(32, 'a')).confirmed);
    EXPECT_EQ(reg.judge(std::string(32, 'a')).releaseId, published.value->id);
    expectAtMostOneFailureLineASecond(log);
    EXPECT_LE(log.count(kFailureLine), 3u);

    std::filesystem::remove(dataDir_ / "filler");
    EXPECT_TRUE(w.flush(10000));
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM timings"), 2000);
    EXPECT_EQ(queryText(dbPath(), "PRAGMA integrity_check"), "ok");
}

// How the database was left before its folder became read-only: a clean close removes the
// write-ahead log and its index; a crash leaves both, and the index is then read-only too.
enum class LeftBy { CleanClose, Crash };

class ReadOnlyFolderTest : public RootStoreTest, public ::testing::WithParamInterface<LeftBy> {};

TEST_P(ReadOnlyFolderTest, ServesReleasesAndWritesOnceWritable) {
    const store::NewRelease release{
        std::string(32, 'a'), std::string(64, 'b'), 1, "stable", "z", 1};
    if (GetParam() == LeftBy::CleanClose) {
        auto s = open(store::OpenMode::ReadWrite);
        ASSERT_TRUE(s->addRelease(release));
    } else {
        // A process that publishes and ends without closing anything.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto r = store::openStore(configFor(dataDir_), store::OpenMode::ReadWrite);
            ::_exit(r && (*r.value)->addRelease(release) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(std::filesystem::exists(dbPath().string() + "-shm"));
    }
    remount(MS_RDONLY);
    // Release commands need a writable database and say why not.
    auto refused = store::openStore(configFor(dataDir_), store::OpenMode::ReadWrite);
    EXPECT_FALSE(refused);

    LogCapture log;
    auto s = open(store::OpenMode::ReadWriteOrWait);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->writable());
    registry::Registry reg(snapshotOf(*s));
    EXPECT_TRUE(reg.judge(std::string(32, 'a')).confirmed);

    store::WriterOptions o;
    o.commitIntervalMs = 10;
    o.queueLimit = 100;
    store::Writer w(*s, o);
    EXPECT_EQ(submitWhileFailing(w, log, 130), 30u);
    EXPECT_EQ(w.stats().dropped, 30u);
    EXPECT_TRUE(reg.judge(std::string(32, 'a')).confirmed);
    expectAtMostOneFailureLineASecond(log);
    EXPECT_LE(log.count(kFailureLine), 3u);
    // Reports read while the folder is read-only, and must not keep the writer out after.
    ASSERT_TRUE(s->report({}));

    remount(0);
    EXPECT_TRUE(w.flush(10000));
    EXPECT_TRUE(s->writable());
    EXPECT_EQ(w.stats().written, 100u);
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM commands"), 100);
    auto r = s->report({});
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value->commands.at(9), 100);
}

INSTANTIATE_TEST_SUITE_P(, ReadOnlyFolderTest, ::testing::Values(LeftBy::CleanClose, LeftBy::Crash),
                         [](const auto& info) {
                             return info.param == LeftBy::CleanClose ? "AfterACleanClose"
                                                                     : "AfterACrash";
                         });

// Stopping while the database refuses writes ends within the limit and counts the loss.
TEST_F(StoreTest, StopWithATimeoutCountsWhatCouldNotBeWritten) {
    auto s = open(store::OpenMode::ReadWriteOrWait);
    LogCapture log;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    store::WriterOptions o;
    o.commitIntervalMs = 10;
    store::Writer w(*s, o);
    for (int i = 0; i < 20; ++i) w.submit(command(1, 10, 3));
    EXPECT_FALSE(w.stop(300));
    EXPECT_EQ(w.stats().dropped, 20u);
    EXPECT_EQ(w.stats().held, 0u);
    EXPECT_EQ(log.count("they are lost"), 1u);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

}  // namespace
}  // namespace storetest
