// A whole primary connection against a loopback server speaking the protocol: the real
// framing, ciphers, codec and socket transport under both channels.
#include <gtest/gtest.h>

#include <algorithm>

#include "channel_fixtures.h"
#include "platform/testing/virtual_loop.h"
#include "scripted_peer.h"
#include "statclient/adapters/framed_connection.h"
#include "transport/tcp_peer.h"

namespace statclient::testing {
namespace {

using platform::testing::ScopedVirtualLoop;

bool contains(const Journal& journal, const std::string& line) {
    return std::find(journal.begin(), journal.end(), line) != journal.end();
}

TEST(Dialogue, HandshakeToRc4ThenSettingsRequestsAndPingsBothWaysEnciphered) {
    ScopedVirtualLoop loop;
    ScriptedPeer server;
    ScriptedPeer resourceServer;
    ASSERT_TRUE(server.listening() && resourceServer.listening());
    Journal journal;
    TestEngine engine(makeFramedConnection(), makeFramedConnection(), journal);
    Channel& primary = *engine.primary;

    primary.connect(server.endpoint());
    ASSERT_EQ(primary.stateKind(), 1);
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.readFrame(),
              (common::ByteVector{0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x01, 0x28, 0x02, 0x04, 0x05,
                                  0x00, 0x00, 0x00, 0x00}));

    const common::ByteVector key = {0x13, 0x57, 0x9B, 0xDF, 0x02};
    ASSERT_TRUE(server.sendMessage({L(7), BA(resourceServer.addressEntry()), L(2), BA(key)}));
    server.setCipher(2, key);
    ASSERT_TRUE(pumpUntil(*loop, [&] { return primary.stateKind() == 2; }));
    EXPECT_EQ(primary.cipher().cipherType(), 2);

    // The resource channel went to the address of the reply with the new session id.
    ASSERT_TRUE(resourceServer.accept());
    EXPECT_EQ(resourceServer.readFrame(),
              (common::ByteVector{0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x01, 0x28, 0x02, 0x04, 0x05,
                                  0x00, 0x00, 0x00, 0x07}));
    ASSERT_TRUE(resourceServer.sendFrame({0x00}));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return engine.resource->stateKind() == 2; }));

    ASSERT_TRUE(
        server.sendMessage({L(0), nullptr, L(2), L(3), Coll({S("primary.timeout"), S("5000")})}));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return contains(journal, "state 0 5"); }));
    EXPECT_EQ(engine.store.get("primary.timeout"), "5000");
    EXPECT_EQ(primary.requestTimeout(), 5000);

    RecordingHandler check("check", journal);
    codec::OwnedValues args(
        codec::ValueList{S("0123456789abcdef0123456789abcdef"), S("zenk_setup.exe")});
    primary.send(118, args.values(), &check, primary.requestTimeout());
    auto request = server.readFrame();
    ASSERT_TRUE(request);
    EXPECT_NE(*request,
              packet({L(118), L(0), S("0123456789abcdef0123456789abcdef"), S("zenk_setup.exe")}));
    EXPECT_EQ(decodeText(*request, 2, key),
              "[Long 118, Long 0, String \"0123456789abcdef0123456789abcdef\", String "
              "\"zenk_setup.exe\"]");
    ASSERT_TRUE(server.sendMessage({L(118), L(0), B(true)}));
    ASSERT_TRUE(
        pumpUntil(*loop, [&] { return contains(journal, "check result 118 [Bool true]"); }));

    const common::ByteVector ping = packet({L(0), nullptr, L(0), S("are you there")}, 2, key);
    ASSERT_TRUE(server.sendFrame(ping));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return !server.staysQuiet(0); }));
    EXPECT_EQ(server.readFrame(), ping);

    // The server goes away: the session ends, and the resource connection with it.
    server.closeConnection();
    ASSERT_TRUE(pumpUntil(*loop, [&] { return primary.stateKind() == 0; }));
    EXPECT_TRUE(contains(journal, "state 0 0"));
    EXPECT_TRUE(engine.resource->addresses().empty());
    EXPECT_TRUE(resourceServer.waitForEnd());
}

TEST(Dialogue, AReplyThatCannotBeDecodedClosesTheConnectionAndKeepsStateZero) {
    ScopedVirtualLoop loop;
    ScriptedPeer server;
    Journal journal;
    TestEngine engine(makeFramedConnection(), makeFramedConnection(), journal);
    engine.primary->connect(server.endpoint());
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.readFrame());
    ASSERT_TRUE(server.sendFrame({0x06}));
    ASSERT_TRUE(pumpUntil(*loop, [&] { return contains(journal, "state 0 0"); }));
    loop->advance(2000);
    EXPECT_EQ(engine.primary->stateKind(), 0);
    EXPECT_FALSE(contains(journal, "state 0 2"));
    EXPECT_TRUE(server.waitForEnd());
}

TEST(Dialogue, ThePrimaryConnectGivesUpAfterTheConfiguredTimeOut) {
    ScopedVirtualLoop loop;
    testpeer::SilentPeer silent;
    Journal journal;
    TestEngine engine(makeFramedConnection(), makeFramedConnection(), journal);
    engine.store.set("connect.timeout", "400");
    journal.clear();
    const std::uint64_t before = platform::systemMonotonicMs();
    engine.primary->connect(transport::ServerEndpoint("127.0.0.1", silent.port(), true));
    const std::uint64_t took = platform::systemMonotonicMs() - before;
    EXPECT_LT(took, 5000u);  // far below the 10 s default
    EXPECT_EQ(engine.primary->stateKind(), 0);
    EXPECT_EQ(journal, (Journal{"state 0 0"}));
}

}  // namespace
}  // namespace statclient::testing
