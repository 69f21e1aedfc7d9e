// Channels over a connection the test controls, on the virtual loop.
#include <gtest/gtest.h>

#include <algorithm>

#include "channel_fixtures.h"
#include "platform/testing/virtual_loop.h"

namespace statclient::testing {
namespace {

using platform::testing::ScopedVirtualLoop;

const common::ByteVector kPrimaryHello = {0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x01, 0x28,
                                          0x02, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00};

class ChannelTest : public ::testing::Test {
  protected:
    ChannelTest() {
        auto p = std::make_unique<FakeConnection>();
        auto r = std::make_unique<FakeConnection>();
        primaryConnection = p.get();
        resourceConnection = r.get();
        engine = std::make_unique<TestEngine>(std::move(p), std::move(r), journal);
    }

    Channel& primary() { return *engine->primary; }
    ResourceChannel& resource() { return *engine->resource; }

    // Connected and through the handshake with a reply of the given values.
    void enterSession(codec::ValueList reply = {L(1)}) {
        primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
        primaryConnection->deliver(packet(std::move(reply)));
        ASSERT_EQ(primary().stateKind(), 2);
    }

    RecordingHandler& handler(const std::string& name) {
        handlers.push_back(std::make_unique<RecordingHandler>(name, journal));
        return *handlers.back();
    }

    // Requests 0 .. count-1 on the primary channel, each with its own recording handler.
    void sendRequests(int count, std::int32_t timeoutMs = 20000) {
        for (int i = 0; i < count; ++i)
            primary().send(117, {}, &handler("req" + std::to_string(i)), timeoutMs);
    }

