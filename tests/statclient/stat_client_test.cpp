#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity.h"
#include "platform/testing/virtual_loop.h"
#include "scripted_engine.h"
#include "statclient/command_request.h"
#include "statclient/stat_client.h"
#include "statclient/stats/timing_span.h"

namespace statclient {
namespace {

using platform::testing::ScopedVirtualLoop;
using testing::ScriptedEngine;
using testing::ScriptedFactory;
using testing::SentRequest;

struct RecordingListener : StatClientListener {
    std::vector<std::string> events;
    void onSettingsReceived() override { events.push_back("settings"); }
    void onReconnect() override { events.push_back("reconnect"); }
    void onConnectFailed() override { events.push_back("connectFailed"); }
    void onServerText(std::string text) override { events.push_back("text:" + text); }
    int count(const std::string& e) const {
        int n = 0;
        for (const auto& x : events) n += x == e;
        return n;
    }
};

// Counts how it ended; deletes itself like every handler of the product.
struct CountingHandler final : RequestHandler {
    int* failures;
    int* results;
    CountingHandler(int* f, int* r) : failures(f), results(r) {}
    void onFailure() override {
        ++*failures;
        RequestHandler::onFailure();
    }
    void onResult(std::int32_t, codec::ValueList&) override {
        ++*results;
        destroy();
    }
    void destroy() override { delete this; }
};

class StatClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client = std::make_unique<StatClient>(&factory);
        client->configure(296, "127.0.0.1", 9080, {2, 4, 5}, &listener, true);
    }
    void TearDown() override { client.reset(); }
    ScriptedEngine& engine() { return *factory.last; }
    void advance(std::uint64_t ms) { loop->advance(ms); }

    ScopedVirtualLoop loop;
    ScriptedFactory factory;
    RecordingListener listener;
    std::unique_ptr<StatClient> client;
};

TEST_F(StatClientTest, StartBuildsOneEngineWithTheConfiguredParameters) {
    client->start();
    ASSERT_EQ(factory.created, 1);
    EXPECT_EQ(factory.versionSeen, (common::ByteVector{2, 4, 5}));
    EXPECT_EQ(engine().clientType, 296);
    EXPECT_EQ(engine().connects, 1);
    EXPECT_EQ(engine().lastHost, "127.0.0.1");
    EXPECT_TRUE(client->watching());
    // A second start while the attempt is watched does nothing.
    client->start();
    EXPECT_EQ(engine().connects, 1);
    // A later configure does not touch the engine that exists.
    client->configure(19, "10.0.0.1", 1, {9, 9, 9}, &listener, true);
    EXPECT_EQ(engine().clientType, 296);
    EXPECT_EQ(factory.created, 1);
}

TEST_F(StatClientTest, UnreachableServerWithoutSettingsGivesSixMoreAttemptsThenWaits) {
    client->start();
    advance(11999);
    EXPECT_TRUE(listener.events.empty());
    EXPECT_EQ(engine().connects, 1);
    advance(1);
    EXPECT_EQ(listener.events, std::vector<std::string>{"connectFailed"});
    EXPECT_EQ(engine().connects, 2);
    for (int tick = 2; tick <= 6; ++tick) {
        advance(12000);
        EXPECT_EQ(engine().connects, 1 + tick) << "tick " << tick;
    }
    EXPECT_EQ(client->reconnects(), 6);
    advance(12000);  // the seventh tick finds state 0 and gives up
    EXPECT_FALSE(client->watching());
    advance(120000);
    EXPECT_EQ(engine().connects, 7);
    EXPECT_EQ(listener.count("connectFailed"), 1);
    EXPECT_EQ(listener.count("reconnect"), 0);

    // Idle now: the end of a connection reconnects at once.
    engine().dropConnection();
    EXPECT_EQ(engine().connects, 8);
    EXPECT_TRUE(client->watching());
}

TEST_F(StatClientTest, AfterSettingsEveryTickAtStateZeroReconnectsAndSaysSo) {
    factory.stateAfterConnect = 2;
    client->start();
    engine().pushSettings();
    engine().pushSettings();
    EXPECT_EQ(listener.events, std::vector<std::string>{"settings"});
    EXPECT_EQ(engine().settingsPushCount, 2);

    advance(12000);  // the tick finds the session and stops watching
    EXPECT_FALSE(client->watching());
    engine().stateAfterConnect = 0;
    engine().dropConnection();  // idle watchdog: reconnect at once, which fails
    EXPECT_EQ(engine().connects, 2);
    for (int tick = 1; tick <= 10; ++tick) {
        advance(12000);
        EXPECT_EQ(engine().connects, 2 + tick);
    }
    EXPECT_EQ(listener.count("reconnect"), 10);
    EXPECT_EQ(listener.count("connectFailed"), 0);
    EXPECT_EQ(listener.count("settings"), 1);
}

