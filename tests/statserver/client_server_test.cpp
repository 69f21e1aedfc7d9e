// The whole client (facade, engine, channels, transport, RC4) against zenk-statserver over
// loopback. Time runs on a VirtualLoop: the watchdog's 12 s pass in a fraction of a second,
// while the sockets and receive threads are real; each virtual step leaves real time for them.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity.h"
#include "platform/md5.h"
#include "platform/tcp.h"
#include "platform/testing/virtual_loop.h"
#include "server_process.h"
#include "statclient/engine_factory.h"
#include "statclient/stat_client.h"

namespace {

using platform::testing::ScopedVirtualLoop;
using statserver::testing::ServerProcess;
using namespace statclient;

struct Listener : StatClientListener {
    int settings = 0, reconnects = 0, connectFailed = 0;
    std::vector<std::string> texts;
    void onSettingsReceived() override { ++settings; }
    void onReconnect() override { ++reconnects; }
    void onConnectFailed() override { ++connectFailed; }
    void onServerText(std::string text) override { texts.push_back(text); }
};

struct Receiver : SettingsReceiver {
    std::vector<std::pair<std::string, std::string>> seen;
    void onSetting(std::string key, std::string value) override { seen.emplace_back(key, value); }
    std::string valueOf(const std::string& key) const {
        for (auto& [k, v] : seen)
            if (k == key) return v;
        return "";
    }
};

// Records the outcome of one request; deletes itself like the product's handlers.
struct Outcome {
    bool done = false;
    std::string how;  // "result", "error" or "failure"
    std::int32_t status = 0;
    std::int32_t error = 0;
    codec::OwnedValues values;
};

struct RecordingHandler final : RequestHandler {
    Outcome* outcome;
    RecordingHandler(Outcome* o, codec::ValueList args) : outcome(o) {
        body = new codec::Collection();
        for (codec::Value* v : args) body->add(v);
    }
    const codec::ValueList arguments() const { return body->items(); }
    void onResult(std::int32_t status, codec::ValueList& values) override {
        outcome->done = true;
        outcome->how = "result";
        outcome->status = status;
        outcome->values = codec::OwnedValues(codec::cloneValues(values));
        destroy();
    }
    void onFailure() override {
        outcome->done = true;
        outcome->how = "failure";
        RequestHandler::onFailure();
    }
    void onError(std::int32_t code) override {
        outcome->done = true;
        outcome->how = "error";
        outcome->error = code;
        RequestHandler::onError(code);
    }
    void destroy() override { delete this; }
};

std::string md5Hex(const std::string& text) {
    platform::Md5 md5;
    md5.update(text.data(), text.size());
    platform::Md5Digest digest{};
    md5.finish(digest);
    std::string hex;
    for (std::uint8_t b : digest) {
        hex.push_back("0123456789abcdef"[b >> 4]);
        hex.push_back("0123456789abcdef"[b & 15]);
    }
    return hex;
}

const char kSetupContent[] = "MZ pretend setup program";

class ClientServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setupFile = statserver::testing::uniqueTempPath("setup.bin");
        std::ofstream(setupFile, std::ios::binary) << kSetupContent;
    }
    void TearDown() override {
        client.reset();
        EngineFactory::destroyInstance();
        std::remove(setupFile.c_str());
    }

    void startClient() { startClient(server.port()); }
    void startClient(std::uint16_t port) {
        client = std::make_unique<StatClient>(EngineFactory::instance());
        client->configure(296, "127.0.0.1", port, {2, 4, 5}, &listener, true);
        client->start();
        client->setSettingsReceiver(&receiver);
    }
    int state() {
        return client->currentEngine()
                   ? client->currentEngine()->getState(statclient::ChannelIndex::Primary)
                   : 0;
    }

    // Moves virtual time in 100 ms steps, giving the receive threads real time between.
    void run(std::uint64_t virtualMs) {
        for (std::uint64_t t = 0; t < virtualMs; t += 100) {
            loop->advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Runs until pred holds; false when a minute of virtual time was not enough.
    bool runUntil(const std::function<bool()>& pred, std::uint64_t limitMs = 60000) {
        for (std::uint64_t t = 0; t < limitMs; t += 100) {
            if (pred()) return true;
            loop->advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }
    bool sendCheck(const std::string& hash, Outcome& outcome) {
        auto* handler = new RecordingHandler(
            &outcome,
            codec::ValueList{new codec::String(hash), new codec::String("zenk_setup.exe")});
        return client->sendRequest(118, handler->arguments(), handler);
    }

    ScopedVirtualLoop loop;
    ServerProcess server;
    Listener listener;
    Receiver receiver;
    std::unique_ptr<StatClient> client;
    std::string setupFile;
};

TEST_F(ClientServerTest, AFullSessionOverRc4) {
    ASSERT_TRUE(server.start({"--setup-file", setupFile, "--cipher", "2", "--ping-interval", "200",
                              "--http-port", "0", "--serve", setupFile}));
    startClient();
    ASSERT_TRUE(runUntil([&] { return listener.settings == 1; }));
    EXPECT_EQ(state(), 2);

    // The settings reached the subscribed receiver, in the server's order.
    EXPECT_EQ(receiver.valueOf("installer.fileUrl"), "/bt/_win_int/zenk_setup.exe");
    EXPECT_EQ(receiver.valueOf("installer.serverName"),
              "127.0.0.1:" + std::to_string(server.httpPort()));
    EXPECT_EQ(receiver.valueOf("stat.user.action"), "user.action");
    ASSERT_FALSE(receiver.seen.empty());
    EXPECT_EQ(receiver.seen.front().first, "installer.serverName");

    client->pushRecord("stat.user.action", "install.run");
    client->pushRecord("stat.user.action", "install.run");
    client->pushCommand(23, 0);
    Outcome good, bad;
    ASSERT_TRUE(sendCheck(md5Hex(kSetupContent), good));
    ASSERT_TRUE(sendCheck("00000000000000000000000000000000", bad));
    ASSERT_TRUE(runUntil([&] { return good.done && bad.done; }));
    EXPECT_EQ(good.how, "result");
    EXPECT_EQ(good.status, 118);
    ASSERT_EQ(good.values.size(), 1u);
    EXPECT_TRUE(codec::boolValue(good.values[0]));
    EXPECT_EQ(bad.how, "result");
    EXPECT_FALSE(codec::boolValue(bad.values[0]));

    // The next timings report carries the two records as one counted aggregate.
    run(60000);
    ASSERT_TRUE(runUntil([&] { return !server.events("report").empty(); }));
    // Pings are echoed byte for byte under RC4.
    ASSERT_TRUE(runUntil([&] { return !server.events("ping-echo").empty(); }));
    // What is pushed right before shutdown still leaves: the command as a request, the record
    // in the final report.
    client->pushRecord("stat.user.action", "install.downloadOk");
    client->pushCommand(1, 0);
    client->shutdown();
    ASSERT_TRUE(runUntil([&] {
        for (auto& r : server.events("request"))
            if (r["command"] == 117 && r["code"] == 1) return server.events("report").size() >= 2;
        return false;
    }));
    server.stop();

    auto hellos = server.events("hello");
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["clientType"], 296);
    EXPECT_EQ(hellos[0]["version"], nlohmann::json::array({2, 4, 5}));
    EXPECT_EQ(hellos[0]["tail"], 0);
    EXPECT_EQ(server.events("handshake")[0]["cipher"], 2);

    bool counted = false, flushed = false;
    for (auto& report : server.events("report"))
        for (auto& entry : report["entries"]) {
            if (entry["name"] == "user.action" && entry["phase"] == "install.run") {
                EXPECT_EQ(entry["count"], 2);
                counted = true;
            }
            if (entry["name"] == "user.action" && entry["phase"] == "install.downloadOk") {
                EXPECT_EQ(entry["count"], 1);
                flushed = true;
            }
        }
    EXPECT_TRUE(counted);
    EXPECT_TRUE(flushed);

    std::vector<nlohmann::json> commands, checks;
    for (auto& r : server.events("request")) (r["command"] == 117 ? commands : checks).push_back(r);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["user"], platform::processUserSid());
    EXPECT_EQ(commands[0]["code"], 23);
    EXPECT_EQ(commands[1]["code"], 1);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0]["name"], "zenk_setup.exe");
    EXPECT_EQ(checks[0]["verdict"], true);
    EXPECT_EQ(checks[1]["verdict"], false);
}

