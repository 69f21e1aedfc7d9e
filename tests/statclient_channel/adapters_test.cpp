// The transport adapters over real loopback connections.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/tcp.h"
#include "platform/testing/virtual_loop.h"
#include "scripted_peer.h"
#include "statclient/adapters/cipher_holder.h"
#include "statclient/adapters/framed_connection.h"
#include "transport/cipher.h"

namespace statclient::testing {
namespace {

using platform::testing::ScopedVirtualLoop;

class RecordingConnectionListener : public ConnectionListener {
  public:
    void onData(const common::ByteVector& packet) override { packets.push_back(packet); }
    void onClosed() override {
        ++closed;
        if (onClosedDo) std::exchange(onClosedDo, nullptr)();
    }

    std::vector<common::ByteVector> packets;
    int closed = 0;
    std::function<void()> onClosedDo;  // run once, from the next onClosed
};

class AdapterTest : public ::testing::Test {
  protected:
    AdapterTest() : connection(makeFramedConnection()) { connection->setListener(&listener); }
    ~AdapterTest() override { connection.reset(); }

    // Connected to the peer, the peer's side accepted.
    void open() {
        ASSERT_TRUE(peer.listening());
        connection->connect(peer.endpoint(), 5000);
        ASSERT_TRUE(connection->isConnected());
        ASSERT_TRUE(peer.accept());
    }

    ScopedVirtualLoop loop;
    ScriptedPeer peer;
    RecordingConnectionListener listener;
    std::unique_ptr<FramedConnection> connection;
};

TEST_F(AdapterTest, PacketsGoOutBehindTheirLengthAndTooLongOnesNotAtAll) {
    open();
    EXPECT_EQ(connection->framingKind(), 1);
    connection->send({0x41, 0x42, 0x43});
    EXPECT_EQ(peer.readRaw(5), (common::ByteVector{0x00, 0x03, 0x41, 0x42, 0x43}));

    common::ByteVector longest(65534);
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<std::uint8_t>(i * 7);
    connection->send(longest);
    auto frame = peer.readRaw(65536);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0], 0xFF);
    EXPECT_EQ((*frame)[1], 0xFE);
    EXPECT_TRUE(std::equal(longest.begin(), longest.end(), frame->begin() + 2));

    connection->send(common::ByteVector(65535, 0x11));
    connection->send({0x01});
    EXPECT_EQ(peer.readRaw(3), (common::ByteVector{0x00, 0x01, 0x01}));
    EXPECT_TRUE(peer.staysQuiet(100));
    EXPECT_EQ(listener.closed, 0);
}

TEST_F(AdapterTest, ReceivedFramesArriveInOrderAndEmptyOnesNever) {
    open();
    ASSERT_TRUE(peer.sendRaw({0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00, 0x00, 0x01, 0xCC}));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.packets.size() >= 2; }));
    loop->advance(500);
    EXPECT_EQ(listener.packets, (std::vector<common::ByteVector>{{0xAA, 0xBB}, {0xCC}}));
}

TEST_F(AdapterTest, APeerThatClosesIsReportedOnce) {
    open();
    peer.closeConnection();
    ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.closed > 0; }));
    loop->advance(3000);
    EXPECT_EQ(listener.closed, 1);
    EXPECT_FALSE(connection->isConnected());
    connection->close();
    EXPECT_EQ(listener.closed, 1);
}

TEST_F(AdapterTest, ALocalCloseIsReportedOnce) {
    open();
    connection->close();
    EXPECT_EQ(listener.closed, 1);
    EXPECT_FALSE(connection->isConnected());
    connection->close();
    loop->advance(3000);
    EXPECT_EQ(listener.closed, 1);
    EXPECT_TRUE(peer.waitForEnd());
}

TEST_F(AdapterTest, EveryFailedConnectIsReportedOnce) {
    std::uint16_t refusingPort = 0;
    {
        ScriptedPeer gone;
        refusingPort = gone.port();
    }
    const transport::ServerEndpoint failures[] = {
        transport::ServerEndpoint("127.0.0.1", refusingPort, true),
        transport::ServerEndpoint("256.1.1.1", 9080, true),  // inet_addr rejects it
    };
    int expected = 0;
    for (const auto& address : failures) {
        connection->connect(address, 2000);
        EXPECT_FALSE(connection->isConnected());
        EXPECT_EQ(listener.closed, ++expected) << address.address();
        loop->advance(1000);
        EXPECT_EQ(listener.closed, expected) << address.address();
    }
}

TEST_F(AdapterTest, ConnectingAnOpenConnectionEndsTheOldOneFirst) {
    open();
    ScriptedPeer second;
    connection->connect(second.endpoint(), 5000);
    EXPECT_EQ(listener.closed, 1);
    EXPECT_TRUE(connection->isConnected());
    ASSERT_TRUE(second.accept());
    EXPECT_TRUE(peer.waitForEnd());
    connection->send({0x07});
    EXPECT_EQ(second.readRaw(3), (common::ByteVector{0x00, 0x01, 0x07}));
}

TEST_F(AdapterTest, AFailingSendEndsTheConnectionOnce) {
    open();
    peer.resetConnection();
    // The reset reaches the client either through the receive thread or a failing write;
    // whichever is first, the channel hears of the end once.
    for (int i = 0; i < 200 && connection->isConnected(); ++i) {
        connection->send(common::ByteVector(1000, 0x55));
        loop->advance(100);
        platform::sleepMs(5);
    }
    EXPECT_FALSE(connection->isConnected());
    loop->advance(2000);
    EXPECT_EQ(listener.closed, 1);
}