TEST_F(StatClientTest, ASessionFoundByTheWatchdogResetsTheAttemptCount) {
    client->start();
    advance(12000 * 3);
    EXPECT_EQ(client->reconnects(), 3);
    engine().stateAfterConnect = 2;
    advance(12000);  // fourth attempt succeeds
    advance(12000);  // the tick sees the session
    EXPECT_FALSE(client->watching());
    EXPECT_EQ(client->reconnects(), 0);
}

TEST_F(StatClientTest, AWatchdogThatCannotBeMadeDoesNotLoopOnFailedConnects) {
    loop->failNextSetTimers(1000000);
    client->start();  // the connect fails and reports state 0 from inside the attempt
    EXPECT_EQ(engine().connects, 1);
    EXPECT_FALSE(client->watching());
    // Each later report of state 0 tries once more, and only once.
    engine().dropConnection();
    EXPECT_EQ(engine().connects, 2);
    loop->failNextSetTimers(0);
    engine().dropConnection();
    EXPECT_EQ(engine().connects, 3);
    EXPECT_TRUE(client->watching());
}

// A server that takes the connection and never answers the hello: each handshake ends after
// one watchdog period like a failed connect, so the installer hears onConnectFailed at 12 s
// and goes on with its defaults, and the attempts follow the rhythm of refused connects.
TEST_F(StatClientTest, AnUnansweredHelloEndsLikeAFailedConnect) {
    factory.stateAfterConnect = 1;
    client->start();
    advance(StatClient::kHandshakeLimitMs - 1);
    EXPECT_EQ(engine().connects, 1);
    EXPECT_TRUE(listener.events.empty());
    advance(1);
    EXPECT_EQ(listener.events, std::vector<std::string>{"connectFailed"});
    EXPECT_EQ(engine().connects, 2);  // the old connection closed, a new attempt began
    EXPECT_EQ(engine().state, 1);
    advance(StatClient::kHandshakeLimitMs * 10);
    EXPECT_EQ(engine().connects, 1 + StatClient::kAttemptsWithoutSettings);
    EXPECT_EQ(listener.count("connectFailed"), 1);
    EXPECT_EQ(engine().state, 0);
    EXPECT_FALSE(client->watching());
}

// After the server configured the client once, a reconnect that hangs in its handshake ends
// the same way and the next attempt follows at once; a hello answered in time is left alone.
TEST_F(StatClientTest, AHungHandshakeAfterSettingsIsEndedAndRetried) {
    factory.stateAfterConnect = 2;
    client->start();
    engine().pushSettings();
    advance(StatClient::kWatchdogPeriodMs);  // the tick finds the session: idle
    engine().stateAfterConnect = 1;
    engine().dropConnection();  // reconnects at once, into a handshake
    ASSERT_EQ(engine().connects, 2);
    advance(StatClient::kHandshakeLimitMs);
    EXPECT_EQ(engine().connects, 3);
    EXPECT_EQ(listener.count("reconnect"), 1);

    // This one is answered before its deadline.
    advance(StatClient::kHandshakeLimitMs / 2);
    engine().state = 2;
    client->onChannelState(0, 2);
    advance(StatClient::kHandshakeLimitMs * 3);
    EXPECT_EQ(engine().connects, 3);
    EXPECT_EQ(engine().state, 2);
}

// The deadline counts from the hello, not from the watchdog's period: a handshake begun late
// in the period (after a redirect, say) still gets the whole time.
TEST_F(StatClientTest, AHandshakeBegunLateInThePeriodGetsTheWholeTime) {
    client->start();  // refused: the watchdog watches
    advance(StatClient::kWatchdogPeriodMs / 2);
    engine().stateAfterConnect = 1;
    engine().connectPrimary(transport::ServerEndpoint("127.0.0.1", 9081, true));
    const int connects = engine().connects;
    advance(StatClient::kWatchdogPeriodMs / 2);  // the watchdog's tick finds the handshake
    EXPECT_EQ(engine().connects, connects);
    EXPECT_TRUE(listener.events.empty());
    advance(StatClient::kHandshakeLimitMs / 2);
    EXPECT_EQ(engine().connects, connects + 1);
    EXPECT_EQ(listener.events, std::vector<std::string>{"connectFailed"});
}