TEST_F(ClientServerTest, ABrokenSessionFallsToStateZeroAndReconnectsByTheRules) {
    // Each server breaks every session right after its handshake reply, before any settings.
    const char* misbehaviours[] = {"--close-after-handshake", "--garbage", "--oversized"};
    for (const char* misbehaviour : misbehaviours) {
        SCOPED_TRACE(misbehaviour);
        ServerProcess broken;
        ASSERT_TRUE(broken.start({misbehaviour}));
        listener = Listener();
        startClient(broken.port());
        run(1000);
        EXPECT_EQ(state(), 0);
        EXPECT_EQ(broken.events("handshake").size(), 1u);
        // No settings ever arrived: one failure notice, six more attempts, one per tick.
        run(12000 * 7);
        EXPECT_EQ(state(), 0);
        EXPECT_EQ(listener.connectFailed, 1);
        EXPECT_EQ(listener.reconnects, 0);
        EXPECT_EQ(listener.settings, 0);
        EXPECT_FALSE(client->watching());
        run(24000);
        EXPECT_EQ(broken.events("hello").size(), 7u);
        EXPECT_EQ(broken.events("close").size(), 7u);
        client.reset();
        EngineFactory::destroyInstance();
    }
}

TEST_F(ClientServerTest, ErrorAnswersAndSilenceEndTheCheckWithoutAVerdict) {
    {
        ASSERT_TRUE(server.start({"--error-answer", "9"}));
        startClient();
        ASSERT_TRUE(runUntil([&] { return listener.settings == 1; }));
        Outcome outcome;
        ASSERT_TRUE(sendCheck(md5Hex(kSetupContent), outcome));
        ASSERT_TRUE(runUntil([&] { return outcome.done; }));
        EXPECT_EQ(outcome.how, "error");
        EXPECT_EQ(outcome.error, 9);
        client.reset();
        server.stop();
    }
    ServerProcess silent;
    ASSERT_TRUE(silent.start({"--no-answer"}));
    listener = Listener();
    startClient(silent.port());
    ASSERT_TRUE(runUntil([&] { return listener.settings == 1; }));
    Outcome outcome;
    const std::uint64_t sentAt = loop->nowMs();
    ASSERT_TRUE(sendCheck(md5Hex(kSetupContent), outcome));
    ASSERT_TRUE(runUntil([&] { return outcome.done; }, 30000));
    const std::uint64_t waited = loop->nowMs() - sentAt;
    EXPECT_EQ(outcome.how, "failure");
    // The primary request time-out, found by the next 1000 ms check.
    EXPECT_GE(waited, 20000u);
    EXPECT_LE(waited, 21200u);
}

