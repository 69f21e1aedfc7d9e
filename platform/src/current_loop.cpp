#include "platform/clock.h"
#include "platform/loop.h"

namespace platform {
namespace {
EventLoop* installed = nullptr;

EventLoop& systemLoop() {
    // Made on first use on the window thread; lives until process exit.
    static std::unique_ptr<EventLoop> loop = makeSystemLoop();
    return *loop;
}
}  // namespace

EventLoop& currentLoop() { return installed ? *installed : systemLoop(); }

void setCurrentLoop(EventLoop* loop) { installed = loop; }

std::uint64_t monotonicMs() { return installed ? installed->nowMs() : systemMonotonicMs(); }

}  // namespace platform
