#pragma once
// The one way events reach the database: network threads submit without waiting, one thread
// commits what has arrived in groups, at most every commit interval. While the database refuses
// writes the events wait in memory up to the queue limit; beyond it they are dropped and counted.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "store/event_store.h"

namespace store {

struct WriterOptions {
    std::int64_t commitIntervalMs = config::kDefaultCommitIntervalMs;
    std::size_t queueLimit = config::kDefaultQueueLimit;
    // Held events may also cost at most this much memory: a client's reports can be up to a
    // payload limit each, so a count alone does not bound it.
    std::size_t byteLimit = std::size_t{256} << 20;
    std::int64_t failureLogIntervalMs = 1000;  // at most one failure line a second
    std::uint64_t runId = 0;                   // 0: processRunId()
    std::int64_t stopTimeoutMs = 30000;        // how long the destructor's stop() may take
};

struct WriterStats {
    std::uint64_t submitted = 0;  // accepted into the queue
    std::uint64_t written = 0;    // committed
    std::uint64_t dropped = 0;    // refused because the queue was full (or after stop)
    std::uint64_t held = 0;       // accepted, not yet committed
    std::uint64_t heldBytes = 0;  // their estimated size in memory
    std::uint64_t failedCommits = 0;
    bool failing = false;  // the last commit failed
    // Successful commits and the time they took (the dashboard's commit time).
    std::uint64_t commits = 0;
    std::uint64_t commitMicrosTotal = 0;
    std::uint64_t commitMicrosMax = 0;
};

// What a Writer's options should be for a configuration.
WriterOptions writerOptionsFor(const config::Config& config);

// An event's approximate size in memory, for WriterOptions::byteLimit.
std::size_t approximateBytes(const events::Event& event);

class Writer {
  public:
    Writer(EventStore& store, WriterOptions options);  // starts the thread
    ~Writer();                                         // stop()
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Never blocks on the database; false when the event was dropped.
    bool submit(events::Event event);

    // Returns once everything submitted before the call is committed, or false if timeoutMs
    // passed first (the database refusing writes); timeoutMs < 0 waits as long as it takes.
    bool flush(std::int64_t timeoutMs = -1);

    // Writes what is held (as flush with the timeout), then ends the thread. Later submits drop.
    bool stop(std::int64_t timeoutMs = -1);

    WriterStats stats() const;

  private:
    void run();
    // A log line made under the lock and written after it is released.
    struct LogLine {
        slog::Level level;
        std::string msg;
        slog::Fields fields;
    };
    std::optional<LogLine> noteFailure(const std::string& why);
    std::optional<LogLine> reportDrops();

    EventStore& store_;
    WriterOptions options_;

    mutable std::mutex lock_;
    std::condition_variable wake_;     // to the writer thread
    std::condition_variable written_;  // to flush()
    std::deque<StoredEvent> queue_;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t committedSeq_ = 0;  // every seq up to this one is committed
    std::uint64_t flushWanted_ = 0;   // seq a flush waits for (commit at once)
    std::int64_t deadlineMs_ = -1;    // stop's limit on the steady clock; -1: none
    bool stopping_ = false;
    bool stopped_ = false;
    std::uint64_t lost_ = 0;  // held events given up when stop() ran out of time
    WriterStats stats_;

    // Log lines about trouble: at most one of each kind a failureLogIntervalMs.
    std::int64_t lastFailureLogMs_ = 0;
    std::uint64_t failuresSinceLog_ = 0;
    std::int64_t lastDropLogMs_ = 0;
    std::uint64_t loggedDrops_ = 0;
    std::thread thread_;
};

}  // namespace store
