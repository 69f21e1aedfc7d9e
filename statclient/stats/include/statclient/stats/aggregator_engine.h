#pragma once
// What the statistics aggregator needs from the engine that owns it.

#include <cstdint>

#include "codec/value.h"

namespace statclient {

class SettingsStore;
class TimingSpan;

// The engine's two channels.
enum class ChannelIndex { Primary, Resource };

// What a channel is in: no state object (not connected), the handshake, or a session.
inline constexpr int kNoChannelState = 0;
inline constexpr int kHandshakeState = 1;
inline constexpr int kSessionState = 2;

class AggregatorEngine {
  public:
    virtual ~AggregatorEngine() = default;
    // The store whose non-empty values switch statistics on and name them.
    virtual SettingsStore* getStore() = 0;
    // The channel's state kind: kNoChannelState, kHandshakeState or kSessionState.
    virtual int getState(ChannelIndex channel) = 0;
    // The span of the primary channel's current connection, null when there is none.
    virtual TimingSpan* primaryConnectionSpan() = 0;
    // A command on the primary channel with no handler; the values stay with the caller.
    virtual void send(std::int32_t command, const codec::ValueList& values) = 0;
};

}  // namespace statclient
