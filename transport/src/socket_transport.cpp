#include "transport/socket_transport.h"

#include <algorithm>
#include <climits>

#include "codec/diagnostics.h"

namespace transport {

namespace {
// The transport whose receive thread is the calling thread, if any.
thread_local const void* receivingFor = nullptr;
}  // namespace

SocketTransport::SocketTransport(ConnectionListener* l, bool async)
    : listener(l), asynchronous(async) {
    if (platform::socketStartup() != 0) {
        connectionState = kLibraryFailed;
        return;
    }
    libraryStarted = true;
    if (asynchronous) {
        stateTimer = std::make_unique<common::PeriodicTimer>(this);
        stateTimer->start(kStatePeriodMs, &SocketTransport::stateTick);
        deliveryTimer = std::make_unique<common::PeriodicTimer>(this);
        deliveryTimer->start(kDeliveryPeriodMs, &SocketTransport::deliveryTick);
    }
}

SocketTransport::~SocketTransport() {
    stateTimer.reset();
    deliveryTimer.reset();
    listener = nullptr;
    storeState(kNotConnected);
    stopReading = true;
    if (socket) {
        platform::shutdownSocket(socket);
        if (asynchronous && !receiveThread.waitFor(kThreadWaitMs)) {
            // The thread still uses this object; freeing it under the thread would be worse
            // than waiting. It wakes every 100 ms, so this does not last.
            while (!receiveThread.waitFor(1000)) {
            }
        }
        platform::closeSocket(socket);
        socket = 0;
    }
    if (libraryStarted) platform::socketCleanup();
}

std::int32_t SocketTransport::state() {
    std::lock_guard<std::mutex> guard(stateLock);
    return connectionState;
}

void SocketTransport::storeState(std::int32_t value) {
    std::lock_guard<std::mutex> guard(stateLock);
    connectionState = value;
}

void SocketTransport::setState(std::int32_t value) {
    std::int32_t old;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        old = connectionState;
        connectionState = value;
    }
    if (value != kConnected && value != old && listener) listener->onClosed();
}

bool SocketTransport::connect(const ServerEndpoint* endpoint, std::int32_t timeoutMs) {
    if (!endpoint || !libraryStarted) return false;
    if (socket) {
        // A connection still open ends first and is reported like any other end; a failed one
        // only gives back its socket.
        if (state() == kConnected) {
            disconnect();
            // A listener that connected again from its onClosed has done this call's work.
            if (socket) return state() == kConnected;
        } else {
            releaseSocket();
        }
    }
    std::uint32_t address = 0;
    if (endpoint->isAddress()) {
        address = platform::parseAddress(endpoint->address());
        if (address == platform::kAddressNone) {
            storeState(kFailed);
            return false;
        }
    } else if (!platform::resolveHost(endpoint->hostName(), &address)) {
        storeState(kFailed);
        return false;
    }
    if (endpoint->port() < 0 || endpoint->port() > 0xFFFF) {
        storeState(kFailed);
        return false;
    }
    platform::Socket s = platform::openStreamSocket();
    if (!s) return false;
    socket = s;
    const std::uint32_t limit =
        static_cast<std::uint32_t>(timeoutMs > 0 ? timeoutMs : kDefaultConnectTimeoutMs);
    if (platform::connectSocket(s, address, static_cast<std::uint16_t>(endpoint->port()), limit) !=
        0) {
        storeState(kFailed);
        platform::shutdownSocket(s);
        return false;
    }
    storeState(kConnected);
    if (!platform::setKeepAlive(s)) {
        codec::printDiagnosticf("setsockopt for SO_KEEPALIVE failed with error: %u\n",
                                static_cast<unsigned>(platform::lastSocketError()));
    }
    if (asynchronous) {
        // Frames still waiting belong to a connection that is over.
        {
            std::lock_guard<std::mutex> guard(queueLock);
            frameQueue.clear();
            framesQueued = 0;
            bytesQueued = 0;
            queueOverflowed = false;
        }
        {
            std::lock_guard<std::mutex> guard(pendingLock);
            pendingEnd.reset();
        }
        resetAssembly();
        stopReading = false;
        const std::uint64_t g = ++generation;
        if (!receiveThread.start([this, s, g] { receiveLoop(s, g); })) {
            storeState(kFailed);
            platform::shutdownSocket(s);
            return false;
        }
    }
    return true;
}

void SocketTransport::receiveLoop(platform::Socket s, std::uint64_t g) {
    receivingFor = this;
    readUntilEnd(s);
    // The event object is closed by now; only then is the end posted.
    postEnd(g);
    receivingFor = nullptr;
}

