#include "message_rate.h"

#include <algorithm>
#include <chrono>

namespace admin {

MessageRate::MessageRate(LiveSource live) : live_(std::move(live)) {
    totals_[0] = live_().messagesTotal();
    samples_ = 1;
    thread_ = std::thread([this] { run(); });
}

MessageRate::~MessageRate() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

double MessageRate::perSecond() const {
    std::lock_guard lock(mutex_);
    if (samples_ < 2) return 0.0;
    std::size_t span = std::min(samples_ - 1, kWindow);
    std::size_t newest = (samples_ - 1) % totals_.size();
    std::size_t oldest = (samples_ - 1 - span) % totals_.size();
    return static_cast<double>(totals_[newest] - totals_[oldest]) / static_cast<double>(span);
}

void MessageRate::run() {
    constexpr auto kPeriod = std::chrono::seconds(1);
    auto next = std::chrono::steady_clock::now() + kPeriod;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        totals_[samples_ % totals_.size()] = live_().messagesTotal();
        ++samples_;
        next += kPeriod;
    }
}

}  // namespace admin
