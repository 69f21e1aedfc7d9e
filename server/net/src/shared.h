#pragma once
// What the acceptor, the I/O threads and their connections share.

#include <asio.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "net/server.h"

namespace net {

class Connection;

// One I/O thread: its event loop, its connections and the buffer all of them read into (a
// thread handles one readable socket at a time, so one buffer serves them all).
struct Worker {
    static constexpr std::size_t kReadBuffer = 64 * 1024;

    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{
        asio::make_work_guard(io)};
    std::unordered_set<std::shared_ptr<Connection>> live;  // touched on this thread only
    std::array<std::uint8_t, kReadBuffer> readBuffer{};
};

struct Server::Shared {
    Shared(Limits l, DialogueFactory& f, EventSink& s, std::uint64_t firstKey)
        : limits(l), factory(f), sink(s), nextKey(firstKey) {}

    Limits limits;
    DialogueFactory& factory;
    EventSink& sink;
    std::atomic<std::uint64_t> nextKey;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint64_t> helloTimeouts{0};
    std::atomic<std::uint64_t> idleTimeouts{0};
    std::atomic<std::uint64_t> outputOverflows{0};
    std::atomic<std::uint64_t> eventsDropped{0};

    // Declared after the counters and before the acceptor: connections left in a loop count
    // themselves out when it is destroyed, and the acceptor goes before its loop.
    std::vector<std::unique_ptr<Worker>> workers;
    std::optional<asio::ip::tcp::acceptor> acceptor;  // on the first worker's loop
    std::optional<asio::steady_timer> acceptRetry;
    std::size_t nextWorker = 0;  // the acceptor's thread only
};

}  // namespace net
