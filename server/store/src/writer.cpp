#include "store/writer.h"

#include <algorithm>
#include <chrono>
#include <variant>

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

WriterOptions writerOptionsFor(const config::Config& config) {
    WriterOptions o;
    o.commitIntervalMs = config.commitIntervalMs;
    o.queueLimit = config.queueLimit;
    return o;
}

std::size_t approximateBytes(const events::Event& event) {
    std::size_t n = sizeof(StoredEvent);
    std::visit(
        [&n](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, events::SessionOpened>) {
                n += p.peer.size();
            } else if constexpr (std::is_same_v<T, events::SessionClosed>) {
                n += p.reason.size();
            } else if constexpr (std::is_same_v<T, events::Command>) {
                n += p.user.size();
            } else if constexpr (std::is_same_v<T, events::FileCheck>) {
                n += p.md5.size() + p.name.size();
            } else if constexpr (std::is_same_v<T, events::Timings>) {
                for (const auto& e : p.entries) n += sizeof e + e.name.size() + e.phase.size();
            } else if constexpr (std::is_same_v<T, events::Notes>) {
                for (const auto& note : p.notes) n += sizeof note + note.size();
            } else {
                n += p.head.size();
            }
        },
        event.payload);
    return n;
}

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
    const std::size_t bytes = approximateBytes(event);
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_ || stats_.held >= options_.queueLimit ||
        stats_.heldBytes + bytes > options_.byteLimit) {
        ++stats_.dropped;
        return false;
    }
    queue_.push_back(StoredEvent{EventId{options_.runId, nextSeq_++}, std::move(event)});
    ++stats_.submitted;
    ++stats_.held;
    stats_.heldBytes += bytes;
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
        if (stopped_) return lost_ == 0;
        stopping_ = true;
        deadlineMs_ = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    return lost_ == 0;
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

        std::deque<StoredEvent> taken;
        taken.swap(queue_);  // O(1) under the lock; the moves happen outside it
        lk.unlock();
        batch.reserve(batch.size() + taken.size());
        for (StoredEvent& e : taken) batch.push_back(std::move(e));
        taken.clear();
        if (batch.empty()) {
            lk.lock();
            continue;
        }
        const auto began = Clock::now();
        Status st = store_.writeBatch(batch);
        const auto micros = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
        const std::size_t count = batch.size();
        const std::uint64_t lastSeq = batch.back().id.seq;
        std::size_t batchBytes = 0;  // counted and freed here, not while submitters wait
        if (st) {
            for (const StoredEvent& e : batch) batchBytes += approximateBytes(e.event);
            batch.clear();
        }
        lk.lock();
        lastCommitMs = nowMs();
        std::vector<LogLine> lines;
        if (st) {
            ++stats_.commits;
            stats_.commitMicrosTotal += micros;
            stats_.commitMicrosMax = std::max(stats_.commitMicrosMax, micros);
            if (stats_.failing) {
                lines.push_back({slog::Level::Info,
                                 "store writes again",
                                 {{"written", count}, {"dropped", stats_.dropped}}});
            }
            committedSeq_ = lastSeq;
            stats_.written += count;
            stats_.held -= count;
            stats_.heldBytes -= batchBytes;
            stats_.failing = false;
            retryDelayMs = options_.commitIntervalMs;
            written_.notify_all();
        } else {
            ++stats_.failedCommits;
            stats_.failing = true;
            if (auto line = noteFailure(st.error)) lines.push_back(std::move(*line));
            retryDelayMs =
                std::min(retryDelayMs * 2, std::max(kMaxRetryDelayMs, options_.commitIntervalMs));
        }
        if (auto line = reportDrops()) lines.push_back(std::move(*line));
        if (!lines.empty()) {
            // A log that blocks (a full pipe) must not hold up the submitters.
            lk.unlock();
            for (const LogLine& l : lines) slog::write(l.level, l.msg, l.fields);
            lk.lock();
        }
    }
    std::optional<LogLine> lostLine;
    if (stats_.held != 0) {
        lostLine = LogLine{slog::Level::Error,
                           "store stopped with events it could not write; they are lost",
                           {{"lost", stats_.held}, {"dropped", stats_.dropped + stats_.held}}};
        lost_ = stats_.held;
        stats_.dropped += stats_.held;
        stats_.held = 0;
        stats_.heldBytes = 0;
    }
    stopped_ = true;
    written_.notify_all();
    lk.unlock();
    if (lostLine) slog::write(lostLine->level, lostLine->msg, lostLine->fields);
}

std::optional<Writer::LogLine> Writer::noteFailure(const std::string& why) {
    ++failuresSinceLog_;
    std::int64_t now = nowMs();
    if (lastFailureLogMs_ != 0 && now - lastFailureLogMs_ < options_.failureLogIntervalMs)
        return std::nullopt;
    LogLine line{slog::Level::Error,
                 "store cannot write events; they wait in memory",
                 {{"error", why},
                  {"held", stats_.held},
                  {"dropped", stats_.dropped},
                  {"failed_commits", failuresSinceLog_}}};
    lastFailureLogMs_ = now;
    failuresSinceLog_ = 0;
    return line;
}

std::optional<Writer::LogLine> Writer::reportDrops() {
    if (stats_.dropped == loggedDrops_) return std::nullopt;
    std::int64_t now = nowMs();
    if (lastDropLogMs_ != 0 && now - lastDropLogMs_ < options_.failureLogIntervalMs)
        return std::nullopt;
    lastDropLogMs_ = now;
    loggedDrops_ = stats_.dropped;
    return LogLine{slog::Level::Warn,
                   "event queue full; events dropped",
                   {{"dropped", stats_.dropped}, {"queue_limit", options_.queueLimit}}};
}

}  // namespace store
