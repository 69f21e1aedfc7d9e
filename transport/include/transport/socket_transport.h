#pragma once
// One TCP connection to a statistics server: written from the caller's thread, read by a
// receive thread of its own, cut into frames by the assembler it is built on. Frames and the
// end of the connection reach the listener on the thread that created the transport, through
// a 100 ms delivery timer and a 500 ms state timer.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.h"
#include "common/periodic_timer.h"
#include "platform/tcp.h"
#include "platform/thread.h"
#include "transport/connection_listener.h"
#include "transport/frame_assembler.h"
#include "transport/server_endpoint.h"

namespace transport {

// Cuts what it receives into frames with a FrameAssembler of its own, which hands them back
// through the FrameOwner calls.
class SocketTransport : private FrameOwner {
  public:
    enum State : std::int32_t {
        kNotConnected = 0,
        kConnected = 1,
        kLibraryFailed = -1,
        kFailed = -3,
    };
    static constexpr std::uint32_t kStatePeriodMs = 500;
    static constexpr std::uint32_t kDeliveryPeriodMs = 100;
    static constexpr std::uint32_t kReceiveWaitMs = 100;
    static constexpr std::uint32_t kThreadWaitMs = 10000;
    static constexpr std::int32_t kDefaultConnectTimeoutMs = 10000;
    static constexpr int kReadSize = 1024;
    // Received bytes waiting for the window thread, at most. A peer that sends faster than
    // the window thread takes its frames (a flood of pings while the echoes cannot leave, for
    // instance) loses the connection instead of the process growing without end.
    static constexpr std::size_t kQueueLimitBytes = 4 * 1024 * 1024;

    // Starts the socket library (state -1 when it cannot). Asynchronous: with a receive thread
    // and the two timers (the product always asks for it).
    SocketTransport(ConnectionListener* listener, bool asynchronous = true);
    ~SocketTransport() override;

    // The received stream's assembly (see FrameAssembler): fed by the receive thread, and by
    // benchmarks directly.
    void feed(const std::uint8_t* data, std::size_t size) { assembler.feed(data, size); }
    void resetAssembly() { assembler.resetAssembly(); }
    void setUnlimitedFrames(bool unlimited) { assembler.setUnlimitedFrames(unlimited); }
    bool unlimitedFrames() const { return assembler.unlimitedFrames(); }

    // Blocking; gives up after timeoutMs (the default when 0 or less). False with state -3 when
    // the host does not resolve or the connect fails; calls nobody.
    bool connect(const ServerEndpoint* endpoint, std::int32_t timeoutMs);
    // Writes all the bytes: the count written, or -3 after a failure (state -3, onClosed).
    std::int32_t send(const common::ByteVector& bytes);
    // Closes the socket and drops a partial frame; state 0 (onClosed unless it was 0). Waits
    // at most 10 s for the receive thread, except on the receive thread itself.
    void disconnect() override;
    std::int32_t state();

    // Frames received and not yet delivered, and their bytes (headers included).
    std::size_t framesWaiting();
    std::size_t bytesWaiting();
    // The receive thread has ended and its end is not yet taken by the state timer.
    bool endWaiting();

  private:
    void queueFrame(const std::uint8_t* data, std::size_t size) override;
    void queueFrames(const std::uint8_t* run, std::size_t size, std::size_t count) override;
    // Under queueLock: false when the bytes do not fit (the queue is then dropped and the
    // receive thread told to stop).
    bool roomFor(std::size_t size);
    void setState(std::int32_t value);
    void storeState(std::int32_t value);
    void receiveLoop(platform::Socket s, std::uint64_t generation);
    void readUntilEnd(platform::Socket s);
    void releaseSocket();
    void postEnd(std::uint64_t generation);
    void onStateTick();
    void onDeliveryTick();
    static void stateTick(void* self);
    static void deliveryTick(void* self);

    std::int32_t connectionState = kNotConnected;
    platform::Socket socket = 0;
    common::ByteVector chunk;  // the receive thread's last read
    platform::Thread receiveThread;
    std::mutex stateLock;
    std::mutex pendingLock;
    std::mutex queueLock;
    ConnectionListener* listener;
    // The end posted by a receive thread, tagged with the connection it belonged to so a late
    // post from an earlier connection cannot close a newer one.
    std::optional<std::uint64_t> pendingEnd;
    std::uint64_t generation = 0;
    // Received frames with their headers, one block per chunk: the receive thread copies once
    // per read, and the frames are cut apart on delivery.
    std::deque<common::ByteVector> frameQueue;
    std::size_t framesQueued = 0;
    std::size_t bytesQueued = 0;
    // Set by the receive thread when the queue would pass its bound; the queue is dropped and
    // the connection ends. Cleared by the next connect.
    bool queueOverflowed = false;
    std::unique_ptr<common::PeriodicTimer> stateTimer;
    std::unique_ptr<common::PeriodicTimer> deliveryTimer;
    bool asynchronous;
    bool libraryStarted = false;
    std::atomic<bool> stopReading{false};
    FrameAssembler assembler{this};
};

}  // namespace transport
