#pragma once
// Everything the installer does with the statistics client, as one small interface: the
// product passes StatClient::getInstance(), tests pass a recording double.

#include <cstdint>
#include <string>

#include "codec/value.h"
#include "common/bytes.h"
#include "statclient/request_handler.h"
#include "statclient/settings_receiver.h"
#include "statclient/stat_client_listener.h"

namespace statclient {

// One running measurement; defined with the statistics aggregator
// ("statclient/stats/timing_span.h"). Whoever receives one from beginTiming deletes it.
class TimingSpan;

class StatClientApi {
  public:
    virtual ~StatClientApi() = default;

    // Stores the connection parameters for every later connection; an engine that already
    // exists keeps what it was built with. listener is not owned and may be null.
    virtual void configure(std::int32_t clientType, std::string host, std::int32_t port,
                           common::ByteVector versionBytes, StatClientListener* listener,
                           bool hostIsAddress) = 0;
    // Begins connecting (the first call builds the engine); listener calls follow.
    virtual void start() = 0;
    // Subscribes the receiver to every server-pushed setting; does nothing before start().
    virtual void setSettingsReceiver(SettingsReceiver* receiver) = 0;

    // Queue a statistics record or a command; safe from any thread, never fail, never block
    // beyond a short lock. Sent on the window thread within about 100 ms.
    virtual void pushRecord(std::string name, std::string value) = 0;
    virtual void pushCommand(std::int32_t code, std::int32_t word) = 0;

    // A span for a configured statistic name, or null (not configured, or not started yet).
    // The caller owns the span; both end operations accept null.
    virtual TimingSpan* beginTiming(std::string name) = 0;
    virtual void endTiming(TimingSpan* span, std::string phase) = 0;
    virtual void endTimingFailed(TimingSpan* span, std::string phase) = 0;

    // Sends [command, request number, values...] over the session, handing handler to the
    // engine, and returns true; without a session fails handler at once (onFailure) and
    // returns false. values are borrowed from the handler's body.
    virtual bool sendRequest(std::int32_t command, const codec::ValueList& values,
                             RequestHandler* handler) = 0;

    // Stops the pump after one last run and sends the aggregator's final report.
    virtual void shutdown() = 0;

    // There is no session now, but the server configured this client during the run, so the
    // client reconnects after every loss (unless the server disabled it): the session is
    // expected back.
    virtual bool sessionExpectedBack() = 0;
};

}  // namespace statclient
