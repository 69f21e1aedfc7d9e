#pragma once
// Accepts connections and runs each one's dialogue on one of a few I/O threads: reads into
// the thread's buffer, writes from the connection's bounded output queue, and closes a
// connection that sends no hello in time, falls silent, or lets its output pile up. Beyond
// the connection cap a new connection is accepted and closed at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/dialogue.h"

namespace net {

struct Limits {
    std::int64_t helloTimeoutMs = 10000;
    std::int64_t idleTimeoutMs = 120000;
    std::size_t maxConnections = 20000;
    std::size_t maxOutputBytes = 1 << 20;
    unsigned ioThreads = 1;
    bool peerAddress = false;  // hand the peer's address to the dialogue factory
};

// Counters since the start, safe to read from any thread.
struct Stats {
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;  // over the connection cap: accepted and closed at once
    std::uint64_t open = 0;
    std::uint64_t helloTimeouts = 0;
    std::uint64_t idleTimeouts = 0;
    std::uint64_t outputOverflows = 0;
    std::uint64_t eventsDropped = 0;  // the sink refused them
};

class Server {
  public:
    Server(Limits limits, DialogueFactory& factory, EventSink& sink, std::uint64_t firstSessionKey);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on host:port (port 0: any free port); false with the reason.
    bool listen(const std::string& host, std::uint16_t port, std::string& error);
    std::uint16_t port() const;
    // Starts the I/O threads; returns at once.
    void start();
    // Stops accepting, closes every connection (each records its close) and joins the
    // threads. Every event of every connection has been submitted when it returns.
    void stop();
    Stats stats() const;

    struct Shared;

  private:
    std::unique_ptr<Shared> shared;
    std::vector<std::thread> threads;
    bool started = false;
};

// A session key no earlier run on this machine gave out: the start time in milliseconds in
// the high bits, a count in the low ones.
std::uint64_t sessionKeyBase();

}  // namespace net
