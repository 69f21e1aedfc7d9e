#pragma once
// The client's measurements of itself: counts, summed durations and failures per statistic
// name and phase, reported to the server every 60 s while the primary channel is in session.
// Window thread only: its timer is a thread timer of the thread that made it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "statclient/stats/aggregator_engine.h"
#include "statclient/stats/timing_span.h"

namespace statclient {

struct AggregateRecord {
    std::int32_t count = 0;
    std::int64_t total = 0;  // milliseconds
    std::int32_t failures = 0;
    bool empty() const { return count == 0 && total == 0 && failures == 0; }
};

class StatAggregator {
  public:
    static constexpr std::uint32_t kReportPeriodMs = 60000;
    static constexpr std::int32_t kDefaultLongestSpanMs = 86400000;
    static constexpr std::int32_t kDefaultMostNotes = 10;
    static constexpr std::int32_t kDefaultNotesBatch = 8000;
    // Report arguments: the kind of report after command 0.
    static constexpr std::int64_t kTimingsReport = 4;
    static constexpr std::int64_t kNotesReport = 6;

    // engine may be null (nothing is measured then); it is not owned.
    explicit StatAggregator(AggregatorEngine* engine);
    virtual ~StatAggregator();
    StatAggregator(const StatAggregator&) = delete;
    StatAggregator& operator=(const StatAggregator&) = delete;

    // Null when the statistic has no non-empty setting; the caller owns the span.
    virtual std::unique_ptr<TimingSpan> beginSpan(std::string name);
    // Counts the time since the span began under (span name, phase); the span keeps running.
    virtual void endSpan(TimingSpan* span, std::string phase);
    virtual void failSpan(TimingSpan* span, std::string phase);
    virtual void addNote(std::string text);
    // The session mark, then one report step.
    virtual void flush();
    // As flush, then the report timer is gone for good.
    virtual void flushAndStop();

    // What has been gathered since the last report, for whoever needs to look.
    const std::vector<std::string>& keys() const { return keys_; }
    const AggregateRecord* record(const std::string& key) const;
    const std::vector<std::string>& notes() const { return notes_; }
    bool timerRunning() const { return timerId != 0; }

    static void timerProc(platform::TimerId id);

  private:
    AggregateRecord& lookup(const TimingSpan& span, const std::string& phase);
    void sessionMark();
    void reportStep();
    void sendTimings();
    void sendNotes();
    void killTimer();
    void clearRecords();

    platform::TimerId timerId = 0;  // 0 once killed
    std::vector<std::string> keys_;
    std::vector<AggregateRecord*> records;  // owned, parallel to keys_
    std::vector<std::string> notes_;
    AggregatorEngine* engine;
    std::int32_t longestSpan = kDefaultLongestSpanMs;
    std::int32_t mostNotes = kDefaultMostNotes;
    std::int32_t notesBatch = kDefaultNotesBatch;
};

}  // namespace statclient
