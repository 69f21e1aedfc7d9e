#include "statclient/stat_queue.h"

#include <memory>

#include "statclient/command_request.h"
#include "statclient/engine.h"
#include "statclient/stats/stat_aggregator.h"
#include "statclient/stats/timing_span.h"

namespace statclient {

StatQueue::StatQueue(StatClientApi* owner)
    : pumpTimer(new common::PeriodicTimer(this)), client(owner) {
    pumpTimer->start(kPumpPeriodMs, &StatQueue::onPumpTick);
}

StatQueue::~StatQueue() {
    delete pumpTimer;  // stops it
    // Whatever is still queued is discarded with the lists.
}

void StatQueue::onPumpTick(void* context) {
    static_cast<StatQueue*>(context)->pump();
}

void StatQueue::pushRecord(std::string name, std::string value) {
    std::lock_guard<std::mutex> guard(lock);
    records.emplace_back(std::move(name), std::move(value));
}

void StatQueue::pushCommand(std::int32_t code, std::int32_t word) {
    std::lock_guard<std::mutex> guard(lock);
    commands.emplace_back(code, word);
}

TimingSpan* StatQueue::beginTiming(std::string name) {
    if (!engine) return nullptr;
    return engine->getAggregator()->beginSpan(std::move(name)).release();
}

void StatQueue::endTiming(TimingSpan* span, std::string phase) {
    if (engine) engine->getAggregator()->endSpan(span, std::move(phase));
}

void StatQueue::endTimingFailed(TimingSpan* span, std::string phase) {
    if (engine) engine->getAggregator()->failSpan(span, std::move(phase));
}

void StatQueue::pump() {
    std::vector<std::pair<std::string, std::string>> takenRecords;
    std::vector<std::pair<std::int32_t, std::int32_t>> takenCommands;
    {
        // Held only for the swap, so a pushing thread never waits for network work.
        std::lock_guard<std::mutex> guard(lock);
        takenRecords.swap(records);
        takenCommands.swap(commands);
    }
    for (auto& record : takenRecords) {
        if (!engine) continue;  // before the first start nothing can count it
        StatAggregator* aggregator = engine->getAggregator();
        std::unique_ptr<TimingSpan> span = aggregator->beginSpan(record.first);
        aggregator->endSpan(span.get(), record.second);
    }
    if (takenCommands.empty()) return;
    const std::string user = userId();
    for (const auto& command : takenCommands)
        sendCommand(*client, user, command.first, command.second);
}

}  // namespace statclient
