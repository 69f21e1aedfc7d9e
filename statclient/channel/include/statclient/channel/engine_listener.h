#pragma once
#include <cstdint>
#include <string>

#include "codec/value.h"

namespace statclient {

// How the engine and its channels report to the client facade. Every call comes on the
// window thread, often from inside a channel operation, so an implementation must not expect
// the channel to be between operations.
class EngineListener {
  public:
    // State numbers of onChannelState beyond the channel states 0, 1 and 2.
    static constexpr std::int32_t kSettingsReceived = 5;

    virtual ~EngineListener() = default;
    virtual void onRequestFailed() = 0;
    // The values belong to the engine and are freed when the call returns.
    virtual void onServerCommand(std::int32_t code, codec::ValueList& values) = 0;
    virtual void onChannelState(std::uint8_t isResource, std::int32_t state) = 0;
    virtual void onServerText(std::string text) = 0;
    virtual void onServerCode(std::int32_t code) = 0;
};

}  // namespace statclient
