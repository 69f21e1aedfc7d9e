#pragma once
// The dashboard's live figures while serving: messages and verdicts counted as the network side
// hands its events on, and the connection and writer figures read from their own counters.

#include "metrics/live_metrics.h"
#include "net/dialogue.h"
#include "net/server.h"
#include "store/writer.h"

namespace app {

// Counts each event by kind (and each file check by verdict), then passes it on unchanged.
class CountingSink final : public net::EventSink {
  public:
    CountingSink(net::EventSink& next, metrics::LiveMetrics& live) : next_(next), live_(live) {}
    bool submit(events::Event event) override;

  private:
    net::EventSink& next_;
    metrics::LiveMetrics& live_;
};

metrics::LiveSnapshot liveSnapshot(const metrics::LiveMetrics& counted, const net::Stats& net,
                                   const store::WriterStats& writer);

}  // namespace app