TEST_F(ClientServerTest, PushedTextReachesTheListenerAndCode23EndsReconnecting) {
    ASSERT_TRUE(server.start({"--push-text", "Maintenance tonight", "--push-code23"}));
    startClient();
    ASSERT_TRUE(runUntil([&] { return !listener.texts.empty() && !client->enabled(); }));
    EXPECT_EQ(listener.texts, std::vector<std::string>{"Maintenance tonight"});
    client->currentEngine()->closePrimary();
    run(12000 * 8);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(server.events("hello").size(), 1u);
}

TEST_F(ClientServerTest, LaterSessionsReconnectAfterSettingsArrived) {
    ASSERT_TRUE(server.start({}));
    startClient();
    ASSERT_TRUE(runUntil([&] { return listener.settings == 1; }));
    run(12000);  // the watchdog sees the session and rests
    EXPECT_FALSE(client->watching());
    // The server goes away: the client falls to 0 and, with settings known, keeps trying.
    server.stop();
    ASSERT_TRUE(runUntil([&] { return state() == 0; }));
    run(12000 * 3);
    EXPECT_EQ(listener.reconnects, 3);
    EXPECT_EQ(listener.connectFailed, 0);
    EXPECT_EQ(listener.settings, 1);
}

TEST_F(ClientServerTest, ManyClientsAtOnceEachGetTheirOwnSession) {
    const std::string settings = statserver::testing::uniqueTempPath("settings.json");
    std::ofstream(settings) << R"({"installer.fileUrl": "/other/setup.exe", "connect.timeout": 5000,
                                 "install.reloadCount": "2"})";
    ASSERT_TRUE(server.start({"--settings", settings, "--http-port", "0", "--serve", setupFile}));
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<StatClient>> clients;
    std::vector<Listener> listeners(kClients);
    std::vector<Receiver> receivers(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<StatClient>(EngineFactory::instance()));
        clients[i]->configure(296, "127.0.0.1", server.port(), {2, 4, 5}, &listeners[i], true);
        clients[i]->start();
        clients[i]->setSettingsReceiver(&receivers[i]);
    }
    ASSERT_TRUE(runUntil([&] {
        for (auto& l : listeners)
            if (l.settings != 1) return false;
        return true;
    }));
    std::set<std::int64_t> sessions;
    for (auto& h : server.events("handshake")) sessions.insert(h["session"].get<std::int64_t>());
    EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kClients));
    for (int i = 0; i < kClients; ++i) {
        // The file's keys replace the defaults in place and add their own after them.
        EXPECT_EQ(receivers[i].valueOf("installer.fileUrl"), "/other/setup.exe");
        EXPECT_EQ(receivers[i].valueOf("connect.timeout"), "5000");
        EXPECT_EQ(receivers[i].seen[1].first, "installer.fileUrl");
        EXPECT_EQ(receivers[i].seen.back().first, "install.reloadCount");
        EXPECT_EQ(clients[i]->currentEngine()->getState(statclient::ChannelIndex::Primary),
                  statclient::kSessionState);
    }
    clients.clear();
    std::remove(settings.c_str());
}

// A server that reads the hello and never answers it: the request and the command made
// meanwhile fail without a new attempt, and after one watchdog period the handshake ends like
// a failed connect: the installer hears onConnectFailed and the next attempt follows.
TEST_F(ClientServerTest, AHandshakeThatNeverEndsIsEndedAfterOneWatchdogPeriod) {
    ASSERT_TRUE(server.start({"--no-handshake"}));
    startClient();
    ASSERT_TRUE(runUntil([&] { return !server.events("hello").empty(); }));
    EXPECT_EQ(state(), 1);
    Outcome outcome;
    EXPECT_FALSE(sendCheck(md5Hex(kSetupContent), outcome));
    EXPECT_EQ(outcome.how, "failure");
    client->pushCommand(3, 0);
    run(StatClient::kHandshakeLimitMs - 500);
    EXPECT_EQ(state(), 1);
    EXPECT_EQ(server.events("connect").size(), 1u);
    EXPECT_EQ(listener.connectFailed, 0);
    ASSERT_TRUE(runUntil([&] { return listener.connectFailed == 1; }, 1000));
    ASSERT_TRUE(runUntil([&] { return server.events("hello").size() == 2; }, 2000));
    EXPECT_EQ(state(), 1);
    EXPECT_EQ(server.events("connect").size(), 2u);
    EXPECT_TRUE(runUntil([&] { return server.events("close").size() == 1; }, 2000));
    EXPECT_TRUE(server.events("request").empty());
}

}  // namespace
