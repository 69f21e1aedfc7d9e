#pragma once
// The one object through which the installer uses the statistics and configuration server:
// connection parameters, the watchdog that reconnects, the record and command queue, and the
// engine, built on the first start.

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/periodic_timer.h"
#include "statclient/channel/engine_listener.h"
#include "statclient/engine.h"
#include "statclient/stat_client_api.h"
#include "statclient/stat_queue.h"

namespace transport {
class ServerEndpoint;
}

namespace statclient {

class EngineFactory;
class MemorySettingsBackend;

class StatClient final : public StatClientApi, public EngineListener, public EndpointOwner {
  public:
    static constexpr std::uint32_t kWatchdogPeriodMs = 12000;
    // Attempts the watchdog starts before any settings have arrived.
    static constexpr std::int32_t kAttemptsWithoutSettings = 6;
    static constexpr std::int32_t kDisableCode = 23;
    // A hello not answered in this time ends its connection like a failed connect.
    static constexpr std::uint32_t kHandshakeLimitMs = kWatchdogPeriodMs;

    // The process-wide client, made on the first call (window thread, before any worker).
    static StatClient* getInstance();
    // The process-wide client if it was made, else null; makes nothing.
    static StatClient* existingInstance();

    // A client that builds its engine with factory (not owned), for tests and tools; the
    // process-wide one uses EngineFactory::instance() and deletes it with itself.
    explicit StatClient(EngineFactory* factory);
    ~StatClient() override;
    StatClient(const StatClient&) = delete;
    StatClient& operator=(const StatClient&) = delete;

    void configure(std::int32_t clientType, std::string host, std::int32_t port,
                   common::ByteVector versionBytes, StatClientListener* listener,
                   bool hostIsAddress) override;
    void start() override;
    void setSettingsReceiver(SettingsReceiver* receiver) override;
    void pushRecord(std::string name, std::string value) override;
    void pushCommand(std::int32_t code, std::int32_t word) override;
    TimingSpan* beginTiming(std::string name) override;
    void endTiming(TimingSpan* span, std::string phase) override;
    void endTimingFailed(TimingSpan* span, std::string phase) override;
    bool sendRequest(std::int32_t command, const codec::ValueList& values,
                     RequestHandler* handler) override;
    void shutdown() override;
    bool sessionExpectedBack() override;

    // Takes ownership; the next connection attempt goes there (a redirect of the server).
    void setEndpoint(transport::ServerEndpoint* endpoint) override;

    // EngineListener.
    void onRequestFailed() override;
    void onServerCommand(std::int32_t command, codec::ValueList& values) override;
    void onChannelState(std::uint8_t isResource, std::int32_t state) override;
    void onServerText(std::string text) override;
    void onServerCode(std::int32_t code) override;

    // Runs one pump now (the 100 ms timer does this by itself).
    void pump() { queue.pump(); }

    // What the watchdog and the engine look like from outside.
    Engine* currentEngine() const { return engine; }
    const transport::ServerEndpoint* currentEndpoint() const { return endpoint; }
    bool watching() const { return reconnectTimer->isRunning(); }
    bool enabled() const { return enabledFlag; }
    std::int32_t reconnects() const { return reconnectCount; }
    MemorySettingsBackend& settingsBackend() { return *backend; }

  private:
    static void onReconnectTick(void* context);
    void reconnectTick();
    static void onHandshakeDeadline(void* context);
    void handshakeDeadline();
    // What the watchdog does about an attempt that ended without a session.
    void attemptFailed();

    StatQueue queue;
    Engine* engine = nullptr;                       // owned
    MemorySettingsBackend* backend;                 // owned
    transport::ServerEndpoint* endpoint = nullptr;  // owned
    common::PeriodicTimer* reconnectTimer;          // owned
    common::PeriodicTimer* handshakeTimer;          // owned; runs while a hello waits
    common::ByteVector versionBytes;
    std::int32_t reconnectCount = 0;
    bool enabledFlag = true;
    std::int32_t clientType = 19;
    std::string host;
    std::int32_t port = 9080;
    bool hostIsAddress = false;
    StatClientListener* listener = nullptr;  // not owned
    EngineFactory* factory;
    bool ownsFactory = false;
    bool starting = false;         // start() is on the stack
    bool endingHandshake = false;  // handshakeDeadline() is closing the connection
};

}  // namespace statclient
