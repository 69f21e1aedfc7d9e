#include "platform/testing/virtual_loop.h"

#include <algorithm>

namespace platform::testing {

namespace {
constexpr std::uint32_t kMinimumPeriodMs = 10;
}

VirtualLoop::VirtualLoop(std::uint64_t startMs) : now_(startMs) {}

VirtualLoop::~VirtualLoop() = default;

TimerId VirtualLoop::setTimer(std::uint32_t periodMs, TimerProc proc) {
    if (!proc) return 0;
    if (failures_ > 0) {
        --failures_;
        return 0;
    }
    TimerId id = 1;
    while (isActive(id)) ++id;  // lowest free id, so ids are reused as the system reuses them
    std::uint32_t period = std::max(periodMs, kMinimumPeriodMs);
    timers_.push_back(Timer{id, period, now_ + period, sequence_++, proc});
    return id;
}

void VirtualLoop::killTimer(TimerId id) {
    ++kills_;
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [id](const Timer& t) { return t.id == id; }),
                  timers_.end());
}

bool VirtualLoop::isActive(TimerId id) const {
    return std::any_of(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
}

std::uint32_t VirtualLoop::periodOf(TimerId id) const {
    for (const auto& t : timers_)
        if (t.id == id) return t.period;
    return 0;
}

VirtualLoop::Timer* VirtualLoop::next(std::uint64_t limit) {
    Timer* best = nullptr;
    for (auto& t : timers_) {
        if (t.deadline > limit) continue;
        if (!best || t.deadline < best->deadline ||
            (t.deadline == best->deadline && t.order < best->order))
            best = &t;
    }
    return best;
}

void VirtualLoop::advance(std::uint64_t ms) {
    const std::uint64_t target = now_ + ms;
    while (Timer* t = next(target)) {
        now_ = std::max(now_, t->deadline);
        t->deadline = now_ + t->period;
        t->order = sequence_++;
        TimerId id = t->id;
        TimerProc proc = t->proc;
        proc(id);  // may start or kill timers; t is not used after this
    }
    // A callback may have advanced the clock further itself (a nested modal loop); the clock
    // never goes back.
    now_ = std::max(now_, target);
}

void VirtualLoop::run() {
    bool quitFlag = false;
    runs_.push_back(&quitFlag);
    while (!quitFlag && !timers_.empty()) {
        std::uint64_t soonest = UINT64_MAX;
        for (const auto& t : timers_) soonest = std::min(soonest, t.deadline);
        advance(soonest > now_ ? soonest - now_ : 0);
    }
    runs_.pop_back();
}

void VirtualLoop::quit() {
    if (!runs_.empty()) *runs_.back() = true;
}

}  // namespace platform::testing
