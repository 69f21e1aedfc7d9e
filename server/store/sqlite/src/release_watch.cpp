#include "release_watch.h"

namespace store::sqlite {

ReleaseWatch::ReleaseWatch(FingerprintReader read, std::function<void()> onChange)
    : read_(std::move(read)), onChange_(std::move(onChange)), thread_([this] { run(); }) {}

ReleaseWatch::~ReleaseWatch() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ReleaseWatch::run() {
    std::optional<ReleaseFingerprint> seen = read_();
    std::unique_lock<std::mutex> guard(lock_);
    while (!wake_.wait_for(guard, kPollPeriod, [this] { return stopping_; })) {
        guard.unlock();
        const std::optional<ReleaseFingerprint> now = read_();
        if (now && now != seen) {
            // The first reading after an unreadable spell counts as a change: something may
            // have happened meanwhile.
            seen = now;
            onChange_();
        }
        guard.lock();
    }
}

}  // namespace store::sqlite
