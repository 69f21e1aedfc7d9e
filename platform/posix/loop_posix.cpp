#include <poll.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/loop.h"

namespace platform {

std::uint64_t systemMonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

LocalTime localTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    return LocalTime{
        parts.tm_year + 1900, parts.tm_mon + 1,         parts.tm_mday, parts.tm_hour, parts.tm_min,
        parts.tm_sec,         int(ts.tv_nsec / 1000000)};
}

namespace {

// Windows raises periods below its minimum to 10 ms; keep the same so a 0 period cannot spin.
constexpr std::uint32_t kMinimumPeriodMs = 10;

class PosixLoop final : public EventLoop {
  public:
    TimerId setTimer(std::uint32_t periodMs, TimerProc proc) override {
        if (!proc) return 0;
        TimerId id = 1;
        while (findTimer(id)) ++id;  // lowest free id: ids are reused after a kill
        std::uint32_t period = std::max(periodMs, kMinimumPeriodMs);
        timers_.push_back(Timer{id, period, systemMonotonicMs() + period, proc});
        return id;
    }

    void killTimer(TimerId id) override {
        timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                     [id](const Timer& t) { return t.id == id; }),
                      timers_.end());
    }

    void run() override {
        bool quitFlag = false;
        runs_.push_back(&quitFlag);
        while (!quitFlag) {
            std::uint64_t now = systemMonotonicMs();
            const Timer* due = nextTimer();
            if (due && due->deadline <= now) {
                fire(due->id, now);
                continue;
            }
            int timeout = -1;
            if (due) timeout = static_cast<int>(std::min<std::uint64_t>(due->deadline - now, 1000));
            waitForInput(timeout);
        }
        runs_.pop_back();
    }

    void quit() override {
        if (!runs_.empty()) *runs_.back() = true;
    }

    std::uint64_t nowMs() override { return systemMonotonicMs(); }

    bool watchInput(int handle, std::function<void()> onReadable) override {
        unwatchInput(handle);
        watches_.push_back(Watch{handle, std::move(onReadable)});
        return true;
    }

    void unwatchInput(int handle) override {
        watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                      [handle](const Watch& w) { return w.handle == handle; }),
                       watches_.end());
    }

  private:
    struct Timer {
        TimerId id;
        std::uint32_t period;
        std::uint64_t deadline;
        TimerProc proc;
    };
    struct Watch {
        int handle;
        std::function<void()> onReadable;
    };

    Timer* findTimer(TimerId id) {
        for (auto& t : timers_)
            if (t.id == id) return &t;
        return nullptr;
    }

    const Timer* nextTimer() const {
        const Timer* best = nullptr;
        for (const auto& t : timers_)
            if (!best || t.deadline < best->deadline) best = &t;
        return best;
    }

    void fire(TimerId id, std::uint64_t now) {
        Timer* t = findTimer(id);
        TimerProc proc = t->proc;
        // Like WM_TIMER, a late timer ticks once and then keeps its period from now.
        t->deadline = now + t->period;
        proc(id);  // may start or kill any timer, this one included
    }

    void waitForInput(int timeoutMs) {
        std::vector<pollfd> fds;
        for (const auto& w : watches_) fds.push_back(pollfd{w.handle, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), timeoutMs);
        if (n <= 0) return;
        for (const auto& p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Look the watch up again: an earlier callback may have removed it.
            for (auto& w : watches_) {
                if (w.handle == p.fd) {
                    auto cb = w.onReadable;
                    cb();
                    break;
                }
            }
        }
    }

    std::vector<Timer> timers_;
    std::vector<Watch> watches_;
    std::vector<bool*> runs_;
};

}  // namespace

std::unique_ptr<EventLoop> makeSystemLoop() {
    return std::make_unique<PosixLoop>();
}

}  // namespace platform
