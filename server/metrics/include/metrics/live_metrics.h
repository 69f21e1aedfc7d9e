#pragma once
// The server's live figures: the network threads and the store's writer count into one
// LiveMetrics, the admin endpoint reads snapshots of it. Every operation is a relaxed atomic
// step, so a network thread never waits on a reader.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace metrics {

// What a connection received, one counter each.
enum class MessageKind : std::size_t {
    Hello,
    Command,    // request 117
    FileCheck,  // request 118
    Timings,    // report [Long 4, …]
    Notes,      // report [Long 6, …]
    Undecodable,
    Other,
};
inline constexpr std::size_t kMessageKinds = static_cast<std::size_t>(MessageKind::Other) + 1;

// Lower-case names as they appear in the metrics and the JSON.
std::string_view messageKindName(MessageKind kind);

struct LiveSnapshot {
    std::int64_t openConnections = 0;
    std::uint64_t connectionsTotal = 0;
    std::array<std::uint64_t, kMessageKinds> messages{};
    std::uint64_t verdictsTrue = 0;
    std::uint64_t verdictsFalse = 0;
    std::int64_t queueDepth = 0;
    std::uint64_t drops = 0;
    std::uint64_t commits = 0;
    std::uint64_t commitMicrosTotal = 0;
    std::uint64_t commitMicrosMax = 0;

    std::uint64_t messagesTotal() const;
};

class LiveMetrics {
  public:
    // Network side.
    void connectionOpened();
    void connectionClosed();
    void messageReceived(MessageKind kind);
    void verdict(bool confirmed);

    // Writer side: the queue's depth after a push or a pop, an event the full queue refused,
    // and the duration of one committed group.
    void setQueueDepth(std::int64_t depth);
    void dropped(std::uint64_t count = 1);
    void committed(std::uint64_t micros);

    LiveSnapshot snapshot() const;

  private:
    std::atomic<std::int64_t> openConnections_{0};
    std::atomic<std::uint64_t> connectionsTotal_{0};
    std::array<std::atomic<std::uint64_t>, kMessageKinds> messages_{};
    std::atomic<std::uint64_t> verdictsTrue_{0};
    std::atomic<std::uint64_t> verdictsFalse_{0};
    std::atomic<std::int64_t> queueDepth_{0};
    std::atomic<std::uint64_t> drops_{0};
    std::atomic<std::uint64_t> commits_{0};
    std::atomic<std::uint64_t> commitMicrosTotal_{0};
    std::atomic<std::uint64_t> commitMicrosMax_{0};
};

}  // namespace metrics
