#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codec/diagnostics.h"
#include "common/periodic_timer.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "platform/testing/virtual_loop.h"
#include "platform/thread.h"
#include "transport/socket_transport.h"
#include "transport/tcp_peer.h"

namespace {

using common::ByteVector;
using transport::ServerEndpoint;
using transport::SocketTransport;

struct Recorder : transport::ConnectionListener {
    std::vector<ByteVector> frames;
    int closed = 0;
    std::vector<std::thread::id> threads;
    std::size_t framesAtClose = 0;  // frames delivered before the last onClosed
    std::function<void()> onClosedHook;
    std::function<void()> onDataHook;
    void onData(const ByteVector& frame) override {
        frames.push_back(frame);
        threads.push_back(std::this_thread::get_id());
        if (onDataHook) onDataHook();
    }
    void onClosed() override {
        ++closed;
        framesAtClose = frames.size();
        threads.push_back(std::this_thread::get_id());
        if (onClosedHook) onClosedHook();
    }
};

// Waits in real time (the receive thread's time) without moving the virtual clock.
bool waitReal(const std::function<bool()>& done, std::uint32_t ms = 5000) {
    const std::uint64_t deadline = platform::systemMonotonicMs() + ms;
    while (!done()) {
        if (platform::systemMonotonicMs() > deadline) return false;
        platform::sleepMs(2);
    }
    return true;
}

// Moves the virtual clock in small steps while real time passes for the receive thread.
bool pumpUntil(platform::testing::VirtualLoop& loop, const std::function<bool()>& done,
               std::uint32_t ms = 5000) {
    const std::uint64_t deadline = platform::systemMonotonicMs() + ms;
    while (!done()) {
        if (platform::systemMonotonicMs() > deadline) return false;
        loop.advance(10);
        platform::sleepMs(2);
    }
    return true;
}

ByteVector frameOf(const ByteVector& payload) {
    ByteVector out{static_cast<std::uint8_t>(payload.size() >> 8),
                   static_cast<std::uint8_t>(payload.size() & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

ServerEndpoint loopbackEndpoint(std::uint16_t port) {
    return ServerEndpoint("127.0.0.1", port, true);
}

class SocketTransportTest : public ::testing::Test {
  protected:
    platform::testing::ScopedVirtualLoop loop;
    testpeer::TcpPeer peer;
    Recorder listener;
    const std::thread::id testThread = std::this_thread::get_id();

    std::unique_ptr<SocketTransport> connected() {
        auto t = std::make_unique<SocketTransport>(&listener);
        ServerEndpoint endpoint = loopbackEndpoint(peer.port());
        EXPECT_TRUE(t->connect(&endpoint, 5000));
        EXPECT_EQ(t->state(), SocketTransport::kConnected);
        EXPECT_TRUE(peer.accept());
        return t;
    }
    bool allOnTestThread() const {
        for (auto id : listener.threads)
            if (id != testThread) return false;
        return true;
    }
};

TEST_F(SocketTransportTest, LibraryThatDoesNotStartLeavesTheTransportUnusable) {
    platform::failNextSocketStartups(1);
    SocketTransport t(&listener);
    EXPECT_EQ(t.state(), SocketTransport::kLibraryFailed);
    EXPECT_EQ(loop->activeTimers(), 0u);
    ServerEndpoint endpoint = loopbackEndpoint(peer.port());
    EXPECT_FALSE(t.connect(&endpoint, 1000));
    EXPECT_EQ(t.state(), SocketTransport::kLibraryFailed);
    t.disconnect();
    EXPECT_EQ(t.state(), SocketTransport::kLibraryFailed);
    EXPECT_EQ(listener.closed, 0);
}

TEST_F(SocketTransportTest, TimersRunOnlyForTheAsynchronousMode) {
    {
        SocketTransport t(&listener);
        EXPECT_EQ(loop->activeTimers(), 2u);
    }
    EXPECT_EQ(loop->activeTimers(), 0u);
    SocketTransport plain(&listener, false);
    EXPECT_EQ(loop->activeTimers(), 0u);
}

TEST_F(SocketTransportTest, FramesOfOneReceiveArriveInOrderOnTheNextDeliveryTick) {
    auto t = connected();
    ByteVector stream = frameOf({0xAA});
    for (const ByteVector& f : {frameOf({}), frameOf({0xBB, 0xCC})})
        stream.insert(stream.end(), f.begin(), f.end());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(peer.send(stream));
    ASSERT_TRUE(waitReal([&] { return t->framesWaiting() == 3; }));
    std::fflush(stdout);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Received 9bytes\n"), std::string::npos) << printed;
    EXPECT_TRUE(listener.frames.empty());
    loop->advance(SocketTransport::kDeliveryPeriodMs);
    // The transport delivers every frame, the empty one too; the connection above drops it.
    EXPECT_EQ(listener.frames, (std::vector<ByteVector>{{0xAA}, {}, {0xBB, 0xCC}}));
    EXPECT_TRUE(allOnTestThread());
    EXPECT_EQ(t->framesWaiting(), 0u);
}

// A tool that installs its own diagnostics sink gets the line there, and standard output stays
// clean for the tool's own output.
TEST_F(SocketTransportTest, TheReceivedLineGoesToTheInstalledDiagnosticsSink) {
    codec::DiagnosticCapture capture;  // outlives the transport and its receive thread
    auto t = connected();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(peer.send(frameOf({0x01, 0x02, 0x03})));
    ASSERT_TRUE(waitReal([&] { return t->framesWaiting() == 1; }));
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(capture.take(), "Received 5bytes\n");
}

TEST_F(SocketTransportTest, FramesCutAnywhereByTheStreamAreReassembled) {
    auto t = connected();
    ByteVector payload(3000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    ByteVector stream = frameOf(payload);
    ByteVector second = frameOf({0x01, 0x02});
    stream.insert(stream.end(), second.begin(), second.end());
    // A lone header byte, a read-sized piece, the rest with the next frame's header split.
    std::vector<ByteVector> chunks{{stream[0]},
                                   ByteVector(stream.begin() + 1, stream.begin() + 1500),
                                   ByteVector(stream.begin() + 1500, stream.end() - 3),
                                   ByteVector(stream.end() - 3, stream.end())};
    ASSERT_TRUE(peer.sendChunks(chunks));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.frames.size() == 2; }));
    EXPECT_EQ(listener.frames[0], payload);
    EXPECT_EQ(listener.frames[1], (ByteVector{0x01, 0x02}));
}

// A read that leaves data behind re-arms the read notice, so a burst of many reads goes at
// the stream's pace. Were that notice lost, each further 1024 bytes would wait out a whole
// receive period: (reads - 1) x 100 ms.
TEST_F(SocketTransportTest, ABurstOfManyReadsIsNotReadOnePeriodAtATime) {
    auto t = connected();
    constexpr std::size_t kFrames = 60;
    ByteVector stream;
    for (std::size_t i = 0; i < kFrames; ++i) {
        // 1022 bytes of payload: each frame is exactly one read.
        ByteVector f =
            frameOf(ByteVector(SocketTransport::kReadSize - 2, static_cast<std::uint8_t>(i)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const std::uint64_t start = platform::systemMonotonicMs();
    ASSERT_TRUE(peer.send(stream));
    ASSERT_TRUE(waitReal([&] { return t->framesWaiting() == kFrames; }, 20000));
    const std::uint64_t took = platform::systemMonotonicMs() - start;
    EXPECT_LT(took, (kFrames - 1) * SocketTransport::kReceiveWaitMs / 3);
    loop->advance(SocketTransport::kDeliveryPeriodMs);
    ASSERT_EQ(listener.frames.size(), kFrames);
    for (std::size_t i = 0; i < kFrames; ++i)
        EXPECT_EQ(listener.frames[i],
                  ByteVector(SocketTransport::kReadSize - 2, static_cast<std::uint8_t>(i)));
}

struct EndCase {
    const char* name;
    bool reset;
    bool closeWithData;  // the end follows the data at once, so both may come in one notice
};

class PeerEnds : public SocketTransportTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PeerEnds, ExactlyOneOnClosedAndStateZero) {
    auto t = connected();
    ASSERT_TRUE(peer.send(frameOf({0x42})));
    if (!GetParam().closeWithData) {
        ASSERT_TRUE(waitReal([&] { return t->framesWaiting() == 1; }));
    }
    if (GetParam().reset)
        peer.reset();
    else
        peer.close();
    ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.closed > 0; }));
    EXPECT_EQ(listener.closed, 1);
    EXPECT_EQ(t->state(), SocketTransport::kNotConnected);
    EXPECT_EQ(listener.frames, (std::vector<ByteVector>{{0x42}}));
    loop->advance(3000);
    EXPECT_EQ(listener.closed, 1);
    EXPECT_TRUE(allOnTestThread());
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerEnds,
                         ::testing::Values(EndCase{"OrderlyClose", false, false},
                                           EndCase{"Reset", true, false},
                                           EndCase{"CloseRightAfterData", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The state timer can come due before the delivery timer: the data that came just before the
// end still reaches the listener first, not after it has been told the connection is over.
TEST_F(SocketTransportTest, DataJustBeforeTheEndIsDeliveredBeforeOnClosed) {
    auto t = connected();
    // Just short of a state tick, so the next one is due with a delivery tick.
    loop->advance(SocketTransport::kStatePeriodMs - SocketTransport::kDeliveryPeriodMs / 2);
    ASSERT_TRUE(peer.send(frameOf({0x42})));
    peer.close();
    ASSERT_TRUE(waitReal([&] { return t->endWaiting(); }));
    EXPECT_EQ(t->framesWaiting(), 1u);
    loop->advance(SocketTransport::kDeliveryPeriodMs);
    EXPECT_EQ(listener.closed, 1);
    EXPECT_EQ(listener.frames, (std::vector<ByteVector>{{0x42}}));
    EXPECT_EQ(listener.framesAtClose, 1u);
}

// A listener that closes the connection from onData is given nothing more of it, even from
// the batch the delivery tick already took.
TEST_F(SocketTransportTest, NoFramesAfterTheListenerClosedFromOnData) {
    auto t = connected();
    listener.onDataHook = [&] { t->disconnect(); };
    ByteVector stream = frameOf({0x01});
    ByteVector second = frameOf({0x02});
    stream.insert(stream.end(), second.begin(), second.end());
    ASSERT_TRUE(peer.send(stream));
    ASSERT_TRUE(waitReal([&] { return t->framesWaiting() == 2; }));
    loop->advance(SocketTransport::kDeliveryPeriodMs);
    EXPECT_EQ(listener.frames, (std::vector<ByteVector>{{0x01}}));
    EXPECT_EQ(listener.closed, 1);
}

// On the system loop with real time: the loss reaches the listener within the state period
// (plus the receive thread's wake-up and scheduling slack). Time the loop itself lost to a
// loaded machine (a 10 ms poll that came late) is added to the allowance, so only the
// transport's own delay counts.
TEST(SocketTransportRealTime, PeerCloseReachesTheListenerWithinHalfASecond) {
    testpeer::TcpPeer peer;
    Recorder listener;
    SocketTransport t(&listener);
    ServerEndpoint endpoint = loopbackEndpoint(peer.port());
    ASSERT_TRUE(t.connect(&endpoint, 5000));
    ASSERT_TRUE(peer.accept());
    platform::sleepMs(50);
    const std::uint64_t closedAt = platform::systemMonotonicMs();
    peer.close();
    struct Watch {
        Recorder* listener;
        std::uint64_t heardAt = 0;
        std::uint64_t lastTick;
        std::uint64_t stalled = 0;  // how much later than due the polls came, in total
        std::uint64_t giveUpAt;
    } watch{&listener, 0, closedAt, 0, closedAt + 5000};
    constexpr std::uint32_t kPollMs = 10;
    common::PeriodicTimer poll(&watch);
    poll.start(kPollMs, [](void* p) {
        auto* w = static_cast<Watch*>(p);
        std::uint64_t now = platform::systemMonotonicMs();
        if (w->heardAt == 0 && now > w->lastTick + 2 * kPollMs)
            w->stalled += now - w->lastTick - kPollMs;
        w->lastTick = now;
        if (w->listener->closed > 0 && w->heardAt == 0) w->heardAt = now;
        if ((w->heardAt && now > w->heardAt + 700) || now > w->giveUpAt)
            platform::currentLoop().quit();
    });
    platform::currentLoop().run();
    poll.stop();
    ASSERT_NE(watch.heardAt, 0u);
    EXPECT_LE(watch.heardAt - closedAt,
              100u + SocketTransport::kStatePeriodMs + 400u + watch.stalled)
        << "the loop itself lost " << watch.stalled << " ms";
    EXPECT_EQ(listener.closed, 1);  // and no second one over the next state ticks
    EXPECT_EQ(t.state(), SocketTransport::kNotConnected);
}

struct LimitCase {
    const char* name;
    bool unlimited;
};

class OversizedFrame : public SocketTransportTest,
                       public ::testing::WithParamInterface<LimitCase> {};

TEST_P(OversizedFrame, ClosesTheConnectionUnlessTheLimitIsLifted) {
    auto t = connected();
    t->setUnlimitedFrames(GetParam().unlimited);
    ByteVector payload(60001, 0x5A);
    ASSERT_TRUE(peer.send(frameOf(payload)));
    if (GetParam().unlimited) {
        ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.frames.size() == 1; }));
        EXPECT_EQ(listener.frames[0], payload);
        EXPECT_EQ(listener.closed, 0);
        EXPECT_EQ(t->state(), SocketTransport::kConnected);
    } else {
        ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.closed > 0; }));
        EXPECT_EQ(listener.closed, 1);
        EXPECT_TRUE(listener.frames.empty());
        EXPECT_EQ(t->state(), SocketTransport::kNotConnected);
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_TRUE(allOnTestThread());
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, OversizedFrame,
                         ::testing::Values(LimitCase{"Limited", false},
                                           LimitCase{"Unlimited", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that sends faster than the window thread takes the frames (here: the loop does not
// run at all while it floods) meets the queue's bound: the queue never holds more than the
// bound, is dropped, and the connection ends on the window thread. Just under the bound,
// everything arrives.
struct FloodCase {
    const char* name;
    std::size_t bytes;
    bool overflows;
};

class QueueBound : public SocketTransportTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(QueueBound, AFloodBeyondTheBoundEndsTheConnection) {
    auto t = connected();
    // Ping-sized frames, as a flood of pings would come.
    const ByteVector frame = frameOf(ByteVector(10, 0x42));
    ByteVector stream;
    const std::size_t frames = GetParam().bytes / frame.size();
    stream.reserve(frames * frame.size());
    for (std::size_t i = 0; i < frames; ++i)
        stream.insert(stream.end(), frame.begin(), frame.end());
    // From a thread of its own: once the transport stops reading, the peer's write waits.
    std::thread sender([&] { peer.send(stream); });
    std::size_t most = 0;
    const bool settled = waitReal(
        [&] {
            most = std::max(most, t->bytesWaiting());
            return GetParam().overflows ? t->endWaiting() : t->framesWaiting() == frames;
        },
        20000);
    EXPECT_TRUE(settled);
    EXPECT_LE(most, SocketTransport::kQueueLimitBytes);
    if (GetParam().overflows) {
        EXPECT_EQ(t->framesWaiting(), 0u);
        loop->advance(SocketTransport::kStatePeriodMs);
        EXPECT_EQ(listener.closed, 1);
        EXPECT_TRUE(listener.frames.empty());
        EXPECT_EQ(t->state(), SocketTransport::kNotConnected);
        EXPECT_TRUE(allOnTestThread());
    } else {
        loop->advance(SocketTransport::kDeliveryPeriodMs);
        EXPECT_EQ(listener.frames.size(), frames);
        EXPECT_EQ(listener.closed, 0);
        EXPECT_EQ(t->state(), SocketTransport::kConnected);
    }
    t.reset();  // closes the connection, so a sender still writing gives up
    sender.join();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, QueueBound,
    ::testing::Values(FloodCase{"JustUnderTheBound", SocketTransport::kQueueLimitBytes - 12, false},
                      FloodCase{"BeyondTheBound", 5 * SocketTransport::kQueueLimitBytes / 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketTransportTest, DisconnectWithoutAConnectionCallsNobody) {
    SocketTransport t(&listener);
    t.disconnect();
    EXPECT_EQ(t.state(), SocketTransport::kNotConnected);
    EXPECT_EQ(listener.closed, 0);
}

TEST_F(SocketTransportTest, DisconnectReportsOnceAndClosesTheSocket) {
    auto t = connected();
    t->disconnect();
    EXPECT_EQ(t->state(), SocketTransport::kNotConnected);
    EXPECT_EQ(listener.closed, 1);
    EXPECT_TRUE(peer.waitClosed());
    loop->advance(3000);  // the receive thread's own end changes nothing
    EXPECT_EQ(listener.closed, 1);
    t->disconnect();
    EXPECT_EQ(listener.closed, 1);
}

TEST_F(SocketTransportTest, SendWritesEveryByteEvenWhenTheSocketTakesThemInParts) {
    auto t = connected();
    ByteVector big(4 * 1024 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
    ByteVector got;
    std::thread reader([&] { got = peer.receive(big.size(), 20000); });
    EXPECT_EQ(t->send(big), static_cast<std::int32_t>(big.size()));
    reader.join();
    EXPECT_EQ(got, big);
    EXPECT_EQ(t->send({}), 0);
    EXPECT_EQ(listener.closed, 0);
}

TEST_F(SocketTransportTest, FailingSendGivesMinusThreeAndOnClosedAtOnce) {
    auto t = connected();
    peer.reset();
    ASSERT_TRUE(waitReal([&] {
        // The reset takes a moment to arrive; until then a send may still succeed.
        return t->send({0x00, 0x01, 0x41}) < 0;
    }));
    EXPECT_EQ(t->state(), SocketTransport::kFailed);
    EXPECT_EQ(listener.closed, 1);
    // A later send on the failed connection fails too, and is reported too.
    EXPECT_EQ(t->send({0x00, 0x01, 0x42}), SocketTransport::kFailed);
    EXPECT_EQ(listener.closed, 2);
    EXPECT_TRUE(allOnTestThread());
}

TEST_F(SocketTransportTest, ReconnectingWhileConnectedEndsTheOldConnectionOnce) {
    auto t = connected();
    ServerEndpoint endpoint = loopbackEndpoint(peer.port());
    ASSERT_TRUE(t->connect(&endpoint, 5000));
    EXPECT_EQ(listener.closed, 1);
    ASSERT_TRUE(peer.accept());
    // The first connection's receive thread posted its end; it must not close the new one.
    loop->advance(2000);
    EXPECT_EQ(t->state(), SocketTransport::kConnected);
    EXPECT_EQ(listener.closed, 1);
    ASSERT_TRUE(peer.send(frameOf({0x07})));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.frames.size() == 1; }));
    EXPECT_EQ(listener.frames[0], ByteVector{0x07});
}

TEST_F(SocketTransportTest, ListenerMayConnectAgainFromOnClosed) {
    auto t = connected();
    ServerEndpoint endpoint = loopbackEndpoint(peer.port());
    bool reconnected = false;
    listener.onClosedHook = [&] {
        if (!reconnected) reconnected = t->connect(&endpoint, 5000);
    };
    t->disconnect();
    ASSERT_TRUE(reconnected);
    EXPECT_EQ(t->state(), SocketTransport::kConnected);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send(frameOf({0x09})));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.frames.size() == 1; }));
    EXPECT_EQ(listener.closed, 1);
}