void SocketTransport::readUntilEnd(platform::Socket s) {
    platform::SocketEvents events(s);
    std::uint8_t buffer[kReadSize];
    // One read into the chunk buffer and on into the assembler: the count read, 0 at the end
    // of the stream, -1 on an error.
    auto readOnce = [&]() -> int {
        int n = platform::receiveSome(s, buffer, kReadSize);
        if (n > 0) {
            codec::printDiagnosticf("Received %dbytes\n", n);
            chunk.assign(buffer, buffer + n);
            assembler.feed(chunk);
        }
        return n;
    };
    while (events.valid() && !stopReading && state() == kConnected) {
        events.wait(kReceiveWaitMs);
        platform::NetworkEvents ne;
        if (!events.enumerate(&ne)) {
            events.reset();
            continue;
        }
        // Taking the notices has reset the event already. Resetting it again after the read
        // would drop the notice the read re-arms when it leaves data behind, and each further
        // 1024 bytes would wait out a whole period.
        if (ne.read) {
            if (ne.readError != 0) break;
            int n = readOnce();
            // Nothing to read yet is not an end (a stale read notice can come after a drain).
            if (n == 0 ||
                (n < 0 && platform::lastSocketError() != platform::socket_error::kWouldBlock))
                break;
        }
        if (ne.close) {
            // Any close, a reset included, ends the connection like an orderly one; what the
            // peer sent before it is still read first.
            while (!stopReading && readOnce() > 0) {
            }
            break;
        }
    }
}

void SocketTransport::postEnd(std::uint64_t g) {
    std::lock_guard<std::mutex> guard(pendingLock);
    pendingEnd = g;
}

void SocketTransport::releaseSocket() {
    if (!socket) return;
    platform::shutdownSocket(socket);
    stopReading = true;
    if (asynchronous) receiveThread.waitFor(kThreadWaitMs);
    // Closed only once the thread is done with it, so its number cannot be reused under it.
    platform::closeSocket(socket);
    socket = 0;
    resetAssembly();
}

void SocketTransport::disconnect() {
    if (receivingFor == this) {
        // On the receive thread (an oversized frame): stop reading; the state timer finishes
        // the close on the window thread, so the listener is never called from here.
        stopReading = true;
        return;
    }
    if (!socket) return;
    releaseSocket();
    // Last, with everything released: the listener may connect again from onClosed.
    setState(kNotConnected);
}

std::int32_t SocketTransport::send(const common::ByteVector& bytes) {
    if (!socket) return kFailed;
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        int chunkSize = static_cast<int>(std::min<std::size_t>(left, INT_MAX));
        int n = platform::sendSome(socket, p, chunkSize, kThreadWaitMs);
        if (n < 0) {
            // Every failed send is reported, also one on a connection already failed.
            storeState(kFailed);
            if (listener) listener->onClosed();
            return kFailed;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return static_cast<std::int32_t>(bytes.size());
}

bool SocketTransport::endWaiting() {
    std::lock_guard<std::mutex> guard(pendingLock);
    return pendingEnd.has_value();
}

std::size_t SocketTransport::framesWaiting() {
    std::lock_guard<std::mutex> guard(queueLock);
    return framesQueued;
}

std::size_t SocketTransport::bytesWaiting() {
    std::lock_guard<std::mutex> guard(queueLock);
    return bytesQueued;
}

bool SocketTransport::roomFor(std::size_t size) {
    if (queueOverflowed) return false;
    if (bytesQueued + size <= kQueueLimitBytes) {
        bytesQueued += size;
        return true;
    }
    // What a flooding peer sent is not worth delivering: the frames go, and the receive
    // thread ends, which the state timer turns into the end of the connection.
    queueOverflowed = true;
    frameQueue.clear();
    framesQueued = 0;
    bytesQueued = 0;
    stopReading = true;
    return false;
}

void SocketTransport::queueFrame(const std::uint8_t* data, std::size_t size) {
    common::ByteVector block;
    block.reserve(size + 2);
    block.push_back(static_cast<std::uint8_t>(size >> 8));
    block.push_back(static_cast<std::uint8_t>(size & 0xFF));
    block.insert(block.end(), data, data + size);
    std::lock_guard<std::mutex> guard(queueLock);
    if (!roomFor(block.size())) return;
    frameQueue.push_back(std::move(block));
    ++framesQueued;
}

void SocketTransport::queueFrames(const std::uint8_t* run, std::size_t size, std::size_t count) {
    common::ByteVector block(run, run + size);
    std::lock_guard<std::mutex> guard(queueLock);
    if (!roomFor(block.size())) return;
    frameQueue.push_back(std::move(block));
    framesQueued += count;
}

void SocketTransport::onStateTick() {
    std::optional<std::uint64_t> taken;
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        taken.swap(pendingEnd);
    }
    if (!taken || *taken != generation) return;
    // The current connection's receive thread has ended: the connection is over. What it
    // received before its end reaches the listener first, so a last answer is not taken for
    // data after the close.
    const std::uint64_t g = generation;
    onDeliveryTick();
    if (generation != g) return;  // the listener connected again from onData
    releaseSocket();
    setState(kNotConnected);
}

void SocketTransport::onDeliveryTick() {
    std::deque<common::ByteVector> taken;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        taken.swap(frameQueue);
        framesQueued = 0;
        bytesQueued = 0;
    }
    // A listener that closes the connection (or opens a new one) from onData gets no more of
    // the old connection's frames.
    const std::uint64_t g = generation;
    const platform::Socket open = socket;
    common::ByteVector frame;
    for (const auto& block : taken) {
        forEachFrame(block.data(), block.size(), [&](const std::uint8_t* d, std::size_t n) {
            if (!listener || generation != g || socket != open) return;
            frame.assign(d, d + n);
            listener->onData(frame);
        });
    }
}

void SocketTransport::stateTick(void* self) {
    static_cast<SocketTransport*>(self)->onStateTick();
}

void SocketTransport::deliveryTick(void* self) {
    static_cast<SocketTransport*>(self)->onDeliveryTick();
}

}  // namespace transport
