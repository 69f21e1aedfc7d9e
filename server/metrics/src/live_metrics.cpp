#include "metrics/live_metrics.h"

#include <numeric>

namespace metrics {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

std::string_view messageKindName(MessageKind kind) {
    switch (kind) {
        case MessageKind::Hello:
            return "hello";
        case MessageKind::Command:
            return "command";
        case MessageKind::FileCheck:
            return "file_check";
        case MessageKind::Timings:
            return "timings";
        case MessageKind::Notes:
            return "notes";
        case MessageKind::Undecodable:
            return "undecodable";
        case MessageKind::Other:
            break;
    }
    return "other";
}

std::uint64_t LiveSnapshot::messagesTotal() const {
    return std::accumulate(messages.begin(), messages.end(), std::uint64_t{0});
}

void LiveMetrics::connectionOpened() {
    openConnections_.fetch_add(1, kRelaxed);
    connectionsTotal_.fetch_add(1, kRelaxed);
}

void LiveMetrics::connectionClosed() {
    openConnections_.fetch_sub(1, kRelaxed);
}

void LiveMetrics::messageReceived(MessageKind kind) {
    auto index = static_cast<std::size_t>(kind);
    if (index >= kMessageKinds) index = static_cast<std::size_t>(MessageKind::Other);
    messages_[index].fetch_add(1, kRelaxed);
}

void LiveMetrics::verdict(bool confirmed) {
    (confirmed ? verdictsTrue_ : verdictsFalse_).fetch_add(1, kRelaxed);
}

void LiveMetrics::setQueueDepth(std::int64_t depth) {
    queueDepth_.store(depth, kRelaxed);
}

void LiveMetrics::dropped(std::uint64_t count) {
    drops_.fetch_add(count, kRelaxed);
}

void LiveMetrics::committed(std::uint64_t micros) {
    commits_.fetch_add(1, kRelaxed);
    commitMicrosTotal_.fetch_add(micros, kRelaxed);
    auto seen = commitMicrosMax_.load(kRelaxed);
    while (micros > seen && !commitMicrosMax_.compare_exchange_weak(seen, micros, kRelaxed)) {
    }
}

LiveSnapshot LiveMetrics::snapshot() const {
    LiveSnapshot s;
    s.openConnections = openConnections_.load(kRelaxed);
    s.connectionsTotal = connectionsTotal_.load(kRelaxed);
    for (std::size_t i = 0; i < kMessageKinds; ++i) s.messages[i] = messages_[i].load(kRelaxed);
    s.verdictsTrue = verdictsTrue_.load(kRelaxed);
    s.verdictsFalse = verdictsFalse_.load(kRelaxed);
    s.queueDepth = queueDepth_.load(kRelaxed);
    s.drops = drops_.load(kRelaxed);
    s.commits = commits_.load(kRelaxed);
    s.commitMicrosTotal = commitMicrosTotal_.load(kRelaxed);
    s.commitMicrosMax = commitMicrosMax_.load(kRelaxed);
    return s;
}

}  // namespace metrics
