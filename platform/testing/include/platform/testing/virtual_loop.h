#pragma once
// A loop whose clock moves only with advance(): timer-driven behaviour runs in microseconds of
// real time and in a fixed order (deadline, then the order the timers were started in).

#include <cstdint>
#include <vector>

#include "platform/loop.h"

namespace platform::testing {

class VirtualLoop final : public EventLoop {
public:
    explicit VirtualLoop(std::uint64_t startMs = 1000);
    ~VirtualLoop() override;

    TimerId setTimer(std::uint32_t periodMs, TimerProc proc) override;
    void killTimer(TimerId id) override;
    // Jumps from deadline to deadline until quit() or until no timer is left.
    void run() override;
    void quit() override;
    std::uint64_t nowMs() override { return now_; }

    // Moves the clock by ms, firing every timer that falls due on the way, in order.
    void advance(std::uint64_t ms);
    // Fires whatever is due now without moving the clock.
    void runDue() { advance(0); }

    // The next `count` setTimer calls fail and return 0.
    void failNextSetTimers(int count) { failures_ = count; }

    bool isActive(TimerId id) const;
    std::size_t activeTimers() const { return timers_.size(); }
    std::uint32_t periodOf(TimerId id) const;
    int killCount() const { return kills_; }

private:
    struct Timer {
        TimerId id;
        std::uint32_t period;
        std::uint64_t deadline;
        std::uint64_t order;
        TimerProc proc;
    };
    Timer* next(std::uint64_t limit);

    std::uint64_t now_;
    std::uint64_t sequence_ = 0;
    int failures_ = 0;
    int kills_ = 0;
    std::vector<Timer> timers_;
    std::vector<bool*> runs_;
};

// Installs a VirtualLoop as the current loop for the scope of a test.
class ScopedVirtualLoop {
public:
    ScopedVirtualLoop() { setCurrentLoop(&loop_); }
    ~ScopedVirtualLoop() { setCurrentLoop(nullptr); }
    VirtualLoop& operator*() { return loop_; }
    VirtualLoop* operator->() { return &loop_; }

private:
    VirtualLoop loop_;
};

}  // namespace platform::testing
