#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testing/virtual_loop.h"
#include "statclient/channel/channel.h"
#include "statclient/channel/engine_listener.h"
#include "statclient/channel/resource_request_handler.h"
#include "statclient/client_engine.h"
#include "statclient/engine_factory.h"
#include "statclient/settings/settings_backend.h"
#include "statclient/settings/settings_store.h"
#include "statclient/stats/stat_aggregator.h"

namespace statclient {
namespace {

using platform::testing::ScopedVirtualLoop;

struct RecordingEngineListener : EngineListener {
    std::vector<std::string> events;
    void onRequestFailed() override { events.push_back("requestFailed"); }
    void onServerCommand(std::int32_t code, codec::ValueList& values) override {
        events.push_back("listener " + std::to_string(code) + " " + codec::describeValues(values));
    }
    void onChannelState(std::uint8_t isResource, std::int32_t state) override {
        events.push_back("state " + std::to_string(isResource) + " " + std::to_string(state));
    }
    void onServerText(std::string) override {}
    void onServerCode(std::int32_t) override {}
};

struct NamedHandler : ServerCommandHandler {
    std::string name;
    std::vector<std::string>* log;
    NamedHandler(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void onServerCommand(std::int32_t code, codec::ValueList& values) override {
        log->push_back(name + " " + std::to_string(code) + " " + codec::describeValues(values));
    }
};

class ClientEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine.reset(
            static_cast<ClientEngine*>(EngineFactory::instance()->create({2, 4, 5}, &backend)));
        engine->setListener(&listener);
    }
    void TearDown() override {
        engine.reset();
        EngineFactory::destroyInstance();
    }

    ScopedVirtualLoop loop;
    MemorySettingsBackend backend;
    RecordingEngineListener listener;
    std::unique_ptr<ClientEngine> engine;
};

TEST_F(ClientEngineTest, StartsDisconnectedWithItsOwnDefaults) {
    EXPECT_EQ(engine->getState(ChannelIndex::Primary), kNoChannelState);
    EXPECT_EQ(engine->getState(ChannelIndex::Resource), kNoChannelState);
    EXPECT_EQ(engine->Engine::clientType, 25);
    EXPECT_EQ(engine->clientType(), 25);
    EXPECT_EQ(engine->versionBytes(), (common::ByteVector{2, 4, 5}));
    EXPECT_EQ(engine->settingsPushCount, 0);
    EXPECT_TRUE(engine->checking());
    EXPECT_EQ(engine->getStore()->get("connect.timeout"), "");
    EXPECT_EQ(engine->getAggregator()->keys().size(), 0u);
    engine->Engine::clientType = 296;
    EXPECT_EQ(engine->clientType(), 296);
}

TEST_F(ClientEngineTest, IntSettingsReadTheStoreAsDecimalText) {
    struct Case {
        const char* text;  // nullptr: never set
        std::int32_t expected;
    };
    const Case cases[] = {{nullptr, 20000}, {"", 20000}, {"5000", 5000},
                          {"  42ms", 42},   {"abc", 0},  {"-7", -7}};
    for (const Case& c : cases) {
        if (c.text) engine->getStore()->set("primary.timeout", c.text);
        EXPECT_EQ(engine->getIntSetting("primary.timeout", 20000), c.expected)
            << (c.text ? c.text : "(unset)");
    }
}

TEST_F(ClientEngineTest, ServerCommandsReachTheListenerThenTheRegisteredHandler) {
    std::vector<std::string> log;
    NamedHandler first("first", &log), second("second", &log);
    engine->onServerMessage(7, {});
    EXPECT_EQ(listener.events, std::vector<std::string>{"listener 7 []"});

    engine->registerHandler(9, &first);
    engine->registerHandler(9, &second);  // replaces the first
    engine->onServerMessage(9, codec::ValueList{new codec::Long(3)});
    EXPECT_EQ(log, std::vector<std::string>{"second 9 [Long 3]"});
    EXPECT_EQ(listener.events.back(), "listener 9 [Long 3]");

    engine->unregisterHandler(&second);
    engine->onServerMessage(9, {});
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(ClientEngineTest, RequestsOutsideTheSessionSendNothing) {
    // The primary channel drops it without telling the handler; the facade guards that case.
    engine->send(117, {});
    // A resource request without a session tells its handler at once.
    struct Resource : ResourceHandler {
        int failures = 0;
        void onFailure() override { ++failures; }
        void onPart(std::int64_t, std::int64_t, const codec::Value*) override {}
        void onError(std::int32_t) override {}
    } resourceHandler;
    engine->sendResource("a", "b", &resourceHandler);
    EXPECT_EQ(resourceHandler.failures, 1);
    EXPECT_EQ(engine->primaryChannel().nextRequestNumber(), 0);
}

TEST_F(ClientEngineTest, AFailedConnectReportsStateZeroAndStaysThere) {
    // Port 1 on loopback refuses at once.
    engine->connectPrimary(transport::ServerEndpoint("127.0.0.1", 1, true));
    EXPECT_EQ(engine->getState(ChannelIndex::Primary), kNoChannelState);
    ASSERT_FALSE(listener.events.empty());
    EXPECT_EQ(listener.events.back(), "state 0 0");
}

TEST_F(ClientEngineTest, ARedirectGoesToTheEndpointOwnerAndConnectsThere) {
    struct Owner : EndpointOwner {
        std::unique_ptr<transport::ServerEndpoint> kept;
        void setEndpoint(transport::ServerEndpoint* endpoint) override { kept.reset(endpoint); }
    } owner;
    engine->endpointOwner = &owner;
    engine->redirectPrimary(transport::ServerEndpoint("127.0.0.1", 1, true));
    ASSERT_NE(owner.kept, nullptr);
    EXPECT_EQ(owner.kept->address(), "127.0.0.1");
    EXPECT_EQ(owner.kept->port(), 1);
    // The attempt was made (and refused): the channel reported state 0.
    ASSERT_FALSE(listener.events.empty());
    EXPECT_EQ(listener.events.back(), "state 0 0");
}

TEST_F(ClientEngineTest, TheTimeoutCheckRunsEverySecondForTheEngineLifetime) {
    EXPECT_TRUE(engine->checking());
    loop->advance(5000);
    EXPECT_TRUE(engine->checking());
    engine->stop();
    EXPECT_FALSE(engine->checking());
    EXPECT_FALSE(engine->getAggregator()->timerRunning());
}

}  // namespace
}  // namespace statclient
