#pragma once
// The window thread's message loop and its thread timers.
//
// Shaped like Windows thread timers (SetTimer with no window): the system picks the id,
// ids are reusable after a kill, and ticks are dispatched only while the thread runs a loop
// (a nested modal loop such as a message box's counts).

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

using TimerId = std::uintptr_t;
// The one timer procedure a caller registers; it receives the id that ticked.
using TimerProc = void (*)(TimerId id);

class EventLoop {
  public:
    virtual ~EventLoop() = default;

    // Starts a periodic timer; returns its id, or 0 when no timer could be made.
    virtual TimerId setTimer(std::uint32_t periodMs, TimerProc proc) = 0;
    virtual void killTimer(TimerId id) = 0;

    // Dispatches timer ticks (and watched inputs) until quit() ends this run. Runs nest: a
    // nested run() is ended by the next quit(), and the outer run then goes on.
    virtual void run() = 0;
    virtual void quit() = 0;

    // Monotonic milliseconds as this loop sees them; never goes back.
    virtual std::uint64_t nowMs() = 0;

    // Calls onReadable on the loop's thread whenever the handle (a POSIX file descriptor)
    // has input. Returns false where the loop cannot watch handles (Win32, tests).
    virtual bool watchInput(int handle, std::function<void()> onReadable) {
        (void)handle;
        (void)onReadable;
        return false;
    }
    virtual void unwatchInput(int handle) { (void)handle; }
};

// The loop of the calling process's window thread: the one installed with setCurrentLoop,
// or else the system loop of this platform, made on first use.
EventLoop& currentLoop();

// Installs a loop (tests install a VirtualLoop); nullptr goes back to the system loop.
// Not thread-safe: call on the window thread before any worker starts.
void setCurrentLoop(EventLoop* loop);

// A new system loop for this platform (GetMessage loop on Win32, poll() loop on POSIX).
std::unique_ptr<EventLoop> makeSystemLoop();

}  // namespace platform
