#pragma once
// What a channel needs from the engine that owns it. The client engine implements this; tests
// put a small engine of their own behind channels.

#include <cstdint>
#include <string>
#include <vector>

#include "codec/value.h"
#include "common/bytes.h"
#include "statclient/stats/aggregator_engine.h"
#include "transport/server_endpoint.h"

namespace statclient {

class EngineListener;
class StatAggregator;

class ChannelEngine : public AggregatorEngine {
  public:
    // The stored text of name read as a decimal number; def when the text is empty or absent.
    virtual std::int32_t getIntSetting(const std::string& name, std::int32_t def) = 0;
    // Written by the primary channel's handshake reply, read by the resource channel's hello.
    virtual std::uint32_t sessionId() = 0;
    virtual void setSessionId(std::uint32_t id) = 0;
    virtual std::int32_t clientType() = 0;
    virtual common::ByteVector versionBytes() = 0;
    // The resource server addresses of the last handshake, or an empty list when the primary
    // channel left the session; handed to the resource channel.
    virtual void onAddressList(std::vector<transport::ServerEndpoint> addresses) = 0;
    // A command the server sent on its own: the listener, then any handler registered for
    // the code. The engine owns the values from here on and frees them.
    virtual void onServerMessage(std::int32_t command, codec::ValueList values) = 0;
    // The server named another address for the primary channel: the facade keeps it as its
    // endpoint, then the primary channel connects to it.
    virtual void redirectPrimary(const transport::ServerEndpoint& endpoint) = 0;
    // Null until the facade sets itself.
    virtual EngineListener* listener() = 0;
    virtual StatAggregator* getAggregator() = 0;
};

}  // namespace statclient
