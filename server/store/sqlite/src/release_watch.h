#pragma once
// Releases published or revoked by another process on the same SQLite file (the operator's
// `zenk-server release` commands beside a running serve) reach the network threads without a
// reload: a thread of its own reads a fingerprint of the releases table a few times a second
// and calls back when it moves. It reads through the store's own reading connection: a second
// connection of this process opened while the folder is read-only would keep the file's shared
// index read-only, and the writer could not recover.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "store/event_store.h"

namespace store::sqlite {

// Rows are only ever added or revoked, so their number, the newest id and the number revoked
// together change with every change there is.
using ReleaseFingerprint = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
using FingerprintReader = std::function<std::optional<ReleaseFingerprint>()>;

class ReleaseWatch final : public ChangeWatch {
  public:
    // Well inside the second an operator may wait for a revocation to be in force.
    static constexpr std::chrono::milliseconds kPollPeriod{250};

    ReleaseWatch(FingerprintReader read, std::function<void()> onChange);
    ~ReleaseWatch() override;
    ReleaseWatch(const ReleaseWatch&) = delete;
    ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  private:
    void run();

    const FingerprintReader read_;
    const std::function<void()> onChange_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace store::sqlite
