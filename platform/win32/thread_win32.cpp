#include <windows.h>

#include "platform/thread.h"

namespace platform {

namespace {
DWORD WINAPI threadEntry(LPVOID arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return 0;
}
}  // namespace

struct Thread::Impl {
    HANDLE handle = nullptr;
    DWORD id = 0;
};

Thread::Thread() = default;

Thread::~Thread() { detach(); }

bool Thread::start(std::function<void()> fn) {
    detach();
    auto* arg = new std::function<void()>(std::move(fn));
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, threadEntry, arg, 0, &id);
    if (!h) {
        delete arg;
        return false;
    }
    impl_ = std::make_unique<Impl>();
    impl_->handle = h;
    impl_->id = id;
    return true;
}

bool Thread::waitFor(std::uint32_t timeoutMs) {
    if (!impl_) return true;
    return WaitForSingleObject(impl_->handle, timeoutMs) == WAIT_OBJECT_0;
}

void Thread::detach() {
    if (!impl_) return;
    CloseHandle(impl_->handle);
    impl_.reset();
}

bool Thread::started() const { return impl_ != nullptr; }

bool Thread::isCurrent() const { return impl_ && impl_->id == GetCurrentThreadId(); }

void sleepMs(std::uint32_t ms) { Sleep(ms); }

}  // namespace platform
