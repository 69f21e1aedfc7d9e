#include "transport/tcp_peer.h"

#include "platform/clock.h"
#include "platform/thread.h"

namespace testpeer {

TcpPeer::TcpPeer(int backlog) {
    started = platform::socketStartup() == 0;
    if (started) listener = platform::listenLoopback(0, backlog, &boundPort);
}

TcpPeer::~TcpPeer() {
    close();
    stopListening();
    if (started) platform::socketCleanup();
}

bool TcpPeer::accept(std::uint32_t timeoutMs) {
    close();
    if (!listener) return false;
    peer = platform::acceptConnection(listener, timeoutMs);
    return peer != 0;
}

bool TcpPeer::send(const common::ByteVector& bytes) {
    if (!peer) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        int n = platform::sendSome(peer, bytes.data() + done, static_cast<int>(bytes.size() - done),
                                   5000);
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpPeer::sendChunks(const std::vector<common::ByteVector>& chunks, std::uint32_t pauseMs) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i) platform::sleepMs(pauseMs);
        if (!send(chunks[i])) return false;
    }
    return true;
}

common::ByteVector TcpPeer::receive(std::size_t count, std::uint32_t timeoutMs) {
    common::ByteVector out;
    if (!peer) return out;
    const std::uint64_t deadline = platform::systemMonotonicMs() + timeoutMs;
    std::uint8_t buffer[4096];
    while (out.size() < count) {
        std::uint64_t now = platform::systemMonotonicMs();
        if (now >= deadline) break;
        if (!platform::waitReadable(peer, static_cast<std::uint32_t>(deadline - now))) break;
        std::size_t want = std::min(sizeof buffer, count - out.size());
        int n = platform::receiveSome(peer, buffer, static_cast<int>(want));
        if (n == 0) break;
        if (n < 0) {
            if (platform::lastSocketError() == platform::socket_error::kWouldBlock) continue;
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool TcpPeer::waitClosed(std::uint32_t timeoutMs) {
    if (!peer) return true;
    const std::uint64_t deadline = platform::systemMonotonicMs() + timeoutMs;
    std::uint8_t buffer[4096];
    for (;;) {
        std::uint64_t now = platform::systemMonotonicMs();
        if (now >= deadline) return false;
        if (!platform::waitReadable(peer, static_cast<std::uint32_t>(deadline - now))) return false;
        int n = platform::receiveSome(peer, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && platform::lastSocketError() != platform::socket_error::kWouldBlock)
            return true;
    }
}

void TcpPeer::close() {
    if (!peer) return;
    platform::shutdownSocket(peer);
    platform::closeSocket(peer);
    peer = 0;
}

void TcpPeer::reset() {
    if (!peer) return;
    platform::setResetOnClose(peer);
    platform::closeSocket(peer);
    peer = 0;
}

void TcpPeer::stopListening() {
    if (!listener) return;
    platform::closeSocket(listener);
    listener = 0;
}

SilentPeer::SilentPeer() {
    started = platform::socketStartup() == 0;
    if (!started) return;
    listener = platform::listenLoopback(0, 0, &boundPort);
    if (!listener) return;
    const std::uint32_t loopback = platform::parseAddress("127.0.0.1");
    // Fill the accept queue; once a connect times out, the queue is full.
    for (int i = 0; i < 16; ++i) {
        platform::Socket s = platform::openStreamSocket();
        if (!s) break;
        fillers.push_back(s);
        if (platform::connectSocket(s, loopback, boundPort, 200) != 0) break;
    }
}

SilentPeer::~SilentPeer() {
    for (platform::Socket s : fillers) platform::closeSocket(s);
    if (listener) platform::closeSocket(listener);
    if (started) platform::socketCleanup();
}

}  // namespace testpeer