    ScopedVirtualLoop loop;
    Journal journal;
    FakeConnection* primaryConnection;
    FakeConnection* resourceConnection;
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    std::unique_ptr<TestEngine> engine;
};

TEST_F(ChannelTest, BuildingWiresTheAdaptersAndStartsWithoutState) {
    EXPECT_EQ(primaryConnection->listener, &primary());
    EXPECT_FALSE(primaryConnection->resourceFlag);
    EXPECT_TRUE(resourceConnection->resourceFlag);
    EXPECT_EQ(primary().stateKind(), 0);
    EXPECT_EQ(resource().stateKind(), 0);
    EXPECT_EQ(primary().connectionSpan(), nullptr);
}

TEST_F(ChannelTest, ConnectSendsTheHelloWithTheConnectTimeout) {
    engine->store.set("connect.timeout", "2500");
    journal.clear();
    primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    ASSERT_EQ(primaryConnection->attempts.size(), 1u);
    EXPECT_EQ(primaryConnection->attempts[0].address, "127.0.0.1:9080");
    EXPECT_EQ(primaryConnection->attempts[0].timeoutMs, 2500);
    EXPECT_EQ(primary().stateKind(), 1);
    ASSERT_EQ(primaryConnection->sent.size(), 1u);
    EXPECT_EQ(primaryConnection->sent[0], kPrimaryHello);
    EXPECT_EQ(journal, (Journal{"state 0 1"}));
}

// The connect blocks the window thread for as long as the time-out says, so a pushed value is
// held to a sane range; what the transport would read as "no time-out" gets the default.
TEST_F(ChannelTest, APushedConnectTimeoutIsHeldToASaneRange) {
    const struct {
        const char* pushed;
        std::int32_t used;
    } cases[] = {
        {"2000000000", Channel::kMaxConnectTimeoutMs},
        {"30001", Channel::kMaxConnectTimeoutMs},
        {"30000", 30000},
        {"1", 1},
        {"0", Channel::kDefaultConnectTimeoutMs},
        {"no digits", Channel::kDefaultConnectTimeoutMs},
        {"-5", Channel::kDefaultConnectTimeoutMs},
    };
    for (const auto& c : cases) {
        engine->store.set("connect.timeout", c.pushed);
        primaryConnection->attempts.clear();
        primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
        ASSERT_EQ(primaryConnection->attempts.size(), 1u) << c.pushed;
        EXPECT_EQ(primaryConnection->attempts[0].timeoutMs, c.used) << c.pushed;
    }
}

TEST_F(ChannelTest, AFailedConnectStaysInStateZero) {
    primaryConnection->acceptConnects = false;
    primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    EXPECT_EQ(primaryConnection->attempts[0].timeoutMs, Channel::kDefaultConnectTimeoutMs);
    EXPECT_EQ(primary().stateKind(), 0);
    EXPECT_TRUE(primaryConnection->sent.empty());
    EXPECT_EQ(journal, (Journal{"state 0 0"}));
}

TEST_F(ChannelTest, AConnectMadeFromTheFailureNoticeShakesHandsOnce) {
    primaryConnection->acceptConnects = false;
    engine->listenerImpl.onStateDo = [this](std::uint8_t, std::int32_t) {
        primaryConnection->acceptConnects = true;
        primary().connect(transport::ServerEndpoint("127.0.0.1", 9081, true));
    };
    primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    EXPECT_EQ(primary().stateKind(), 1);
    EXPECT_EQ(primaryConnection->sent, (std::vector<common::ByteVector>{kPrimaryHello}));
    EXPECT_EQ(journal, (Journal{"state 0 0", "state 0 1"}));
}

TEST_F(ChannelTest, HandshakeReplyGivesSessionIdAddressesAndKeepsThePlainCipher) {
    common::ByteVector addresses = {0xC0, 0xA8, 0x01, 0x02, 0x23, 0x78, 0x7F,
                                    0x00, 0x00, 0x01, 0x00, 0x50, 0xEE};  // 13th byte is ignored
    resourceConnection->acceptConnects = false;
    enterSession({L(7), BA(addresses)});
    EXPECT_EQ(engine->session, 7u);
    EXPECT_EQ(primary().cipher().cipherType(), 0);
    ASSERT_EQ(resource().addresses().size(), 2u);
    EXPECT_EQ(endpointText(resource().addresses()[0]), "192.168.1.2:9080");
    EXPECT_TRUE(resource().addresses()[0].isAddress());
    EXPECT_EQ(endpointText(resource().addresses()[1]), "127.0.0.1:80");
    EXPECT_EQ(journal, (Journal{"state 0 1", "addresses 192.168.1.2:9080 127.0.0.1:80", "state 1 0",
                                "state 0 2"}));
}

TEST_F(ChannelTest, HandshakeReplyWithFourValuesSwitchesTheCipher) {
    const common::ByteVector key = {1, 2, 3, 4, 5};
    enterSession({L(9), BA({}), L(2), BA(key)});
    EXPECT_EQ(primary().cipher().cipherType(), 2);
    EXPECT_EQ(primary().cipher().key(), key);

    // From now on both directions are enciphered with RC4 under that key.
    primary().send(118, {}, nullptr, 20000);
    ASSERT_EQ(primaryConnection->sent.size(), 2u);
    EXPECT_EQ(decodeText(primaryConnection->sent[1], 2, key), "[Long 118, Long 0]");
    EXPECT_NE(primaryConnection->sent[1], packet({L(118), L(0)}));
    journal.clear();
    primaryConnection->deliver(packet({L(0), nullptr, L(5), S("hello")}, 2, key));
    EXPECT_EQ(journal, (Journal{"text hello"}));
}

TEST_F(ChannelTest, AnUndecodableHandshakeReplyLeavesTheChannelOutOfTheSession) {
    primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    journal.clear();
    primaryConnection->deliver({0x06});  // a type the codec does not know
    EXPECT_EQ(primary().stateKind(), 0);
    EXPECT_FALSE(primaryConnection->isConnected());
    EXPECT_EQ(journal, (Journal{"state 0 0"}));
    EXPECT_EQ(engine->session, 0u);
}

TEST_F(ChannelTest, AnyFirstPacketEndsTheHandshakeAndAShortReplyChangesNothing) {
    engine->session = 3;
    primary().cipher().reset(1, {9});
    enterSession({});
    EXPECT_EQ(engine->session, 3u);
    EXPECT_TRUE(resource().addresses().empty());
    EXPECT_EQ(primary().cipher().cipherType(), 0);  // the reply is always read plain
}

TEST_F(ChannelTest, ConnectionMarksMeasureHandshakeConnectAndSession) {
    engine->store.set("stat.connection", "conn");
    primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    loop->advance(300);
    primaryConnection->deliver(packet({L(1)}));
    loop->advance(700);
    primaryConnection->peerCloses();
    auto* handshake = engine->aggregator.record("conn|handshake");
    auto* connect = engine->aggregator.record("conn|connect");
    auto* session = engine->aggregator.record("conn|session");
    ASSERT_TRUE(handshake && connect && session);
    EXPECT_EQ(handshake->count, 1);
    EXPECT_EQ(handshake->total, 0);
    EXPECT_EQ(handshake->failures, 0);
    EXPECT_EQ(connect->count, 1);
    EXPECT_EQ(connect->total, 300);
    EXPECT_EQ(session->count, 1);
    EXPECT_EQ(session->total, 1000);
    EXPECT_NE(primary().connectionSpan(), nullptr);  // the next attempt is timed already

    // A connection lost during the handshake counts as a failed handshake.
    primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    primaryConnection->peerCloses();
    EXPECT_EQ(handshake->count, 2);
    EXPECT_EQ(handshake->failures, 1);
    EXPECT_EQ(session->count, 1);
}

TEST_F(ChannelTest, TheFirstSettingsPushStartsTheConnectionSpanLate) {
    enterSession();
    EXPECT_EQ(primary().connectionSpan(), nullptr);
    primaryConnection->deliver(
        packet({L(0), nullptr, L(2), L(1), Coll({S("stat.connection"), S("conn")})}));
    ASSERT_NE(primary().connectionSpan(), nullptr);
    EXPECT_EQ(primary().connectionSpan()->name(), "conn");
}

TEST_F(ChannelTest, RequestsAreNumberedFromZeroAndSentOnlyInSession) {
    EXPECT_FALSE(primary().send(117, {}, &handler("early"), 20000));
    primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    EXPECT_FALSE(primary().send(117, {}, &handler("handshake"), 20000));
    EXPECT_EQ(primaryConnection->sent.size(), 1u);  // the hello only
    primaryConnection->peerCloses();
    EXPECT_TRUE(primary().pendingIds().empty());
    EXPECT_EQ(primary().nextRequestNumber(), 0);

    enterSession();
    codec::OwnedValues args(codec::ValueList{S("S-1-5-21"), L(10)});
    EXPECT_TRUE(primary().send(117, args.values(), &handler("a"), 20000));
    primary().send(118, {}, nullptr, 20000);
    ASSERT_EQ(primaryConnection->sent.size(), 4u);  // two hellos, two requests
    EXPECT_EQ(decodeText(primaryConnection->sent[2]),
              "[Long 117, Long 0, String \"S-1-5-21\", Long 10]");
    EXPECT_EQ(decodeText(primaryConnection->sent[3]), "[Long 118, Long 1]");
    EXPECT_TRUE(std::none_of(journal.begin(), journal.end(), [](const std::string& line) {
        return line.find("failure") != std::string::npos;
    }));
    EXPECT_EQ(primary().pendingIds(), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(args.size(), 2u);  // the caller's arguments are untouched
}

TEST_F(ChannelTest, ARequestTheConnectionCouldNotSendStillEndsByItsTimeOut) {
    enterSession();
    engine->store.set("primary.timeout", "3000");
    RecordingHandler& h = handler("lost");
    primaryConnection->connected = false;  // gone without a word yet
    primary().send(117, {}, &h, primary().requestTimeout());
    EXPECT_EQ(primary().pendingIds().size(), 1u);
    loop->advance(4000);
    EXPECT_EQ(journal.back(), "lost failure");
}

struct DispatchCase {
    const char* name;
    std::function<codec::ValueList()> message;
    Journal expected;
    bool echoed = false;
};

class SessionDispatch : public ChannelTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(SessionDispatch, ActsOnTheMessage) {
    const DispatchCase& c = GetParam();
    enterSession();
    sendRequests(4);
    journal.clear();
    const std::size_t sentBefore = primaryConnection->sent.size();
    common::ByteVector bytes = packet(c.message());
    primaryConnection->deliver(bytes);
    EXPECT_EQ(journal, c.expected);
    if (c.echoed) {
        ASSERT_EQ(primaryConnection->sent.size(), sentBefore + 1);
        EXPECT_EQ(primaryConnection->sent.back(), bytes);
    } else {
        EXPECT_EQ(primaryConnection->sent.size(), sentBefore);
    }
    EXPECT_EQ(primary().stateKind(), 2);
}

const common::ByteVector kRedirect = {0xC0, 0xA8, 0x01, 0x02, 0x23, 0x78};

INSTANTIATE_TEST_SUITE_P(
    Messages, SessionDispatch,
    ::testing::Values(
        DispatchCase{"Response",
                     [] {
                         return codec::ValueList{L(5), L(0), S("x")};
                     },
                     {"req0 result 5 [String \"x\"]"}},
        DispatchCase{"ResultAnswer",
                     [] {
                         return codec::ValueList{L(0), L(3), L(255), B(true)};
                     },
                     {"req3 result 0 [Bool true]"}},
        DispatchCase{"ErrorAnswerWithCode",
                     [] {
                         return codec::ValueList{L(0), L(3), L(238), L(9), L(17)};
                     },
                     {"req3 error 17"}},
        DispatchCase{"ErrorAnswerWithoutCode",
                     [] {
                         return codec::ValueList{L(0), L(3), L(238), L(9)};
                     },
                     {"req3 result 9 []"}},
        DispatchCase{"AnswerToNoPendingRequest",
                     [] {
                         return codec::ValueList{L(5), L(99), S("late")};
                     },
                     {}},
        DispatchCase{"PingAlone", [] { return codec::ValueList{L(0)}; }, {}, true},
        DispatchCase{"PingWithNull",
                     [] {
                         return codec::ValueList{L(0), nullptr};
                     },
                     {},
                     true},
        DispatchCase{"PingWithNumber",
                     [] {
                         return codec::ValueList{L(0), L(2), L(0), S("p")};
                     },
                     {},
                     true},
        DispatchCase{"ServerCommandAlone", [] { return codec::ValueList{L(7)}; }, {"server 7 []"}},
        DispatchCase{"ServerCommandWithNullNumber",
                     [] {
                         return codec::ValueList{L(7), nullptr, S("a")};
                     },
                     {"server 7 [String \"a\"]"}},
        DispatchCase{"ErrorAnswerWithoutNumber",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(238)};
                     },
                     {"server 0 []"}},
        DispatchCase{"ResultAnswerWithoutNumber",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(255), L(1), L(2)};
                     },
                     {"server 0 [Long 1, Long 2]"}},
        DispatchCase{
            "SettingsPush",
            [] {
                return codec::ValueList{L(0), nullptr, L(2), L(12), Coll({S("a"), S("1"), S("b")})};
            },
            {"setting a=1", "state 0 5"}},
        DispatchCase{"SettingsPushWithAnItemThatIsNoText",
                     [] {
                         return codec::ValueList{
                             L(0), nullptr, L(2), L(12),
                             Coll({S("a"), L(1), nullptr, S("x"), S("c"), S("d")})};
                     },
                     {"setting c=d", "state 0 5"}},
        DispatchCase{"SettingsPushAsArray",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(2), L(1),
                                                 Arr({S("installer.fileUrl"), S("/f"),
                                                      S("stat.connection"), S("conn")})};
                     },
                     {"setting installer.fileUrl=/f", "setting stat.connection=conn", "state 0 5"}},
        DispatchCase{"SettingsPushWithoutList",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(2)};
                     },
                     {"state 0 5"}},
        DispatchCase{"Text",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(5), S("hi")};
                     },
                     {"text hi"}},
        DispatchCase{"TextWithoutArgument",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(5)};
                     },
                     {}},
        DispatchCase{"Code23",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(23)};
                     },
                     {"code 23"}},
        DispatchCase{"Redirect",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(1), BA(kRedirect)};
                     },
                     {"redirect 192.168.1.2:9080"}},
        DispatchCase{"RedirectTooShort",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(1), BA({1, 2, 3, 4, 5})};
                     },
                     {}},
        DispatchCase{"UnknownKinds",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(4), L(1)};
                     },
                     {}},
        DispatchCase{"NegativeKind",
                     [] {
                         return codec::ValueList{L(0), nullptr, L(-1)};
                     },
                     {}},
        DispatchCase{
            "KindBeyond32Bits",
            [] {
                return codec::ValueList{L(0), nullptr, L((std::int64_t{1} << 32) + 5), S("t")};
            },
            {}}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(ChannelTest, SettingsPushStoresTheRevision) {
    enterSession();
    primaryConnection->deliver(
        packet({L(0), nullptr, L(2), L(12), Coll({S("a"), S("1"), S("b")})}));
    EXPECT_EQ(engine->store.revision(), 12);
    EXPECT_EQ(engine->store.get("a"), "1");
    EXPECT_EQ(engine->store.get("b"), "");
}

