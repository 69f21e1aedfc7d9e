#pragma once
// Messages a second, from a sample of the message total taken every second on a thread of its
// own, so the figure does not depend on how often (or by how many pages) it is asked for.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "admin/admin_server.h"

namespace admin {

class MessageRate {
  public:
    explicit MessageRate(LiveSource live);
    ~MessageRate();
    MessageRate(const MessageRate&) = delete;
    MessageRate& operator=(const MessageRate&) = delete;

    // The mean over the last few seconds sampled (0 before two samples exist).
    double perSecond() const;

  private:
    static constexpr std::size_t kWindow = 5;  // seconds averaged over
    void run();

    LiveSource live_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::array<std::uint64_t, kWindow + 1> totals_{};
    std::size_t samples_ = 0;  // samples taken so far
    std::thread thread_;
};

}  // namespace admin
