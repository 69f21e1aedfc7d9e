#pragma once
// The engine of the product: two channels, the settings store, the statistics aggregator,
// the handlers of server commands and the 1000 ms time-out check, wired together. Window
// thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/periodic_timer.h"
#include "statclient/channel/channel_engine.h"
#include "statclient/engine.h"

namespace statclient {

class Channel;
class ResourceChannel;
class SettingsBackend;

class ClientEngine final : public Engine, public ChannelEngine {
  public:
    static constexpr std::uint32_t kCheckPeriodMs = 1000;

    // backend is not owned (the facade's) and must outlive the engine.
    ClientEngine(const common::ByteVector& versionBytes, SettingsBackend* backend);
    ~ClientEngine() override;
    ClientEngine(const ClientEngine&) = delete;
    ClientEngine& operator=(const ClientEngine&) = delete;

    void connectPrimary(const transport::ServerEndpoint& endpoint) override;
    void closePrimary() override;
    int getState(ChannelIndex channel) override;
    void setListener(EngineListener* listener) override;
    void registerHandler(std::int32_t command, ServerCommandHandler* handler) override;
    void unregisterHandler(ServerCommandHandler* handler) override;
    void sendWithTimeout(std::int32_t command, const codec::ValueList& values,
                         ResponseHandler* handler, std::int32_t timeoutMs) override;
    void send(std::int32_t command, const codec::ValueList& values,
              ResponseHandler* handler) override;
    void send(std::int32_t command, const codec::ValueList& values) override;
    void sendResource(std::string first, std::string second, ResourceHandler* handler) override;
    SettingsStore* getStore() override { return store; }
    StatAggregator* getAggregator() override { return aggregator; }
    void stop() override;

    // What the channels and the aggregator need.
    std::int32_t getIntSetting(const std::string& name, std::int32_t def) override;
    std::uint32_t sessionId() override { return session; }
    void setSessionId(std::uint32_t id) override { session = id; }
    std::int32_t clientType() override { return Engine::clientType; }
    common::ByteVector versionBytes() override { return version; }
    void onAddressList(std::vector<transport::ServerEndpoint> addresses) override;
    void onServerMessage(std::int32_t command, codec::ValueList values) override;
    void redirectPrimary(const transport::ServerEndpoint& endpoint) override;
    EngineListener* listener() override { return engineListener; }
    TimingSpan* primaryConnectionSpan() override;

    // The primary channel's, then the resource channel's.
    void checkTimeouts();

    Channel& primaryChannel() { return *primary; }
    ResourceChannel& resourceChannel() { return *resource; }
    bool checking() const { return checkTimer->isRunning(); }

  private:
    static void onCheckTick(void* context);

    Channel* primary;           // owned
    ResourceChannel* resource;  // owned
    SettingsStore* store;       // owned
    common::ByteVector version;
    common::PeriodicTimer* checkTimer;  // owned
    EngineListener* engineListener = nullptr;
    std::vector<std::int32_t> handlerCommands;
    std::vector<ServerCommandHandler*> handlerObjects;  // parallel to handlerCommands
    StatAggregator* aggregator;                         // owned
    std::uint32_t session = 0;
    // Set while the destructor takes the channels down, so their last reports are ignored.
    bool dying = false;
};

}  // namespace statclient
