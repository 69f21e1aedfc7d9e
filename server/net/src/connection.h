#pragma once
// One accepted connection, from its first byte to its close, on one I/O thread. It waits for
// the socket to be readable and then reads into its thread's buffer, so an idle connection
// holds no read buffer of its own.

#include <asio.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "shared.h"

namespace net {

class Connection final : public std::enable_shared_from_this<Connection>, DialogueOutput {
  public:
    Connection(Worker& worker, Server::Shared& shared, asio::ip::tcp::socket socket);
    ~Connection() override;

    void start();
    // Closes at once, without writing what is still queued.
    void close(const std::string& reason);

  private:
    using Clock = std::chrono::steady_clock;

    void sendFrame(common::ByteVector frame) override;
    void record(events::Payload payload) override;

    void waitReadable();
    void onReadable();
    void flush();
    void arm(Clock::time_point at);
    void onTimer();
    // Stops reading; what is queued is still written (for a bounded time), then it closes.
    void closeAfterWrite(const std::string& reason);
    void finish(const std::string& reason);

    Worker& worker;
    Server::Shared& shared;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::uint64_t sessionKey;
    std::unique_ptr<Dialogue> dialogue;
    std::string peer;  // only when the operator keeps peers

    std::deque<common::ByteVector> output;
    std::size_t outputBytes = 0;
    std::size_t frontWritten = 0;  // bytes of output.front() already written
    bool waitingWritable = false;
    bool overflowed = false;

    Clock::time_point acceptedAt;
    Clock::time_point lastReceived;
    Clock::time_point closeBy{};
    bool helloSeen = false;
    bool closing = false;
    bool finished = false;
    std::string closingReason;
};

}  // namespace net