// Whether a request failed for want of a session that will come back: only after the server
// configured the client, while the session is down, and while the client may reconnect.
TEST_F(StatClientTest, TheSessionIsExpectedBackOnlyAfterTheServerConfiguredTheClient) {
    EXPECT_FALSE(client->sessionExpectedBack());  // no engine yet
    factory.stateAfterConnect = 0;
    client->start();
    EXPECT_FALSE(client->sessionExpectedBack());  // never reached
    engine().stateAfterConnect = 2;
    advance(StatClient::kWatchdogPeriodMs);
    ASSERT_EQ(engine().state, 2);
    engine().pushSettings();
    EXPECT_FALSE(client->sessionExpectedBack());  // in session
    engine().stateAfterConnect = 0;
    engine().dropConnection();
    EXPECT_TRUE(client->sessionExpectedBack());
    client->onServerCode(StatClient::kDisableCode);
    EXPECT_FALSE(client->sessionExpectedBack());  // no more attempts
}

TEST_F(StatClientTest, SendRequestFailsTheHandlerOutsideTheSession) {
    int failures = 0, results = 0;
    // Before start: no engine, so the failure also starts the first attempt.
    EXPECT_FALSE(client->sendRequest(118, {}, new CountingHandler(&failures, &results)));
    EXPECT_EQ(failures, 1);
    ASSERT_EQ(factory.created, 1);
    EXPECT_EQ(engine().connects, 1);

    // Handshake: failed at once, no new attempt.
    engine().stateAfterConnect = 1;
    advance(12000);
    ASSERT_EQ(engine().state, 1);
    const int connectsInHandshake = engine().connects;
    EXPECT_FALSE(client->sendRequest(118, {}, new CountingHandler(&failures, &results)));
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(engine().connects, connectsInHandshake);

    // Disconnected with the watchdog watching: failed, no new attempt either.
    engine().stateAfterConnect = 0;
    engine().state = 0;
    EXPECT_TRUE(client->watching());
    EXPECT_FALSE(client->sendRequest(118, {}, new CountingHandler(&failures, &results)));
    EXPECT_EQ(engine().connects, connectsInHandshake);

    // Disconnected and idle: failed, and an attempt starts.
    advance(12000 * 10);
    ASSERT_FALSE(client->watching());
    const int idleConnects = engine().connects;
    EXPECT_FALSE(client->sendRequest(118, {}, new CountingHandler(&failures, &results)));
    EXPECT_EQ(failures, 4);
    EXPECT_EQ(engine().connects, idleConnects + 1);
    EXPECT_TRUE(client->watching());
    EXPECT_TRUE(engine().sent.empty());
    EXPECT_EQ(results, 0);
}

TEST_F(StatClientTest, SendRequestInSessionHandsTheRequestToTheEngine) {
    factory.stateAfterConnect = 2;
    client->start();
    int failures = 0, results = 0;
    codec::OwnedValues args(codec::ValueList{new codec::String("abc")});
    auto* handler = new CountingHandler(&failures, &results);
    EXPECT_TRUE(client->sendRequest(118, args.values(), handler));
    ASSERT_EQ(engine().sent.size(), 1u);
    EXPECT_EQ(engine().sent[0].command, 118);
    EXPECT_EQ(codec::describeValues(engine().sent[0].values), codec::describeValues(args.values()));
    EXPECT_EQ(engine().sent[0].handler, handler);
    EXPECT_EQ(failures, 0);
}

TEST_F(StatClientTest, ServerCodeTwentyThreeStopsEveryLaterAttempt) {
    client->start();
    client->onServerCode(22);
    EXPECT_TRUE(client->enabled());
    client->onServerCode(23);
    EXPECT_FALSE(client->enabled());
    advance(12000 * 10);
    // The ticks still run their rules, but every start they make is refused.
    EXPECT_EQ(engine().connects, 1);
    EXPECT_FALSE(client->watching());
    int failures = 0, results = 0;
    EXPECT_FALSE(client->sendRequest(117, {}, new CountingHandler(&failures, &results)));
    engine().dropConnection();
    client->start();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(engine().connects, 1);
    EXPECT_FALSE(client->watching());
}

