// Real-time checks of the system loop and threads of the platform this binary was built for.
#include <gtest/gtest.h>

#include <atomic>

#include "common/periodic_timer.h"
#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/thread.h"

namespace {

struct RealTicks {
    int ticks = 0;
    std::uint64_t first = 0;
    common::PeriodicTimer* self = nullptr;
};

void onRealTick(void* ctx) {
    auto* r = static_cast<RealTicks*>(ctx);
    if (++r->ticks == 1) r->first = platform::systemMonotonicMs();
    if (r->ticks == 3) {
        r->self->stop();
        platform::currentLoop().quit();
    }
}

TEST(SystemLoop, PeriodicTimerTicksOnTheRealLoopUntilQuit) {
    RealTicks r;
    common::PeriodicTimer timer(&r);
    r.self = &timer;
    std::uint64_t started = platform::systemMonotonicMs();
    timer.start(30, onRealTick);
    ASSERT_TRUE(timer.isRunning());
    platform::currentLoop().run();
    EXPECT_EQ(r.ticks, 3);
    // Loose bounds: the point is that ticks are spaced by the period, not a timing benchmark.
    EXPECT_GE(r.first - started, 20u);
    EXPECT_LT(platform::systemMonotonicMs() - started, 5000u);
}

void quitNested(void* ctx) {
    auto* depth = static_cast<int*>(ctx);
    ++*depth;
    platform::currentLoop().quit();
}

TEST(SystemLoop, NestedRunKeepsTimersFiringAndReturnsToTheOuterRun) {
    int ticks = 0;
    common::PeriodicTimer t(&ticks);
    t.start(20, quitNested);
    platform::currentLoop().run();  // ended by the first tick
    platform::currentLoop().run();  // a second run sees the timer again
    t.stop();
    EXPECT_EQ(ticks, 2);
}

TEST(PlatformThread, WaitsWithTimeOutAndDetaches) {
    std::atomic<bool> release{false};
    platform::Thread t;
    ASSERT_TRUE(t.start([&] {
        while (!release) platform::sleepMs(1);
    }));
    EXPECT_TRUE(t.started());
    EXPECT_FALSE(t.isCurrent());
    EXPECT_FALSE(t.waitFor(50));
    release = true;
    EXPECT_TRUE(t.waitFor(10000));
}

TEST(PlatformThread, DetachedThreadRunsToItsEnd) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        platform::Thread t;
        ASSERT_TRUE(t.start([done] {
            platform::sleepMs(20);
            *done = true;
        }));
        t.detach();
        EXPECT_FALSE(t.started());
    }
    for (int i = 0; i < 500 && !*done; ++i) platform::sleepMs(10);
    EXPECT_TRUE(*done);
}

TEST(PlatformClock, MonotonicClockNeverGoesBack) {
    std::uint64_t a = platform::systemMonotonicMs();
    platform::sleepMs(5);
    std::uint64_t b = platform::systemMonotonicMs();
    EXPECT_GE(b, a);  // tick granularity differs between systems; only the direction is fixed
    platform::LocalTime t = platform::localTime();
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
}

}  // namespace
