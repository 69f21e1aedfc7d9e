#include "store/writer.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"

namespace store {
namespace {

using Clock = std::chrono::steady_clock;

// Retries after a failed commit start at the commit interval and back off to this.
constexpr std::int64_t kMaxRetryDelayMs = 1000;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

Writer::Writer(EventStore& store, WriterOptions options) : store_(store), options_(options) {
    if (options_.runId == 0) options_.runId = processRunId();
    if (options_.commitIntervalMs < 1) options_.commitIntervalMs = 1;
    if (options_.queueLimit < 1) options_.queueLimit = 1;
    thread_ = std::thread([this] { run(); });
}

Writer::~Writer() {
    stop(options_.stopTimeoutMs);
}

bool Writer::submit(events::Event event) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_ || stats_.held >= options_.queueLimit) {
        ++stats_.dropped;
        return false;
    }
    queue_.push_back(StoredEvent{EventId{options_.runId, nextSeq_++}, std::move(event)});
    ++stats_.submitted;
    ++stats_.held;
    if (queue_.size() == 1) wake_.notify_one();
    return true;
}

bool Writer::flush(std::int64_t timeoutMs) {
    std::unique_lock<std::mutex> lk(lock_);
    const std::uint64_t target = nextSeq_ - 1;
    if (committedSeq_ >= target) return true;
    flushWanted_ = std::max(flushWanted_, target);
    wake_.notify_one();
    auto done = [&] { return committedSeq_ >= target || stopped_; };
    if (timeoutMs < 0) {
        written_.wait(lk, done);
    } else {
        written_.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
    }
    return committedSeq_ >= target;
}

bool Writer::stop(std::int64_t timeoutMs) {
    {
        std::unique_lock<std::mutex> lk(lock_);
        if (stopped_) return stats_.held == 0;
        stopping_ = true;
        deadlineMs_ = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    return stats_.held == 0;
}

WriterStats Writer::stats() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stats_;
}

void Writer::run() {
    std::vector<StoredEvent> batch;  // taken from the queue, kept until it is committed
    std::int64_t lastCommitMs = nowMs();
    std::int64_t retryDelayMs = options_.commitIntervalMs;
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        wake_.wait(lk, [&] { return stopping_ || !queue_.empty() || !batch.empty(); });
        if (stopping_ && queue_.empty() && batch.empty()) break;

        if (batch.empty()) {
            // Group what arrives within one interval into one commit, unless someone waits.
            const auto due = Clock::time_point(
                std::chrono::milliseconds(lastCommitMs + options_.commitIntervalMs));
            wake_.wait_until(lk, due, [&] { return stopping_ || flushWanted_ > committedSeq_; });
        } else {
            // The last commit failed: wait out the retry delay whoever asks, so a flush or a
            // stop does not turn the retries into a busy loop.
            const std::int64_t retryAt = lastCommitMs + retryDelayMs;
            while (nowMs() < retryAt)
                wake_.wait_until(lk, Clock::time_point(std::chrono::milliseconds(retryAt)));
            if (stopping_ && deadlineMs_ >= 0 && nowMs() >= deadlineMs_) break;
        }

        batch.reserve(batch.size() + queue_.size());
        for (StoredEvent& e : queue_) batch.push_back(std::move(e));
        queue_.clear();
        lk.unlock();
        const auto began = Clock::now();
        Status st = store_.writeBatch(batch);
        const auto micros = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
        lk.lock();
        lastCommitMs = nowMs();
        if (st) {
            ++stats_.commits;
            stats_.commitMicrosTotal += micros;
            stats_.commitMicrosMax = std::max(stats_.commitMicrosMax, micros);
            if (stats_.failing) {
                slog::info("store writes again",
                           {{"written", batch.size()}, {"dropped", stats_.dropped}});
            }
            committedSeq_ = batch.back().id.seq;
            stats_.written += batch.size();
            stats_.held -= batch.size();
            stats_.failing = false;
            batch.clear();
            retryDelayMs = options_.commitIntervalMs;
            written_.notify_all();
        } else {
            ++stats_.failedCommits;
            stats_.failing = true;
            noteFailure(st.error);
            retryDelayMs =
                std::min(retryDelayMs * 2, std::max(kMaxRetryDelayMs, options_.commitIntervalMs));
        }
        reportDrops();
    }
    if (stats_.held != 0) {
        slog::error("store stopped with events it could not write; they are lost",
                    {{"lost", stats_.held}, {"dropped", stats_.dropped}});
        stats_.dropped += stats_.held;
        stats_.held = 0;
    }
    stopped_ = true;
    written_.notify_all();
}

void Writer::noteFailure(const std::string& why) {
    ++failuresSinceLog_;
    std::int64_t now = nowMs();
    if (lastFailureLogMs_ != 0 && now - lastFailureLogMs_ < options_.failureLogIntervalMs) return;
    slog::error("store cannot write events; they wait in memory",
                {{"error", why},
                 {"held", stats_.held},
                 {"dropped", stats_.dropped},
                 {"failed_commits", failuresSinceLog_}});
    lastFailureLogMs_ = now;
    failuresSinceLog_ = 0;
    loggedDrops_ = stats_.dropped;
}

void Writer::reportDrops() {
    if (stats_.dropped == loggedDrops_) return;
    std::int64_t now = nowMs();
    if (lastDropLogMs_ != 0 && now - lastDropLogMs_ < options_.failureLogIntervalMs) return;
    slog::warn("event queue full; events dropped",
               {{"dropped", stats_.dropped}, {"queue_limit", options_.queueLimit}});
    lastDropLogMs_ = now;
    loggedDrops_ = stats_.dropped;
}

}  // namespace store
