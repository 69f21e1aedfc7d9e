// The server's session code and the whole client in one process over loopback, so the same
// dialogue also runs on the Windows backend (Winsock, under Wine).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity.h"
#include "platform/tcp.h"
#include "platform/testing/virtual_loop.h"
#include "server.h"
#include "settings_file.h"
#include "statclient/engine_factory.h"
#include "statclient/stat_client.h"

namespace {

using namespace statclient;

// The server's accept loop on a thread of the test; every session thread is joined at the end.
class InProcessServer {
  public:
    bool start(const std::vector<std::string>& args, const std::string& logPath) {
        statserver::ParseResult parsed = statserver::parseOptions(args, context.options);
        if (parsed.kind != statserver::ParseResult::Run) return false;
        if (!context.log.open(logPath)) return false;
        std::string error;
        if (!statserver::loadSettings(context.options, 0, context.settings, error)) return false;
        listener = platform::listenLoopback(0, 8, &port);
        if (!listener) return false;
        acceptor = std::thread([this] {
            while (!context.stopping.load()) {
                platform::Socket s = platform::acceptConnection(listener, 50);
                if (!s) continue;
                const int id = context.nextConnection.fetch_add(1);
                sessions.emplace_back(
                    [this, s, id] { statserver::runStatSession(context, s, id); });
            }
        });
        return true;
    }
    void stop() {
        if (!acceptor.joinable()) return;
        context.stopping.store(true);
        acceptor.join();
        for (auto& t : sessions) t.join();
        platform::closeSocket(listener);
        context.log.close();
    }
    ~InProcessServer() { stop(); }

    statserver::ServerContext context;
    std::uint16_t port = 0;

  private:
    platform::Socket listener = 0;
    std::thread acceptor;
    std::vector<std::thread> sessions;  // touched by the acceptor only, joined after it
};

struct Listener : StatClientListener {
    int settings = 0;
    void onSettingsReceived() override { ++settings; }
    void onReconnect() override {}
    void onConnectFailed() override {}
    void onServerText(std::string) override {}
};

struct Receiver : SettingsReceiver {
    std::vector<std::string> keys;
    void onSetting(std::string key, std::string) override { keys.push_back(key); }
};

struct Verdict final : RequestHandler {
    int* outcome;  // 1 true, 0 false, -1 failure, -2 error
    Verdict(int* o, const std::string& hash) : outcome(o) {
        body = new codec::Collection();
        body->add(new codec::String(hash));
        body->add(new codec::String("zenk_setup.exe"));
    }
    codec::ValueList arguments() const { return body->items(); }
    void onResult(std::int32_t status, codec::ValueList& values) override {
        *outcome = status == 118 && !values.empty() && codec::boolValue(values[0]) ? 1 : 0;
        destroy();
    }
    void onFailure() override {
        *outcome = -1;
        RequestHandler::onFailure();
    }
    void onError(std::int32_t code) override {
        *outcome = -2;
        RequestHandler::onError(code);
    }
    void destroy() override { delete this; }
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class InProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::socketStartup();
        const std::string stamp =
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        logPath =
            (std::filesystem::temp_directory_path() / ("zenk-inproc-" + stamp + ".jsonl")).string();
    }
    void TearDown() override {
        client.reset();
        EngineFactory::destroyInstance();
        server.stop();
        std::remove(logPath.c_str());
        platform::socketCleanup();
    }
    bool runUntil(const std::function<bool()>& pred) {
        for (int step = 0; step < 600; ++step) {
            if (pred()) return true;
            loop->advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return pred();
    }

    platform::testing::ScopedVirtualLoop loop;
    InProcessServer server;
    Listener listener;
    Receiver receiver;
    std::unique_ptr<StatClient> client;
    std::string logPath;
};

TEST_F(InProcessTest, HandshakeSettingsCommandsAndChecksOverEachCipher) {
    for (const char* cipher : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("cipher ") + cipher);
        InProcessServer local;
        // The check passes for the MD5 the server was told; 32 hex digits of our own here.
        ASSERT_TRUE(local.start({"--cipher", cipher}, logPath));
        local.context.expectedMd5 = "0123456789abcdef0123456789abcdef";
        listener = Listener();
        receiver = Receiver();
        client = std::make_unique<StatClient>(EngineFactory::instance());
        client->configure(296, "127.0.0.1", local.port, {2, 4, 5}, &listener, true);
        client->start();
        client->setSettingsReceiver(&receiver);
        ASSERT_TRUE(runUntil([&] { return listener.settings == 1; }));
        EXPECT_NE(std::find(receiver.keys.begin(), receiver.keys.end(), "stat.user.action"),
                  receiver.keys.end());

        client->pushCommand(10, 0);
        int good = 99, bad = 99;
        auto* goodCheck = new Verdict(&good, "0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(client->sendRequest(118, goodCheck->arguments(), goodCheck));
        auto* badCheck = new Verdict(&bad, "ffffffffffffffffffffffffffffffff");
        ASSERT_TRUE(client->sendRequest(118, badCheck->arguments(), badCheck));
        ASSERT_TRUE(runUntil([&] { return good != 99 && bad != 99; }));
        EXPECT_EQ(good, 1);
        EXPECT_EQ(bad, 0);
        ASSERT_TRUE(runUntil(
            [&] { return readAll(logPath).find("\"command\":117") != std::string::npos; }));
        client.reset();
        EngineFactory::destroyInstance();
        local.stop();

        const std::string log = readAll(logPath);
        EXPECT_NE(log.find("\"clientType\":296"), std::string::npos);
        EXPECT_NE(log.find(std::string("\"cipher\":") + cipher), std::string::npos);
        EXPECT_NE(log.find("\"user\":\"" + platform::processUserSid() + "\",\"code\":10"),
                  std::string::npos)
            << log;
        std::remove(logPath.c_str());
    }
}

}  // namespace
