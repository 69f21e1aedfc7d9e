#pragma once
#include <cstdint>
#include <memory>

#include "statclient/channel/response_handler.h"
#include "statclient/stats/stat_aggregator.h"

namespace statclient {

class Channel;

// One request waiting for its response, owned by the channel that sent it. Its deadline and
// latency span run on the monotonic clock.
class PendingRequest {
  public:
    PendingRequest(Channel* channel, StatAggregator* aggregator, ResponseHandler* handler,
                   std::int32_t timeoutMs);
    ~PendingRequest();  // drops the latency span unrecorded
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    std::int64_t deadline() const { return deadline_; }
    ResponseHandler* handler() const { return handler_; }
    TimingSpan* latencySpan() const { return latencySpan_.get(); }
    StatAggregator* aggregator() const { return aggregator_; }
    Channel* channel() const { return channel_; }

  private:
    std::int64_t deadline_;
    ResponseHandler* handler_;
    std::unique_ptr<TimingSpan> latencySpan_;
    StatAggregator* aggregator_;
    Channel* channel_;
};

}  // namespace statclient
