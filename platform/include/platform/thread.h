#pragma once
// A worker thread that can be waited for with a time-out and detached.

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class Thread {
  public:
    Thread();
    ~Thread();  // detaches a thread that is still running; never blocks
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts fn on a new thread. Returns false when no thread could be made.
    bool start(std::function<void()> fn);
    // Waits up to timeoutMs for the thread to end; true when it has ended (or never ran).
    bool waitFor(std::uint32_t timeoutMs);
    // Lets a running thread go on by itself; this object no longer refers to it.
    void detach();
    bool started() const;
    // True when called on this object's thread.
    bool isCurrent() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

void sleepMs(std::uint32_t ms);

}  // namespace platform
