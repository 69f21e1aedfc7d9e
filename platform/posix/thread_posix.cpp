#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace platform {

namespace {
// Shared between the object and its thread, so a detached thread never touches freed state.
struct Completion {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};
}  // namespace

struct Thread::Impl {
    std::shared_ptr<Completion> completion;
    std::thread thread;
    std::thread::id id;
};

Thread::Thread() = default;

Thread::~Thread() {
    detach();
}

bool Thread::start(std::function<void()> fn) {
    detach();
    auto impl = std::make_unique<Impl>();
    impl->completion = std::make_shared<Completion>();
    try {
        impl->thread = std::thread([c = impl->completion, fn = std::move(fn)] {
            fn();
            std::lock_guard<std::mutex> g(c->lock);
            c->done = true;
            c->ended.notify_all();
        });
    } catch (...) {
        return false;
    }
    impl->id = impl->thread.get_id();
    impl_ = std::move(impl);
    return true;
}

bool Thread::waitFor(std::uint32_t timeoutMs) {
    if (!impl_) return true;
    std::unique_lock<std::mutex> g(impl_->completion->lock);
    bool done = impl_->completion->ended.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                                  [&] { return impl_->completion->done; });
    g.unlock();
    if (done && impl_->thread.joinable()) impl_->thread.join();
    return done;
}

void Thread::detach() {
    if (!impl_) return;
    if (impl_->thread.joinable()) impl_->thread.detach();
    impl_.reset();
}

bool Thread::started() const {
    return impl_ != nullptr;
}

bool Thread::isCurrent() const {
    return impl_ && impl_->id == std::this_thread::get_id();
}

void sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform
