#include "connection.h"

#include <span>

namespace net {

namespace {

using asio::ip::tcp;

// Reads per wake-up before the thread turns to its other connections.
constexpr int kReadsPerWake = 8;
// Buffers one write hands to the kernel at most.
constexpr std::size_t kGather = 16;
// How long a closing connection may take to write what it still has queued.
constexpr std::chrono::milliseconds kCloseLinger{2000};

std::int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Connection::Connection(Worker& w, Server::Shared& s, tcp::socket sock)
    : worker(w),
      shared(s),
      socket(std::move(sock)),
      timer(w.io),
      sessionKey(s.nextKey.fetch_add(1, std::memory_order_relaxed)) {}

// The place under the cap was taken when the connection was accepted; it is given back as the
// socket closes (or here, for a connection that never got that far).
Connection::~Connection() {
    if (!finished) shared.open.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::start() {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    if (shared.limits.peerAddress) {
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        if (!ignored) peer = remote.address().to_string();
    }
    dialogue = shared.factory.open(*this, sessionKey, peer);
    acceptedAt = lastReceived = Clock::now();
    arm(acceptedAt + std::chrono::milliseconds(shared.limits.helloTimeoutMs));
    waitReadable();
}

void Connection::sendFrame(common::ByteVector frame) {
    if (overflowed || finished) return;
    // A peer that does not read its answers must not make the server hold them without end.
    if (outputBytes + frame.size() > shared.limits.maxOutputBytes) {
        overflowed = true;
        return;
    }
    outputBytes += frame.size();
    output.push_back(std::move(frame));
}

void Connection::record(events::Payload payload) {
    if (!peer.empty())
        if (auto* opened = std::get_if<events::SessionOpened>(&payload)) opened->peer = peer;
    if (!shared.sink.submit(events::Event{sessionKey, wallMs(), std::move(payload)}))
        shared.eventsDropped.fetch_add(1, std::memory_order_relaxed);
}

void Connection::waitReadable() {
    socket.async_wait(tcp::socket::wait_read,
                      [self = shared_from_this()](const asio::error_code& error) {
                          if (self->finished || self->closing) return;
                          if (error) return self->finish("read failed");
                          self->onReadable();
                      });
}

void Connection::onReadable() {
    for (int i = 0; i < kReadsPerWake; ++i) {
        asio::error_code error;
        const std::size_t n = socket.read_some(asio::buffer(worker.readBuffer), error);
        if (error == asio::error::would_block || error == asio::error::try_again) break;
        if (error) {
            if (error == asio::error::eof) return closeAfterWrite("peer closed");
            return finish("read failed: " + error.message());
        }
        lastReceived = Clock::now();
        const bool keep = dialogue->receive(worker.readBuffer.data(), n);
        if (overflowed) {
            shared.outputOverflows.fetch_add(1, std::memory_order_relaxed);
            return finish("output over the limit");
        }
        if (!helloSeen && dialogue->helloSeen()) {
            helloSeen = true;
            if (shared.limits.idleTimeoutMs > 0)
                arm(lastReceived + std::chrono::milliseconds(shared.limits.idleTimeoutMs));
        }
        if (!keep) return closeAfterWrite(dialogue->closeReason());
        if (n < worker.readBuffer.size()) break;  // the socket is drained for now
    }
    flush();
    if (!finished) waitReadable();
}

void Connection::flush() {
    while (!finished && !waitingWritable && !output.empty()) {
        // Straight to the kernel while it takes the bytes; a full socket buffer waits for
        // writability instead of holding the thread.
        std::array<asio::const_buffer, kGather> buffers;
        std::size_t count = 0;
        for (auto it = output.begin(); it != output.end() && count < kGather; ++it, ++count) {
            const std::size_t skip = count == 0 ? frontWritten : 0;
            buffers[count] = asio::buffer(it->data() + skip, it->size() - skip);
        }
        asio::error_code error;
        std::size_t n =
            socket.write_some(std::span<const asio::const_buffer>(buffers.data(), count), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            waitingWritable = true;
            socket.async_wait(tcp::socket::wait_write,
                              [self = shared_from_this()](const asio::error_code& e) {
                                  self->waitingWritable = false;
                                  if (self->finished) return;
                                  if (e) return self->finish("write failed");
                                  self->flush();
                              });
            return;
        }
        if (error) return finish("write failed: " + error.message());
        outputBytes -= n;
        while (n > 0) {
            const std::size_t left = output.front().size() - frontWritten;
            if (n < left) {
                frontWritten += n;
                break;
            }
            n -= left;
            output.pop_front();
            frontWritten = 0;
        }
    }
    if (closing && output.empty() && !finished) finish(closingReason);
}

void Connection::arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error || self->finished) return;  // replaced by a later arm, or closed
        self->onTimer();
    });
}

void Connection::onTimer() {
    const auto now = Clock::now();
    if (closing) {
        if (now >= closeBy) return finish(closingReason);
        return arm(closeBy);
    }
    if (!helloSeen) {
        const auto due = acceptedAt + std::chrono::milliseconds(shared.limits.helloTimeoutMs);
        if (now < due) return arm(due);
        shared.helloTimeouts.fetch_add(1, std::memory_order_relaxed);
        return finish("no hello in time");
    }
    if (shared.limits.idleTimeoutMs <= 0) return;
    // The deadline moves with every read; the timer is only re-armed when it fires.
    const auto due = lastReceived + std::chrono::milliseconds(shared.limits.idleTimeoutMs);
    if (now < due) return arm(due);
    shared.idleTimeouts.fetch_add(1, std::memory_order_relaxed);
    finish("idle");
}

void Connection::closeAfterWrite(const std::string& reason) {
    if (finished || closing) return;
    closing = true;
    closingReason = reason;
    closeBy = Clock::now() + kCloseLinger;
    arm(closeBy);
    flush();
}

void Connection::close(const std::string& reason) {
    finish(reason);
}

void Connection::finish(const std::string& reason) {
    if (finished) return;
    finished = true;
    // The dialogue records the close when it ended the connection itself; otherwise it hears
    // why here.
    if (dialogue) dialogue->end(reason);
    shared.open.fetch_sub(1, std::memory_order_relaxed);
    asio::error_code ignored;
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    output.clear();
    worker.live.erase(shared_from_this());
}

}  // namespace net