TEST_F(ChannelTest, CipherPushReplacesTheCipherForBothDirections) {
    enterSession();
    primaryConnection->deliver(packet({L(0), nullptr, L(3), L(1), BA({0x5A, 0x33})}));
    EXPECT_EQ(primary().cipher().cipherType(), 1);
    engine->store.set("stat.encryption", "enc");
    primary().send(117, {}, nullptr, 20000);
    EXPECT_EQ(decodeText(primaryConnection->sent.back(), 1, {0x5A, 0x33}), "[Long 117, Long 0]");
    EXPECT_NE(engine->aggregator.record("enc|encode.1"), nullptr);
    journal.clear();
    primaryConnection->deliver(packet({L(0), nullptr, L(5), S("x")}, 1, {0x5A, 0x33}));
    EXPECT_EQ(journal, (Journal{"text x"}));
    EXPECT_NE(engine->aggregator.record("enc|decode.1"), nullptr);

    // Without its key argument the push changes nothing.
    primaryConnection->deliver(packet({L(0), nullptr, L(3), L(2)}, 1, {0x5A, 0x33}));
    EXPECT_EQ(primary().cipher().cipherType(), 1);
}

TEST_F(ChannelTest, AResponseEndsItsLatencySpanAnErrorAnswerToo) {
    engine->store.set("stat.command.latency.primary", "lat");
    enterSession();
    sendRequests(2);
    loop->advance(250);
    primaryConnection->deliver(packet({L(117), L(0)}));
    primaryConnection->deliver(packet({L(0), L(1), L(238), L(117), L(4)}));
    const AggregateRecord* latency = engine->aggregator.record("lat|response");
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->count, 2);
    EXPECT_EQ(latency->total, 500);
    EXPECT_EQ(latency->failures, 0);
}

