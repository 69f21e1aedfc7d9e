#include "statclient/channel/pending_request.h"

#include "platform/clock.h"
#include "statclient/channel/channel.h"

namespace statclient {

PendingRequest::PendingRequest(Channel* channel, StatAggregator* aggregator,
                               ResponseHandler* handler, std::int32_t timeoutMs)
    : deadline_(static_cast<std::int64_t>(platform::monotonicMs()) + timeoutMs),
      handler_(handler),
      aggregator_(aggregator),
      channel_(channel) {
    if (aggregator)
        latencySpan_ = aggregator->beginSpan(channel->collectsConnectionStatistics()
                                                 ? "stat.command.latency.primary"
                                                 : "stat.command.latency.resource");
}

PendingRequest::~PendingRequest() = default;

}  // namespace statclient
