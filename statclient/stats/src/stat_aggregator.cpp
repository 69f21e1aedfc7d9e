#include "statclient/stats/stat_aggregator.h"

#include "common/timer_registry.h"
#include "platform/clock.h"
#include "statclient/settings/settings_store.h"

namespace statclient {

namespace {

// The aggregators' own map from timer id to owner, apart from the periodic timers' one.
common::IdRegistry<StatAggregator>& registry() {
    static common::IdRegistry<StatAggregator> instance;
    return instance;
}

std::int64_t nowMs() {
    return static_cast<std::int64_t>(platform::monotonicMs());
}

}  // namespace

StatAggregator::StatAggregator(AggregatorEngine* engine) : engine(engine) {
    timerId = platform::currentLoop().setTimer(kReportPeriodMs, &StatAggregator::timerProc);
    if (timerId != 0) registry().add(timerId, this);
}

StatAggregator::~StatAggregator() {
    killTimer();
    engine = nullptr;
    clearRecords();
    notes_.clear();
}

void StatAggregator::timerProc(platform::TimerId id) {
    if (StatAggregator* aggregator = registry().find(id)) aggregator->reportStep();
}

void StatAggregator::killTimer() {
    if (timerId == 0) return;
    registry().remove(timerId);
    platform::currentLoop().killTimer(timerId);
    timerId = 0;
}

std::unique_ptr<TimingSpan> StatAggregator::beginSpan(std::string name) {
    if (!engine) return nullptr;
    SettingsStore* store = engine->getStore();
    if (!store) return nullptr;
    std::string reportName = store->get(name);
    if (reportName.empty()) return nullptr;
    return std::make_unique<TimingSpan>(std::move(reportName), nowMs());
}

AggregateRecord& StatAggregator::lookup(const TimingSpan& span, const std::string& phase) {
    std::string key = span.name() + "|" + phase;
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return *records[i];
    keys_.push_back(std::move(key));
    records.push_back(new AggregateRecord());
    return *records.back();
}

const AggregateRecord* StatAggregator::record(const std::string& key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return records[i];
    return nullptr;
}

void StatAggregator::endSpan(TimingSpan* span, std::string phase) {
    if (!span) return;
    std::int64_t elapsed = nowMs() - span->start();
    // Taken unsigned, a negative time is huge and so dropped with the over-long ones.
    if (static_cast<std::uint64_t>(elapsed) > static_cast<std::uint64_t>(longestSpan)) return;
    AggregateRecord& r = lookup(*span, phase);
    r.count += 1;
    r.total += elapsed;
}

void StatAggregator::failSpan(TimingSpan* span, std::string phase) {
    if (!span) return;
    lookup(*span, phase).failures += 1;
}

void StatAggregator::addNote(std::string text) {
    if (static_cast<std::int32_t>(notes_.size()) < mostNotes) notes_.push_back(std::move(text));
}

void StatAggregator::flush() {
    sessionMark();
    reportStep();
}

void StatAggregator::flushAndStop() {
    sessionMark();
    reportStep();
    killTimer();
}

void StatAggregator::sessionMark() {
    if (engine && engine->getState(ChannelIndex::Primary) == kSessionState)
        endSpan(engine->primaryConnectionSpan(), "session");
}

void StatAggregator::reportStep() {
    if (!engine || engine->getState(ChannelIndex::Primary) != kSessionState) return;
    sendTimings();
    // Sending the timings may have ended the session (a failed write); notes taken out now
    // would go nowhere, so they wait for the next step in session.
    if (engine->getState(ChannelIndex::Primary) != kSessionState) return;
    sendNotes();
}

void StatAggregator::clearRecords() {
    for (AggregateRecord* r : records) delete r;
    records.clear();
    keys_.clear();
}

void StatAggregator::sendTimings() {
    if (keys_.empty()) return;
    auto* entries = new codec::Array();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const AggregateRecord& r = *records[i];
        if (r.empty() || r.total >= kDefaultLongestSpanMs) continue;
        // A configured name may itself hold "|"; the phase never does.
        const std::string& key = keys_[i];
        std::size_t bar = key.rfind('|');
        auto* label = new codec::Array();
        label->add(new codec::String(key.substr(0, bar)));
        label->add(new codec::String(bar == std::string::npos ? "" : key.substr(bar + 1)));
        auto* sums = new codec::GLongArray();
        sums->add(r.count);
        sums->add(r.total);
        sums->add(r.failures);
        auto* entry = new codec::Array();
        entry->add(label);
        entry->add(sums);
        entries->add(entry);
    }
    if (entries->size() == 0) {
        delete entries;
        return;
    }
    codec::OwnedValues report(codec::ValueList{new codec::Long(kTimingsReport), entries});
    // The send runs the channel's send path, which measures itself into these very records;
    // they are cleared with the rest once it is done.
    engine->send(0, report.values());
    clearRecords();
}

void StatAggregator::sendNotes() {
    if (notes_.empty()) return;
    SettingsStore* store = engine->getStore();
    if (!store || store->get("error.dump").empty()) return;
    auto* batch = new codec::Array();
    std::size_t total = 0;
    while (!notes_.empty() && total < static_cast<std::size_t>(notesBatch)) {
        total += notes_.front().size();
        batch->add(new codec::String(std::move(notes_.front())));
        notes_.erase(notes_.begin());
    }
    codec::OwnedValues report(codec::ValueList{new codec::Long(kNotesReport), batch});
    engine->send(0, report.values());
}

}  // namespace statclient