TEST_F(ChannelTest, TimeOutFailsNoEarlierThanTheDeadlineAndWithinOneCheck) {
    engine->store.set("stat.command.latency.primary", "lat");
    enterSession();
    for (std::uint64_t offset : {0u, 137u, 999u}) {
        loop->advance(offset);
        RecordingHandler& h = handler("timed");
        const std::uint64_t sentAt = loop->nowMs();
        const std::int32_t number = primary().nextRequestNumber();
        primary().send(117, {}, &h, 20000);
        while (h.failedAtMs == 0 && loop->nowMs() < sentAt + 30000) loop->advance(1);
        EXPECT_GE(h.failedAtMs, sentAt + 20000) << offset;
        EXPECT_LE(h.failedAtMs, sentAt + 20000 + TestEngine::kCheckPeriodMs) << offset;
        const auto& ids = primary().pendingIds();
        EXPECT_EQ(std::find(ids.begin(), ids.end(), number), ids.end());
        if (offset == 0) {
            EXPECT_EQ(engine->aggregator.record("lat|response")->failures, 1);
            EXPECT_EQ(engine->aggregator.record("lat|response")->count, 0);
        }
    }
    EXPECT_EQ(primaryConnection->discards, 0);  // only the resource channel drops partial frames
}

TEST_F(ChannelTest, AStateChangeFailsEveryPendingRequestInSendOrder) {
    enterSession();
    sendRequests(3);
    journal.clear();
    primaryConnection->peerCloses();
    EXPECT_EQ(journal, (Journal{"req0 failure", "req1 failure", "req2 failure", "state 0 0"}));
    EXPECT_TRUE(primary().pendingIds().empty());
}

