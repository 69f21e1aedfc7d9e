#pragma once
// The one timing primitive of the installer and the statistics client: a plain function
// called with a context pointer at a fixed period, on the window thread's loop.

#include <cstdint>

#include "platform/loop.h"

namespace common {

class PeriodicTimer {
public:
    using Callback = void (*)(void* context);

    explicit PeriodicTimer(void* context);
    virtual ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Must not be running: every caller stops first. A failed start leaves it stopped.
    void start(std::uint32_t periodMs, Callback callback);
    void stop();
    bool isRunning() const { return timerId != 0; }

    // The shared procedure every timer registers; finds the ticking object afresh each time.
    static void timerProc(platform::TimerId id);

private:
    friend class TimerRegistry;
    platform::TimerId timerId = 0;
    Callback callback = nullptr;
    void* context;
};

}  // namespace common
