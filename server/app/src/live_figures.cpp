#include "live_figures.h"

#include <type_traits>
#include <variant>

namespace app {

bool CountingSink::submit(events::Event event) {
    std::visit(
        [this](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, events::SessionOpened>) {
                live_.messageReceived(metrics::MessageKind::Hello);
            } else if constexpr (std::is_same_v<T, events::Command>) {
                live_.messageReceived(metrics::MessageKind::Command);
            } else if constexpr (std::is_same_v<T, events::FileCheck>) {
                live_.messageReceived(metrics::MessageKind::FileCheck);
                live_.verdict(p.confirmed);
            } else if constexpr (std::is_same_v<T, events::Timings>) {
                live_.messageReceived(metrics::MessageKind::Timings);
            } else if constexpr (std::is_same_v<T, events::Notes>) {
                live_.messageReceived(metrics::MessageKind::Notes);
            } else if constexpr (std::is_same_v<T, events::Undecodable>) {
                live_.messageReceived(metrics::MessageKind::Undecodable);
            }
            // A session's close is no message.
        },
        event.payload);
    return next_.submit(std::move(event));
}

metrics::LiveSnapshot liveSnapshot(const metrics::LiveMetrics& counted, const net::Stats& net,
                                   const store::WriterStats& writer) {
    metrics::LiveSnapshot s = counted.snapshot();
    s.openConnections = static_cast<std::int64_t>(net.open);
    s.connectionsTotal = net.accepted;
    s.queueDepth = static_cast<std::int64_t>(writer.held);
    s.drops = writer.dropped;
    s.commits = writer.commits;
    s.commitMicrosTotal = writer.commitMicrosTotal;
    s.commitMicrosMax = writer.commitMicrosMax;
    return s;
}

}  // namespace app
