#include "common/periodic_timer.h"

#include "common/timer_registry.h"

namespace common {

PeriodicTimer::PeriodicTimer(void* context) : context(context) {}

PeriodicTimer::~PeriodicTimer() { stop(); }

void PeriodicTimer::start(std::uint32_t periodMs, Callback cb) {
    callback = cb;
    timerId = platform::currentLoop().setTimer(periodMs, &PeriodicTimer::timerProc);
    if (timerId == 0) return;
    TimerRegistry::instance().add(timerId, this);
}

void PeriodicTimer::stop() {
    if (timerId == 0) return;
    TimerRegistry::instance().remove(timerId);
    platform::currentLoop().killTimer(timerId);
    timerId = 0;
}

void PeriodicTimer::timerProc(platform::TimerId id) {
    PeriodicTimer* timer = TimerRegistry::instance().find(id);
    if (timer && timer->callback) timer->callback(timer->context);
}

TimerRegistry& TimerRegistry::instance() {
    static TimerRegistry registry;
    return registry;
}

}  // namespace common