TEST_F(ChannelTest, EnteringTheSessionFailsARequestLeftFromTheLostConnection) {
    enterSession();
    // The write fails, and the client connects again from the notice before send returns.
    primaryConnection->failNextSend = true;
    engine->listenerImpl.onStateDo = [this](std::uint8_t, std::int32_t) {
        primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    };
    RecordingHandler& lost = handler("lost");
    EXPECT_TRUE(primary().send(117, {}, &lost, 20000));
    EXPECT_EQ(primary().stateKind(), 1);
    EXPECT_EQ(primary().pendingIds(), (std::vector<std::int32_t>{0}));
    journal.clear();
    primaryConnection->deliver(packet({L(1)}));
    EXPECT_EQ(journal, (Journal{"lost failure", "state 0 2"}));
    EXPECT_TRUE(primary().pendingIds().empty());
}

TEST_F(ChannelTest, EachExpiredRequestHearsOneFailureEvenWhenAHandlerClosesTheChannel) {
    enterSession();
    sendRequests(3, 5000);
    handlers[0]->onFailureDo = [this] { primaryConnection->close(); };
    journal.clear();
    loop->advance(7000);
    EXPECT_EQ(journal, (Journal{"req0 failure", "state 0 0", "req1 failure", "req2 failure"}));
}

