// The writer: many submitting threads, group commits, bounded memory.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "store/writer.h"
#include "store_fixture.h"

namespace storetest {
namespace {

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(StoreTest, ManyThreadsSubmitAndTheSumsAreExact) {
    auto s = open(store::OpenMode::ReadWriteOrWait);
    constexpr int kThreads = 8;
    constexpr int kEach = 3000;
    store::WriterOptions o;
    o.commitIntervalMs = 5;
    o.queueLimit = kThreads * kEach;  // room for all: nothing may drop
    {
        store::Writer w(*s, o);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&w, t] {
                for (int i = 0; i < kEach; ++i) {
                    std::uint64_t session = static_cast<std::uint64_t>(t) * kEach + i;
                    switch (i % 3) {
                        case 0:
                            w.submit(command(session, 10, t));
                            break;
                        case 1:
                            w.submit(fileCheck(session, 10, i % 2 == 0));
                            break;
                        default:
                            w.submit(
                                timings(session, 10, {{"n", "p", 2, 7, 1}, {"n", "q", 1, 1, 0}}));
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_TRUE(w.stop());
        auto st = w.stats();
        EXPECT_EQ(st.submitted, static_cast<std::uint64_t>(kThreads * kEach));
        EXPECT_EQ(st.written, st.submitted);
        EXPECT_EQ(st.dropped, 0u);
        EXPECT_EQ(st.held, 0u);
        // Once stopped, nothing more is taken.
        EXPECT_FALSE(w.submit(command(1, 1, 1)));
    }
    auto r = s->report({});
    ASSERT_TRUE(r) << r.error;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(r.value->commands.at(t), kEach / 3);
    // i % 3 == 1 and i even: i = 4, 10, 16, ... (i % 6 == 4)
    EXPECT_EQ(r.value->confirmed, kThreads * (kEach / 6));
    EXPECT_EQ(r.value->rejected, kThreads * (kEach / 3 - kEach / 6));
    ASSERT_EQ(r.value->timings.size(), 2u);
    EXPECT_EQ(r.value->timings[0].count, 2 * kThreads * (kEach / 3));
    EXPECT_EQ(r.value->timings[0].totalMs, 7 * kThreads * (kEach / 3));
    EXPECT_EQ(r.value->timings[0].failures, kThreads * (kEach / 3));
    EXPECT_EQ(r.value->timings[1].count, kThreads * (kEach / 3));
}

// Large reports count against the memory bound as well as the event count.
TEST_F(StoreTest, HeldBytesAreBounded) {
    auto s = open(store::OpenMode::ReadWriteOrWait);
    store::WriterOptions o;
    o.commitIntervalMs = 60000;
    o.byteLimit = 100000;
    store::Writer w(*s, o);
    const std::string big(30000, 'x');
    EXPECT_TRUE(w.submit(timings(1, 10, {{big, "p", 1, 1, 0}})));
    EXPECT_TRUE(w.submit(timings(1, 10, {{big, "p", 1, 1, 0}})));
    EXPECT_TRUE(w.submit(timings(1, 10, {{big, "p", 1, 1, 0}})));
    EXPECT_FALSE(w.submit(timings(1, 10, {{big, "p", 1, 1, 0}})));
    EXPECT_TRUE(w.submit(command(1, 10, 1)));  // a small one still fits
    EXPECT_EQ(w.stats().dropped, 1u);
    ASSERT_TRUE(w.flush(10000));
    EXPECT_EQ(w.stats().heldBytes, 0u);
    EXPECT_TRUE(w.submit(timings(1, 10, {{big, "p", 1, 1, 0}})));  // room again once written
}

TEST_F(StoreTest, FlushReturnsOnceWhatWasSubmittedIsCommitted) {
    auto s = open(store::OpenMode::ReadWriteOrWait);
    store::WriterOptions o;
    o.commitIntervalMs = 60000;  // a flush must not wait for the interval
    store::Writer w(*s, o);
    for (int i = 0; i < 10; ++i) w.submit(command(1, 10, 5));
    ASSERT_TRUE(w.flush(10000));
    EXPECT_EQ(queryInt(dbPath(), "SELECT COUNT(*) FROM commands"), 10);
    EXPECT_EQ(w.stats().written, 10u);
}

// A writing process killed without warning leaves a sound database that lacks at most what
// arrived in the last commit interval (plus the commit's own time).
TEST_F(StoreTest, KillDuringWritesLosesAtMostTheLastInterval) {
    constexpr std::int64_t kIntervalMs = 100;
    constexpr std::int64_t kCommitSlackMs = 400;  // a commit's own time on a loaded machine
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto opened = store::openStore(configFor(dataDir_), store::OpenMode::ReadWrite);
        if (!opened) ::_exit(3);
        store::WriterOptions o;
        o.commitIntervalMs = kIntervalMs;
        o.queueLimit = 10'000'000;
        store::Writer w(**opened.value, o);
        if (::write(ready[1], "r", 1) != 1) ::_exit(4);
        // Word n of command n: a gap would show as a count below the largest word.
        for (std::int32_t n = 1;; ++n) {
            events::Event e{1, wallMs(), events::Command{"u", 1, n}};
            w.submit(std::move(e));
            // A steady load the writer keeps up with, even in a sanitizer build: the bound is
            // about durability, not about a backlog.
            if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const std::int64_t killedAt = wallMs();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(queryText(dbPath(), "PRAGMA integrity_check"), "ok");
    const std::int64_t rows = queryInt(dbPath(), "SELECT COUNT(*) FROM commands");
    const std::int64_t last = queryInt(dbPath(), "SELECT MAX(word) FROM commands");
    const std::int64_t newest = queryInt(dbPath(), "SELECT MAX(at_ms) FROM commands");
    EXPECT_GT(rows, 0);
    EXPECT_EQ(rows, last) << "committed events have a gap";
    EXPECT_GE(newest, killedAt - kIntervalMs - kCommitSlackMs);
}

}  // namespace
}  // namespace storetest