TEST_F(StatClientTest, ServerTextReachesTheListener) {
    client->onServerText("hello");
    EXPECT_EQ(listener.events, std::vector<std::string>{"text:hello"});
}

TEST_F(StatClientTest, ResourceChannelEventsAreIgnored) {
    client->start();
    advance(12000 * 10);
    const int connects = engine().connects;
    client->onChannelState(1, 0);
    client->onChannelState(1, EngineListener::kSettingsReceived);
    EXPECT_EQ(engine().connects, connects);
    EXPECT_EQ(engine().settingsPushCount, 0);
    EXPECT_EQ(listener.count("settings"), 0);
}

TEST_F(StatClientTest, SettingsReceiverSubscribesToEveryKeyOnceStarted) {
    struct Receiver : SettingsReceiver {
        std::vector<std::string> seen;
        void onSetting(std::string key, std::string value) override {
            seen.push_back(key + "=" + value);
        }
    } receiver;
    client->setSettingsReceiver(&receiver);  // before start: nothing to subscribe to
    client->start();
    engine().store.set("a", "1");
    EXPECT_TRUE(receiver.seen.empty());
    client->setSettingsReceiver(&receiver);
    engine().store.set("installer.fileUrl", "/x");
    EXPECT_EQ(receiver.seen, std::vector<std::string>{"installer.fileUrl=/x"});
}

TEST_F(StatClientTest, ConstructionSeedsTheBackend) {
    MemorySettingsBackend& backend = client->settingsBackend();
    EXPECT_EQ(backend.read("system.", "token"), "65535");
    EXPECT_EQ(backend.read("user.", "client-key#1"), "client-value#1");
    EXPECT_EQ(backend.read("stat.", "stats-key#1"), "stats-value#1");
    client->start();
    EXPECT_EQ(engine().store.revision(), 65535);
}

TEST_F(StatClientTest, RedirectReplacesTheEndpointForTheNextAttempt) {
    client->start();
    client->setEndpoint(new transport::ServerEndpoint("127.0.0.2", 9090, true));
    advance(12000);
    EXPECT_EQ(engine().lastHost, "127.0.0.2");
    EXPECT_EQ(client->currentEndpoint()->port(), 9090);
}

TEST_F(StatClientTest, TimingPassThroughsNeedAnEngineAndAConfiguredName) {
    EXPECT_EQ(client->beginTiming("stat.user.action"), nullptr);
    client->endTiming(nullptr, "fileLoadedTime");
    client->endTimingFailed(nullptr, "fileLoadedTime");
    client->start();
    EXPECT_EQ(client->beginTiming("stat.user.action"), nullptr);
    engine().store.set("stat.user.action", "act");
    std::unique_ptr<TimingSpan> span(client->beginTiming("stat.user.action"));
    ASSERT_NE(span, nullptr);
    advance(250);
    client->endTiming(span.get(), "fileLoadedTime");
    client->endTimingFailed(span.get(), "fileLoadedTime");
    const AggregateRecord* record = engine().aggregator.record("act|fileLoadedTime");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->count, 1);
    EXPECT_EQ(record->total, 250);
    EXPECT_EQ(record->failures, 1);
}

// ---- the pump ----

TEST_F(StatClientTest, RecordsBeforeStartAreDropped) {
    client->pushRecord("stat.user.action", "install.run");
    advance(100);
    client->start();
    engine().store.set("stat.user.action", "act");
    advance(1000);
    EXPECT_TRUE(engine().aggregator.keys().empty());
}

TEST_F(StatClientTest, ARecordCountsOnlyOnceItsNameHasANonEmptySetting) {
    client->start();
    client->pushRecord("stat.user.action", "install.run");
    advance(100);
    engine().store.set("stat.user.action", "");
    client->pushRecord("stat.user.action", "install.run");
    advance(100);
    EXPECT_TRUE(engine().aggregator.keys().empty());

    engine().store.set("stat.user.action", "act");
    client->pushRecord("stat.user.action", "install.run");
    client->pushRecord("stat.user.action", "install.run");
    client->pushRecord("stat.user.action", "install.downloadOk");
    advance(99);
    EXPECT_TRUE(engine().aggregator.keys().empty());  // not before the pump's tick
    advance(1);
    EXPECT_EQ(engine().aggregator.keys(),
              (std::vector<std::string>{"act|install.run", "act|install.downloadOk"}));
    EXPECT_EQ(engine().aggregator.record("act|install.run")->count, 2);
}