TEST_F(ChannelTest, ARequestSentFromAFailureNoticeIsKept) {
    enterSession();
    sendRequests(1, 5000);
    RecordingHandler& again = handler("again");
    handlers[0]->onFailureDo = [&] { primary().send(117, {}, &again, 20000); };
    loop->advance(6000);
    EXPECT_EQ(primary().pendingIds(), (std::vector<std::int32_t>{1}));
    journal.clear();
    primaryConnection->deliver(packet({L(117), L(1)}));
    EXPECT_EQ(journal, (Journal{"again result 117 []"}));
}

TEST_F(ChannelTest, ARedirectReconnectsFromInsideTheDispatch) {
    engine->connectOnRedirect = true;
    enterSession();
    sendRequests(1);
    journal.clear();
    primaryConnection->deliver(packet({L(0), nullptr, L(1), BA(kRedirect)}));
    EXPECT_EQ(journal,
              (Journal{"redirect 192.168.1.2:9080", "req0 failure", "state 0 0", "state 0 1"}));
    EXPECT_EQ(primary().stateKind(), 1);
    EXPECT_EQ(primaryConnection->attempts.back().address, "192.168.1.2:9080");
    EXPECT_EQ(primaryConnection->sent.back(), kPrimaryHello);
}

TEST_F(ChannelTest, DestroyingAChannelFailsWhatIsPending) {
    enterSession();
    sendRequests(2);
    journal.clear();
    engine.reset();
    EXPECT_EQ(journal, (Journal{"req0 failure", "req1 failure"}));
}

// ---- the resource channel ----

class ResourceChannelTest : public ChannelTest {
  protected:
    void enterResourceSession() {
        resource().connect(transport::ServerEndpoint("10.0.0.1", 9090, true));
        resourceConnection->deliver({0x06});  // anything at all ends its handshake, unread
        ASSERT_EQ(resource().stateKind(), 2);
    }
};

