#pragma once
// The client engine as the facade and the pump see it: every virtual operation of
// ClientEngine, declared here so the facade can also drive a scripted engine.

#include <cstdint>
#include <string>

#include "codec/value.h"
#include "statclient/stats/aggregator_engine.h"

namespace transport {
class ServerEndpoint;
}

namespace statclient {

class EngineListener;
class ResponseHandler;
class ResourceHandler;
class SettingsStore;
class StatAggregator;

// Told about a command the server sent on its own (a message with no request number).
class ServerCommandHandler {
  public:
    virtual ~ServerCommandHandler() = default;
    // values belong to the engine and are freed after the call.
    virtual void onServerCommand(std::int32_t command, codec::ValueList& values) = 0;
};

// Keeps the address the primary channel connects to; the facade. A redirect of the server
// replaces it.
class EndpointOwner {
  public:
    virtual ~EndpointOwner() = default;
    // Takes ownership.
    virtual void setEndpoint(transport::ServerEndpoint* endpoint) = 0;
};

class Engine {
  public:
    virtual ~Engine() = default;
    virtual void connectPrimary(const transport::ServerEndpoint& endpoint) = 0;
    virtual void closePrimary() = 0;
    // kNoChannelState, kHandshakeState or kSessionState.
    virtual int getState(ChannelIndex channel) = 0;
    virtual void setListener(EngineListener* listener) = 0;
    // One handler per command number; a later registration replaces the earlier one.
    virtual void registerHandler(std::int32_t command, ServerCommandHandler* handler) = 0;
    virtual void unregisterHandler(ServerCommandHandler* handler) = 0;
    // On the primary channel; values stay with the caller, handler may be null and is owned
    // by the engine until its final notification.
    virtual void sendWithTimeout(std::int32_t command, const codec::ValueList& values,
                                 ResponseHandler* handler, std::int32_t timeoutMs) = 0;
    virtual void send(std::int32_t command, const codec::ValueList& values,
                      ResponseHandler* handler) = 0;
    virtual void send(std::int32_t command, const codec::ValueList& values) = 0;
    // Command 1 [first, second] on the resource channel.
    virtual void sendResource(std::string first, std::string second, ResourceHandler* handler) = 0;
    virtual SettingsStore* getStore() = 0;
    virtual StatAggregator* getAggregator() = 0;
    virtual void stop() = 0;

    // How many settings pushes were applied; kept by the facade.
    std::int32_t settingsPushCount = 0;
    // Goes into every hello; the facade sets its own right after creation.
    std::int32_t clientType = 25;
    // Where a redirect's address goes before the primary channel connects to it; not owned.
    EndpointOwner* endpointOwner = nullptr;
};

}  // namespace statclient