TEST_F(SocketTransportTest, DestructionCallsNobodyAndClosesTheConnection) {
    auto t = connected();
    t.reset();
    EXPECT_EQ(listener.closed, 0);
    EXPECT_TRUE(peer.waitClosed());
}

struct ConnectCase {
    const char* name;
    const char* host;
    bool isAddress;
};

class ConnectFailsAtOnce : public SocketTransportTest,
                           public ::testing::WithParamInterface<ConnectCase> {};

// Without a socket there is nothing for a later disconnect to report.
TEST_P(ConnectFailsAtOnce, WithMinusThreeAndNoSocket) {
    SocketTransport t(&listener);
    ServerEndpoint endpoint(GetParam().host, peer.port(), GetParam().isAddress);
    const std::uint64_t start = platform::systemMonotonicMs();
    EXPECT_FALSE(t.connect(&endpoint, 10000));
    EXPECT_LT(platform::systemMonotonicMs() - start, 2000u);
    EXPECT_EQ(t.state(), SocketTransport::kFailed);
    EXPECT_EQ(listener.closed, 0);
    t.disconnect();
    EXPECT_EQ(listener.closed, 0);
}

const std::string kUnresolvable = std::string(70, 'q') + ".invalid";  // label too long to query

INSTANTIATE_TEST_SUITE_P(
    Hosts, ConnectFailsAtOnce,
    ::testing::Values(ConnectCase{"OctetOutOfRange", "256.1.1.1", true},
                      ConnectCase{"NotANumber", "127.0.0.one", true},
                      ConnectCase{"TheNoneAddressItself", "255.255.255.255", true},
                      ConnectCase{"UnresolvableName", kUnresolvable.c_str(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketTransportTest, RefusedConnectFailsAtOnceAndKeepsItsSocketForDisconnect) {
    std::uint16_t port = peer.port();
    peer.stopListening();
    SocketTransport t(&listener);
    ServerEndpoint endpoint = loopbackEndpoint(port);
    const std::uint64_t start = platform::systemMonotonicMs();
    EXPECT_FALSE(t.connect(&endpoint, 10000));
    EXPECT_LT(platform::systemMonotonicMs() - start, 5000u);
    EXPECT_EQ(t.state(), SocketTransport::kFailed);
    EXPECT_EQ(listener.closed, 0);
    // The failed connection still holds its socket: closing it is the end the wrapper reports.
    t.disconnect();
    EXPECT_EQ(listener.closed, 1);
    EXPECT_EQ(t.state(), SocketTransport::kNotConnected);
}

TEST_F(SocketTransportTest, ConnectToAnAddressThatNeverAnswersEndsWithinTheTimeOut) {
    testpeer::SilentPeer silent;
    SocketTransport t(&listener);
    ServerEndpoint endpoint = loopbackEndpoint(silent.port());
    const std::uint64_t start = platform::systemMonotonicMs();
    EXPECT_FALSE(t.connect(&endpoint, 400));
    const std::uint64_t took = platform::systemMonotonicMs() - start;
    EXPECT_GE(took + 20, 400u);  // it really waited (coarse clocks allowed for)
    EXPECT_LT(took, 2500u);
    EXPECT_EQ(t.state(), SocketTransport::kFailed);
}

#ifndef _WIN32
// A stop request (Ctrl-C, SIGTERM) must end the process even while the window thread waits in
// a connect with a long time-out: the wait ends with the request, and a connect made after one
// arrived does not wait at all. Signals reach the whole process and the request stays noted, so
// this runs in a child of its own.
TEST(SocketTransportStop, AStopRequestEndsAConnectWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::testing::ScopedVirtualLoop loop;
            testpeer::SilentPeer silent;
            Recorder listener;
            SocketTransport t(&listener);
            ServerEndpoint endpoint = loopbackEndpoint(silent.port());
            if (platform::watchStopRequests() < 0) std::_Exit(10);
            std::thread stopper([] {
                platform::sleepMs(200);
                std::raise(SIGTERM);
            });
            const std::uint64_t start = platform::systemMonotonicMs();
            const bool connected = t.connect(&endpoint, 30000);
            const std::uint64_t took = platform::systemMonotonicMs() - start;
            stopper.join();
            if (connected || t.state() != SocketTransport::kFailed) std::_Exit(11);
            if (took > 5000) std::_Exit(12);
            // The request is still there for the loop to take.
            if (platform::takeStopRequest() != platform::kTerminateRequest) std::_Exit(13);
            const std::uint64_t again = platform::systemMonotonicMs();
            if (t.connect(&endpoint, 30000)) std::_Exit(14);
            if (platform::systemMonotonicMs() - again > 1000) std::_Exit(15);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(SocketTransportTest, HostNameResolvesAndConnects) {
    SocketTransport t(&listener);
    ServerEndpoint endpoint("localhost", peer.port(), false);
    ASSERT_TRUE(t.connect(&endpoint, 5000));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send(frameOf({0x33})));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.frames.size() == 1; }));
}

TEST(ServerEndpoint, HostGoesToTheFieldItsKindNames) {
    ServerEndpoint a("10.0.0.1", 9080, true);
    EXPECT_EQ(a.address(), "10.0.0.1");
    EXPECT_EQ(a.hostName(), "");
    EXPECT_TRUE(a.isAddress());
    ServerEndpoint n("stats.example", 9081, false);
    EXPECT_EQ(n.address(), "");
    EXPECT_EQ(n.hostName(), "stats.example");
    EXPECT_EQ(n.port(), 9081);
    EXPECT_FALSE(n.isAddress());
}

}  // namespace