TEST_F(ResourceChannelTest, HelloCarriesTheSessionIdAndAnyPacketEndsTheHandshake) {
    engine->session = 7;
    resource().connect(transport::ServerEndpoint("10.0.0.1", 9090, true));
    EXPECT_EQ(resourceConnection->attempts[0].timeoutMs, 10000);
    ASSERT_EQ(resourceConnection->sent.size(), 1u);
    EXPECT_EQ(resourceConnection->sent[0],
              (common::ByteVector{0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x01, 0x28, 0x02, 0x04, 0x05,
                                  0x00, 0x00, 0x00, 0x07}));
    resourceConnection->deliver({0x06});
    EXPECT_EQ(resource().stateKind(), 2);
    EXPECT_TRUE(resourceConnection->isConnected());
    EXPECT_EQ(engine->session, 7u);
}

TEST_F(ResourceChannelTest, AnswersInPartsKeepTheRequestPendingUntilTheLastPart) {
    engine->store.set("stat.command.latency.resource", "rlat");
    engine->store.set("resource.timeout", "20000");
    enterResourceSession();
    for (int i = 0; i < 5; ++i)
        resource().send(1, {}, &handler("req" + std::to_string(i)), resource().requestTimeout());
    journal.clear();
    for (int part : {0, 1}) {
        loop->advance(15000);  // each part brings a fresh deadline
        resourceConnection->deliver(packet({L(1), L(4), L(part), L(2), S("data")}));
        EXPECT_EQ(resource().pendingIds().back(), 4);
    }
    EXPECT_EQ(engine->aggregator.record("rlat|response")->count, 0);
    resourceConnection->deliver(packet({L(1), L(4), L(2), L(2), S("end")}));
    EXPECT_TRUE(std::find(resource().pendingIds().begin(), resource().pendingIds().end(), 4) ==
                resource().pendingIds().end());
    EXPECT_EQ(engine->aggregator.record("rlat|response")->count, 1);
    EXPECT_EQ(journal, (Journal{"req4 result 1 [Long 0, Long 2, String \"data\"]", "req0 failure",
                                "req1 failure", "req2 failure", "req3 failure",
                                "req4 result 1 [Long 1, Long 2, String \"data\"]",
                                "req4 result 1 [Long 2, Long 2, String \"end\"]"}));
    // Time-outs on the resource channel drop a partly received frame.
    EXPECT_EQ(resourceConnection->discards, 4);
    EXPECT_EQ(engine->aggregator.record("rlat|response")->failures, 4);
}

TEST_F(ResourceChannelTest, AnErrorAnswerCountsAsAFailedResponse) {
    engine->store.set("stat.command.latency.resource", "rlat");
    enterResourceSession();
    resource().send(1, {}, &handler("r"), 20000);
    resourceConnection->deliver(packet({L(0), L(0), L(238), L(1), L(44)}));
    EXPECT_EQ(journal.back(), "r error 44");
    EXPECT_EQ(engine->aggregator.record("rlat|response")->failures, 1);
    EXPECT_TRUE(resource().pendingIds().empty());
}

class RecordingResourceHandler : public ResourceHandler {
  public:
    explicit RecordingResourceHandler(Journal& j) : journal(j) {}
    void onFailure() override { journal.push_back("resource failure"); }
    void onPart(std::int64_t index, std::int64_t count, const codec::Value* data) override {
        journal.push_back("part " + std::to_string(index) + "/" + std::to_string(count) + " " +
                          codec::describeValue(data));
    }
    void onError(std::int32_t code) override {
        journal.push_back("resource error " + std::to_string(code));
    }

  private:
    Journal& journal;
};

