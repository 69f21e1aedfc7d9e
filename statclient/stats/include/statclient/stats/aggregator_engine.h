#pragma once
// What the statistics aggregator needs from the engine that owns it.

#include <cstdint>

#include "codec/value.h"

namespace statclient {

class SettingsStore;
class TimingSpan;

class AggregatorEngine {
  public:
    virtual ~AggregatorEngine() = default;
    // The store whose non-empty values switch statistics on and name them.
    virtual SettingsStore* getStore() = 0;
    // State kind of channel index (0 primary, 1 resource): 0 none, 1 handshake, 2 session.
    virtual int getState(int index) = 0;
    // The span of the primary channel's current connection, null when there is none.
    virtual TimingSpan* primaryConnectionSpan() = 0;
    // A command on the primary channel with no handler; the values stay with the caller.
    virtual void send(std::int32_t command, const codec::ValueList& values) = 0;
};

}  // namespace statclient