TEST_F(StatClientTest, CommandsInOnePumpBecomeRequests117InPushOrder) {
    factory.stateAfterConnect = 2;
    client->start();
    client->pushCommand(23, 0);
    client->pushCommand(1, 0);
    client->pushCommand(5, 1);  // the word goes into the high half
    advance(100);
    ASSERT_EQ(engine().sent.size(), 3u);
    const std::string user = userId();
    EXPECT_EQ(user, platform::processUserSid());
    const std::int64_t expectedCodes[] = {23, 1, (std::int64_t{1} << 32) | 5};
    for (std::size_t i = 0; i < 3; ++i) {
        const SentRequest& r = engine().sent[i];
        EXPECT_EQ(r.command, 117);
        ASSERT_EQ(r.values.size(), 2u);
        EXPECT_EQ(r.values[0]->typeName(), "String");
        EXPECT_EQ(codec::stringValue(r.values[0]), user);
        EXPECT_EQ(r.values[1]->typeName(), "Long");
        EXPECT_EQ(codec::longValue(r.values[1]), expectedCodes[i]);
        ASSERT_NE(r.handler, nullptr);
    }
    // Whatever the server answers, the request only frees itself.
    codec::ValueList none;
    for (ResponseHandler* h : engine().unanswered()) h->onResult(117, none);
}

TEST_F(StatClientTest, ACommandOutsideTheSessionIsDroppedWithoutANewAttempt) {
    factory.stateAfterConnect = 1;
    client->start();
    client->pushCommand(3, 0);
    advance(100);
    EXPECT_TRUE(engine().sent.empty());
    EXPECT_EQ(engine().connects, 1);
    // Once in session, the dropped command does not come back.
    engine().state = 2;
    advance(1000);
    EXPECT_TRUE(engine().sent.empty());
}

TEST_F(StatClientTest, ShutdownDeliversWhatWasPushedJustBeforeIt) {
    factory.stateAfterConnect = 2;
    client->start();
    engine().store.set("stat.user.action", "act");
    client->pushRecord("stat.user.action", "install.runBigInstaller");
    client->pushCommand(10, 0);
    client->shutdown();
    // The command went out as a request 117 and the record in the final timings report.
    ASSERT_EQ(engine().sent.size(), 2u);
    EXPECT_EQ(engine().sent[0].command, 117);
    EXPECT_EQ(codec::longValue(engine().sent[0].values[1]), 10);
    EXPECT_EQ(engine().sent[1].command, 0);
    EXPECT_EQ(codec::longValue(engine().sent[1].values[0]), 4);
    EXPECT_NE(codec::describeValues(engine().sent[1].values).find("install.runBigInstaller"),
              std::string::npos);
    EXPECT_FALSE(engine().aggregator.timerRunning());
    // The pump is stopped: later pushes stay queued.
    client->pushCommand(11, 0);
    advance(1000);
    EXPECT_EQ(engine().sent.size(), 2u);
}

TEST_F(StatClientTest, PushesFromManyThreadsWhilePumpingLoseNothing) {
    factory.stateAfterConnect = 2;
    client->start();
    engine().store.set("stat.user.action", "act");
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::atomic<int> finished{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                client->pushRecord("stat.user.action", "t" + std::to_string(t));
                if (i % 500 == 0) client->pushCommand(t, 0);
            }
            ++finished;
        });
    }
    while (finished.load() < kThreads) advance(100);
    for (auto& p : pushers) p.join();
    advance(100);
    // Counts still held, plus those a 60 s report took away while the loop ran.
    std::int64_t counted = 0;
    std::size_t commands = 0;
    for (int t = 0; t < kThreads; ++t) {
        if (const AggregateRecord* r = engine().aggregator.record("act|t" + std::to_string(t)))
            counted += r->count;
    }
    for (const SentRequest& r : engine().sent) {
        if (r.command == 117) ++commands;
        if (r.command != 0) continue;
        auto* entries = static_cast<const codec::Array*>(r.values[1]);
        for (const codec::Value* entry : entries->items()) {
            auto* pair = static_cast<const codec::Array*>(entry);
            counted += static_cast<const codec::GLongArray*>(pair->item(1))->at(0);
        }
    }
    EXPECT_EQ(counted, kThreads * kEach);
    EXPECT_EQ(commands, static_cast<std::size_t>(kThreads * kEach / 500));
    for (ResponseHandler* h : engine().unanswered()) h->onFailure();
}

}  // namespace
}  // namespace statclient