TEST_F(ResourceChannelTest, TheResourceRequestHandlerUnpacksPartsAndEndsItself) {
    enterResourceSession();
    RecordingResourceHandler caller(journal);
    // Each wrapper deletes itself after its final notice; the sanitizers check it happens
    // exactly once.
    resource().send(1, {}, new ResourceRequestHandler(&caller), 20000);
    resource().send(1, {}, new ResourceRequestHandler(&caller), 20000);
    resource().send(1, {}, new ResourceRequestHandler(&caller), 20000);
    resource().send(1, {}, new ResourceRequestHandler(nullptr), 20000);
    journal.clear();
    resourceConnection->deliver(packet({L(1), L(0), L(0), L(1), BA({0xAB})}));
    resourceConnection->deliver(packet({L(1), L(0), L(1), L(1), BA({0xCD})}));
    resourceConnection->deliver(packet({L(0), L(1), L(238), L(1), L(5)}));
    resourceConnection->deliver(packet({L(1), L(3), L(0), L(0)}));
    EXPECT_EQ(journal,
              (Journal{"part 0/1 ByteArray AB", "part 1/1 ByteArray CD", "resource error 5"}));
    journal.clear();
    resourceConnection->peerCloses();
    EXPECT_EQ(journal, (Journal{"resource failure", "state 1 0"}));
}

TEST_F(ResourceChannelTest, FailedConnectsWalkTheAddressesRoundRobinOncePerSecond) {
    resourceConnection->acceptConnects = false;
    const std::uint64_t start = loop->nowMs();
    resource().setAddressList({transport::ServerEndpoint("10.0.0.1", 1, true),
                               transport::ServerEndpoint("10.0.0.2", 2, true),
                               transport::ServerEndpoint("10.0.0.3", 3, true)});
    loop->advance(4000);
    ASSERT_EQ(resourceConnection->attempts.size(), 5u);
    const char* order[] = {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.1:1", "10.0.0.2:2"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(resourceConnection->attempts[i].address, order[i]);
        EXPECT_EQ(resourceConnection->attempts[i].atMs, start + 1000 * i);
    }
    EXPECT_EQ(resourceConnection->attempts[0].timeoutMs, 10000);

    // A new list starts over at its first address, with one retry scheduled at most.
    resource().setAddressList({transport::ServerEndpoint("10.0.0.9", 9, true)});
    loop->advance(2000);
    ASSERT_EQ(resourceConnection->attempts.size(), 8u);
    EXPECT_EQ(resourceConnection->attempts[5].address, "10.0.0.9:9");
    EXPECT_EQ(resourceConnection->attempts[5].atMs, start + 4000);
    EXPECT_EQ(resourceConnection->attempts[7].atMs, start + 6000);
}

TEST_F(ResourceChannelTest, LeavingThePrimarySessionDropsTheResourceConnection) {
    enterSession({L(7), BA({0x7F, 0x00, 0x00, 0x01, 0x23, 0x82})});
    EXPECT_EQ(resource().stateKind(), 1);
    EXPECT_EQ(resourceConnection->attempts.back().address, "127.0.0.1:9090");
    resourceConnection->deliver({0x01});
    EXPECT_EQ(resource().stateKind(), 2);

    primaryConnection->peerCloses();
    EXPECT_TRUE(resource().addresses().empty());
    EXPECT_FALSE(resourceConnection->isConnected());
    EXPECT_EQ(resource().stateKind(), 0);
    const std::size_t attempts = resourceConnection->attempts.size();
    loop->advance(5000);
    EXPECT_EQ(resourceConnection->attempts.size(), attempts);
    EXPECT_FALSE(resource().retryScheduled());

    // Entering the handshake again empties the list too.
    primary().connect(transport::ServerEndpoint("127.0.0.1", 9080, true));
    EXPECT_TRUE(resource().addresses().empty());
}

TEST_F(ResourceChannelTest, AnOpenResourceConnectionIsClosedForANewListAndRetriedASecondLater) {
    enterResourceSession();
    resource().setAddressList({transport::ServerEndpoint("10.0.0.5", 5, true)});
    EXPECT_EQ(resource().stateKind(), 0);
    EXPECT_TRUE(resource().retryScheduled());
    const std::size_t attempts = resourceConnection->attempts.size();
    loop->advance(999);
    EXPECT_EQ(resourceConnection->attempts.size(), attempts);
    loop->advance(1);
    ASSERT_EQ(resourceConnection->attempts.size(), attempts + 1);
    EXPECT_EQ(resourceConnection->attempts.back().address, "10.0.0.5:5");
}

}  // namespace
}  // namespace statclient::testing
