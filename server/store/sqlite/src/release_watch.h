#pragma once
// Releases published or revoked by another process on the same SQLite file (the operator's
// `zenk-server release` commands beside a running serve) reach the network threads without a
// reload: a thread of its own reads a fingerprint of the releases table a few times a second
// and calls back when it moves.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/event_store.h"

namespace store::sqlite {

class ReleaseWatch final : public ChangeWatch {
  public:
    // Well inside the second an operator may wait for a revocation to be in force.
    static constexpr std::chrono::milliseconds kPollPeriod{250};

    ReleaseWatch(std::string path, std::function<void()> onChange);
    ~ReleaseWatch() override;
    ReleaseWatch(const ReleaseWatch&) = delete;
    ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  private:
    void run();

    const std::string path_;
    const std::function<void()> onChange_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace store::sqlite