// The client reconnects from the notice of a lost connection; the connection it makes there
// must survive the rest of the call that noticed the loss.
class ReconnectFromTheNotice;

struct ReconnectCase {
    const char* name;
    std::function<void(ReconnectFromTheNotice&)> endTheConnection;
};

void PrintTo(const ReconnectCase& c, std::ostream* os) {
    *os << c.name;
}

class ReconnectFromTheNotice : public AdapterTest,
                               public ::testing::WithParamInterface<ReconnectCase> {
  public:
    using AdapterTest::connection;
    using AdapterTest::listener;
    using AdapterTest::open;
    using AdapterTest::peer;
};

TEST_P(ReconnectFromTheNotice, KeepsTheNewConnection) {
    ScriptedPeer second;
    ASSERT_TRUE(second.listening());
    listener.onClosedDo = [&] { connection->connect(second.endpoint(), 5000); };
    GetParam().endTheConnection(*this);
    EXPECT_EQ(listener.closed, 1);
    EXPECT_TRUE(connection->isConnected());
    ASSERT_TRUE(second.accept());
    loop->advance(2000);
    EXPECT_EQ(listener.closed, 1);
    connection->send({0x07});
    EXPECT_EQ(second.readRaw(3), (common::ByteVector{0x00, 0x01, 0x07}));
}

void endByAFailingSend(ReconnectFromTheNotice& self) {
    self.open();
    self.peer.resetConnection();
    // The loop stands still, so only a failing write can notice the end.
    for (int i = 0; i < 400 && self.connection->isConnected() && self.listener.closed == 0; ++i) {
        self.connection->send(common::ByteVector(1000, 0x55));
        platform::sleepMs(5);
    }
}

void endByARefusedConnect(ReconnectFromTheNotice& self) {
    std::uint16_t refusingPort = 0;
    {
        ScriptedPeer gone;
        refusingPort = gone.port();
    }
    self.connection->connect(transport::ServerEndpoint("127.0.0.1", refusingPort, true), 2000);
}

INSTANTIATE_TEST_SUITE_P(Ends, ReconnectFromTheNotice,
                         ::testing::Values(ReconnectCase{"FailingSend", endByAFailingSend},
                                           ReconnectCase{"RefusedConnect", endByARefusedConnect}),
                         [](const ::testing::TestParamInfo<ReconnectCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(AdapterTest, TheResourceFlagLiftsTheFrameLimit) {
    common::ByteVector big(60001, 0x42);
    common::ByteVector frame = {0xEA, 0x61};
    frame.insert(frame.end(), big.begin(), big.end());

    open();
    ASSERT_TRUE(peer.sendRaw(frame));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return listener.closed > 0; }));
    EXPECT_TRUE(listener.packets.empty());

    connection->setResourceFlag(true);
    EXPECT_TRUE(connection->tcpConnection().resourceFlag());
    open();
    ASSERT_TRUE(peer.sendRaw(frame));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return !listener.packets.empty(); }));
    EXPECT_EQ(listener.packets[0], big);
    EXPECT_EQ(listener.closed, 1);
}

TEST(TcpConnection, WithoutTheSocketLibraryItStaysDisabled) {
    ScopedVirtualLoop loop;
    ScriptedPeer peer;
    platform::failNextSocketStartups(1);
    RecordingConnectionListener listener;
    FramedConnection connection(std::make_unique<TcpConnection>());
    connection.setListener(&listener);
    EXPECT_TRUE(connection.tcpConnection().disabled());
    connection.connect(peer.endpoint(), 1000);
    EXPECT_FALSE(connection.isConnected());
    EXPECT_FALSE(peer.accept(200));
    connection.send({0x01});
    connection.close();
    loop->advance(1000);
    EXPECT_EQ(listener.closed, 0);
}

TEST(CipherHolder, ResetsByTypeAndFallsBackToPlainForAnUnknownType) {
    CipherHolder holder;
    EXPECT_EQ(holder.cipherFamily(), 2);
    EXPECT_EQ(holder.cipherType(), 0);
    const common::ByteVector data = {0x00, 0x00, 0x00, 0x10};
    EXPECT_EQ(holder.encrypt(data), data);

    holder.reset(1, {0xA1, 0xB2});
    EXPECT_EQ(holder.cipherType(), 1);
    EXPECT_EQ(holder.encrypt(data), (common::ByteVector{0xA1, 0xB2, 0xA1, 0xA2}));
    EXPECT_EQ(holder.decrypt(holder.encrypt(data)), data);

    const common::ByteVector key = {'K', 'e', 'y'};
    holder.reset(2, key);
    transport::Rc4Cipher rc4;
    rc4.setKey(key);
    EXPECT_EQ(holder.cipherType(), 2);
    EXPECT_EQ(holder.key(), key);
    EXPECT_EQ(holder.encrypt(data), rc4.encrypt(data));
    EXPECT_EQ(holder.encrypt(data), holder.encrypt(data));  // every packet starts afresh

    for (int unknown : {3, -1, 255}) {
        holder.reset(unknown, key);
        EXPECT_EQ(holder.cipherType(), 0) << unknown;
        EXPECT_EQ(holder.encrypt(data), data) << unknown;
    }
}

}  // namespace
}  // namespace statclient::testing
