#include "common/periodic_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/timer_registry.h"
#include "platform/clock.h"
#include "platform/testing/virtual_loop.h"

using common::PeriodicTimer;
using common::TimerRegistry;
using platform::testing::ScopedVirtualLoop;

namespace {

struct Counter {
    int ticks = 0;
    std::vector<std::uint64_t> at;
    PeriodicTimer* self = nullptr;
    bool stopOnTick = false;
};

void countTick(void* ctx) {
    auto* c = static_cast<Counter*>(ctx);
    ++c->ticks;
    c->at.push_back(platform::monotonicMs());
    if (c->stopOnTick) c->self->stop();
}

class PeriodicTimerTest : public ::testing::Test {
protected:
    ScopedVirtualLoop loop;
};

TEST_F(PeriodicTimerTest, TicksAtItsPeriodOnlyWhileRunning) {
    Counter c;
    PeriodicTimer t(&c);
    EXPECT_FALSE(t.isRunning());
    t.start(1000, countTick);
    EXPECT_TRUE(t.isRunning());
    loop->advance(999);
    EXPECT_EQ(c.ticks, 0);
    loop->advance(1);
    EXPECT_EQ(c.ticks, 1);
    loop->advance(2000);
    EXPECT_EQ(c.ticks, 3);
    t.stop();
    EXPECT_FALSE(t.isRunning());
    loop->advance(5000);
    EXPECT_EQ(c.ticks, 3);
    EXPECT_EQ(TimerRegistry::instance().size(), 0u);
}

TEST_F(PeriodicTimerTest, StopBeforeStartDoesNotKillAnyTimer) {
    Counter c;
    PeriodicTimer t(&c);
    t.stop();
    EXPECT_EQ(loop->killCount(), 0);
    EXPECT_FALSE(t.isRunning());
}

TEST_F(PeriodicTimerTest, StaleTickAfterStopIsIgnored) {
    Counter c;
    PeriodicTimer t(&c);
    t.start(100, countTick);
    platform::TimerId oldId = loop->activeTimers() ? 1 : 0;
    ASSERT_NE(oldId, 0u);
    t.stop();
    // A tick already queued for the old id reaches the shared procedure after the stop.
    PeriodicTimer::timerProc(oldId);
    EXPECT_EQ(c.ticks, 0);
}

TEST_F(PeriodicTimerTest, CallbackThatStopsItsOwnTimerDoesNotRunAgain) {
    Counter c;
    PeriodicTimer t(&c);
    c.self = &t;
    c.stopOnTick = true;
    t.start(1000, countTick);
    loop->advance(10000);
    EXPECT_EQ(c.ticks, 1);
    EXPECT_FALSE(t.isRunning());
}

TEST_F(PeriodicTimerTest, DestroyedRunningTimerLeavesNoEntryForItsId) {
    Counter c;
    auto t = std::make_unique<PeriodicTimer>(&c);
    t->start(100, countTick);
    t.reset();
    EXPECT_EQ(TimerRegistry::instance().size(), 0u);
    EXPECT_EQ(loop->activeTimers(), 0u);
    PeriodicTimer::timerProc(1);
    loop->advance(1000);
    EXPECT_EQ(c.ticks, 0);
}

TEST_F(PeriodicTimerTest, ReusedIdReachesOnlyTheNewOwner) {
    Counter first, second;
    PeriodicTimer a(&first), b(&second);
    a.start(100, countTick);
    a.stop();
    b.start(100, countTick);  // the loop hands out the freed id again
    loop->advance(100);
    EXPECT_EQ(first.ticks, 0);
    EXPECT_EQ(second.ticks, 1);
    EXPECT_EQ(TimerRegistry::instance().size(), 1u);
}

TEST_F(PeriodicTimerTest, StaleRegistryEntryIsReplacedWhenTheIdComesBack) {
    Counter stale, fresh;
    PeriodicTimer a(&stale), b(&fresh);
    a.start(100, countTick);
    // The system lost a's timer without a stop (its id is free again in the loop).
    loop->killTimer(1);
    b.start(100, countTick);
    EXPECT_EQ(TimerRegistry::instance().size(), 1u);
    loop->advance(100);
    EXPECT_EQ(stale.ticks, 0);
    EXPECT_EQ(fresh.ticks, 1);
}

TEST_F(PeriodicTimerTest, FailedStartStaysStoppedAndNeverTicks) {
    Counter c;
    PeriodicTimer t(&c);
    loop->failNextSetTimers(1);
    t.start(100, countTick);
    EXPECT_FALSE(t.isRunning());
    loop->advance(1000);
    EXPECT_EQ(c.ticks, 0);
    EXPECT_EQ(TimerRegistry::instance().size(), 0u);
}

struct Chain {
    PeriodicTimer* other;
    int ticks = 0;
};
void startOther(void* ctx) {
    auto* c = static_cast<Chain*>(ctx);
    ++c->ticks;
    if (!c->other->isRunning()) c->other->start(50, countTick);
}

TEST_F(PeriodicTimerTest, TimerStartedByACallbackTicksFromThatMoment) {
    Counter c;
    PeriodicTimer inner(&c);
    Chain chain{&inner};
    PeriodicTimer outer(&chain);
    outer.start(1000, startOther);
    loop->advance(1000);
    EXPECT_EQ(c.ticks, 0);
    loop->advance(100);
    ASSERT_EQ(c.ticks, 2);
    EXPECT_EQ(c.at[0], 1000u + 1000u + 50u);
    EXPECT_EQ(c.at[1], 1000u + 1000u + 100u);
}

}  // namespace
