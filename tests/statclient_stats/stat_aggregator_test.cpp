#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/value.h"
#include "platform/testing/virtual_loop.h"
#include "statclient/settings/settings_store.h"
#include "statclient/stats/stat_aggregator.h"

namespace statclient {
namespace {

using platform::testing::ScopedVirtualLoop;

// An engine with a store, a primary channel state to set by hand and a send that, like the
// channel's send path, measures its own serialization into the same aggregator.
class FakeEngine : public AggregatorEngine {
  public:
    SettingsStore* getStore() override { return &store; }
    int getState(ChannelIndex channel) override {
        return channel == ChannelIndex::Primary ? primaryState : kNoChannelState;
    }
    TimingSpan* primaryConnectionSpan() override { return connectionSpan.get(); }
    void send(std::int32_t command, const codec::ValueList& values) override {
        sent.push_back(std::to_string(command) + " " + codec::describeValues(values));
        if (sendEndsSession) primaryState = 0;  // as when the write fails and the link drops
        if (aggregator) {
            auto span = aggregator->beginSpan("stat.serialization");
            aggregator->endSpan(span.get(), "pack");
        }
    }

    SettingsStore store{nullptr};
    int primaryState = 2;
    bool sendEndsSession = false;
    std::unique_ptr<TimingSpan> connectionSpan;
    StatAggregator* aggregator = nullptr;
    std::vector<std::string> sent;
};

class AggregatorTest : public ::testing::Test {
  protected:
    AggregatorTest() { engine.aggregator = &aggregator; }

    ScopedVirtualLoop loop;
    FakeEngine engine;
    StatAggregator aggregator{&engine};
};

TEST_F(AggregatorTest, MeasuresNothingWithoutANonEmptySetting) {
    EXPECT_EQ(aggregator.beginSpan("stat.connection"), nullptr);
    engine.store.set("stat.connection", "");
    EXPECT_EQ(aggregator.beginSpan("stat.connection"), nullptr);
    aggregator.endSpan(nullptr, "connect");
    aggregator.failSpan(nullptr, "connect");
    aggregator.flush();
    EXPECT_TRUE(aggregator.keys().empty());
    EXPECT_TRUE(engine.sent.empty());

    StatAggregator orphan(nullptr);
    EXPECT_EQ(orphan.beginSpan("stat.connection"), nullptr);
}

TEST_F(AggregatorTest, SpansKeepRunningAcrossEnds) {
    engine.store.set("stat.connection", "conn");
    auto span = aggregator.beginSpan("stat.connection");
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->name(), "conn");
    loop->advance(40);
    aggregator.endSpan(span.get(), "connect");
    loop->advance(60);
    aggregator.endSpan(span.get(), "connect");
    aggregator.failSpan(span.get(), "handshake");
    const AggregateRecord* connect = aggregator.record("conn|connect");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->count, 2);
    EXPECT_EQ(connect->total, 140);
    EXPECT_EQ(connect->failures, 0);
    EXPECT_EQ(aggregator.record("conn|handshake")->failures, 1);
    EXPECT_EQ(aggregator.keys(), (std::vector<std::string>{"conn|connect", "conn|handshake"}));
}

TEST_F(AggregatorTest, DropsNegativeAndOverLongTimes) {
    const std::int64_t now = static_cast<std::int64_t>(loop->nowMs());
    TimingSpan future("x", now + 200);  // as when the clock fell back under a running span
    TimingSpan dayOld("x", now - 86400001);
    TimingSpan justADay("x", now - 86400000);
    aggregator.endSpan(&future, "p");
    aggregator.endSpan(&dayOld, "p");
    EXPECT_EQ(aggregator.record("x|p"), nullptr);
    aggregator.endSpan(&justADay, "p");
    EXPECT_EQ(aggregator.record("x|p")->count, 1);
}

TEST_F(AggregatorTest, ReportsAndClearsIncludingWhatItsOwnSendAdded) {
    engine.store.set("stat.serialization", "ser");
    auto span = aggregator.beginSpan("stat.serialization");
    loop->advance(7);
    aggregator.endSpan(span.get(), "pack");
    aggregator.failSpan(span.get(), "unpack");

    loop->advance(StatAggregator::kReportPeriodMs - 7);
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_EQ(
        engine.sent[0],
        "0 [Long 4, Array[Array[Array[String \"ser\", String \"pack\"], GLongArray[1, 7, 0]], "
        "Array[Array[String \"ser\", String \"unpack\"], GLongArray[0, 0, 1]]]]");
    // The report's own serialization was measured during the send, and cleared with the rest.
    EXPECT_TRUE(aggregator.keys().empty());

    loop->advance(StatAggregator::kReportPeriodMs);
    EXPECT_EQ(engine.sent.size(), 1u);
}

TEST_F(AggregatorTest, SplitsTheKeyAtItsLastBar) {
    engine.store.set("stat.connection", "site|conn");
    auto span = aggregator.beginSpan("stat.connection");
    aggregator.failSpan(span.get(), "handshake");
    aggregator.flush();
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_NE(engine.sent[0].find("Array[String \"site|conn\", String \"handshake\"]"),
              std::string::npos)
        << engine.sent[0];
}

TEST_F(AggregatorTest, OutsideTheSessionNothingIsSentAndNothingCleared) {
    engine.store.set("stat.connection", "conn");
    engine.store.set("error.dump", "1");
    auto span = aggregator.beginSpan("stat.connection");
    aggregator.failSpan(span.get(), "handshake");
    aggregator.addNote("kept");
    for (int state : {0, 1}) {
        engine.primaryState = state;
        loop->advance(StatAggregator::kReportPeriodMs);
        aggregator.flush();
    }
    EXPECT_TRUE(engine.sent.empty());
    EXPECT_EQ(aggregator.record("conn|handshake")->failures, 1);
    EXPECT_EQ(aggregator.notes().size(), 1u);
}

TEST_F(AggregatorTest, NotesWaitWhenTheTimingsReportEndedTheSession) {
    engine.store.set("stat.connection", "conn");
    engine.store.set("error.dump", "1");
    auto span = aggregator.beginSpan("stat.connection");
    aggregator.failSpan(span.get(), "handshake");
    aggregator.addNote("kept");
    engine.sendEndsSession = true;
    aggregator.flush();
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_EQ(engine.sent[0].rfind("0 [Long 4", 0), 0u);
    EXPECT_EQ(aggregator.notes(), (std::vector<std::string>{"kept"}));

    engine.sendEndsSession = false;
    engine.primaryState = 2;
    aggregator.flush();
    ASSERT_EQ(engine.sent.size(), 2u);
    EXPECT_EQ(engine.sent[1], "0 [Long 6, Array[String \"kept\"]]");
}

TEST_F(AggregatorTest, RecordsOfADayOrMoreAreNotReportedButClearedWithTheOthers) {
    const std::int64_t now = static_cast<std::int64_t>(loop->nowMs());
    TimingSpan longOne("long", now - 50000000);
    aggregator.endSpan(&longOne, "p");
    aggregator.endSpan(&longOne, "p");  // 100,000,000 ms in all
    aggregator.flush();
    EXPECT_TRUE(engine.sent.empty());
    ASSERT_NE(aggregator.record("long|p"), nullptr);

    TimingSpan shortOne("short", now);
    aggregator.endSpan(&shortOne, "p");
    aggregator.flush();
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_EQ(engine.sent[0].find("long"), std::string::npos);
    EXPECT_EQ(aggregator.record("long|p"), nullptr);
}

TEST_F(AggregatorTest, FlushAddsTheRunningSessionOnce) {
    engine.store.set("stat.connection", "conn");
    engine.connectionSpan = aggregator.beginSpan("stat.connection");
    loop->advance(500);
    aggregator.flush();
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_NE(engine.sent[0].find("String \"session\"], GLongArray[1, 500, 0]"), std::string::npos)
        << engine.sent[0];
    // The timer's own step adds no session mark.
    loop->advance(StatAggregator::kReportPeriodMs);
    EXPECT_EQ(engine.sent.size(), 1u);
}

TEST_F(AggregatorTest, ElevenNotesKeepTen) {
    for (int i = 0; i < 11; ++i) aggregator.addNote("note " + std::to_string(i));
    ASSERT_EQ(aggregator.notes().size(), 10u);
    EXPECT_EQ(aggregator.notes().back(), "note 9");
}

TEST_F(AggregatorTest, NotesGoOutInBatchesOfAboutEightThousandCharacters) {
    aggregator.addNote(std::string(5000, 'a'));
    aggregator.addNote(std::string(4000, 'b'));
    aggregator.addNote("ten chars!");
    aggregator.flush();
    EXPECT_TRUE(engine.sent.empty()) << "notes wait for error.dump";

    engine.store.set("error.dump", "1");
    aggregator.flush();
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_EQ(engine.sent[0].rfind("0 [Long 6, Array[String \"aaa", 0), 0u);
    EXPECT_NE(engine.sent[0].find("String \"bbb"), std::string::npos);
    EXPECT_EQ(engine.sent[0].find("ten chars!"), std::string::npos);

    loop->advance(StatAggregator::kReportPeriodMs);
    ASSERT_EQ(engine.sent.size(), 2u);
    EXPECT_EQ(engine.sent[1], "0 [Long 6, Array[String \"ten chars!\"]]");
    EXPECT_TRUE(aggregator.notes().empty());
}

TEST_F(AggregatorTest, FlushAndStopSendsALastReportAndEndsTheTimer) {
    engine.store.set("stat.connection", "conn");
    auto span = aggregator.beginSpan("stat.connection");
    aggregator.failSpan(span.get(), "handshake");
    ASSERT_TRUE(aggregator.timerRunning());
    const std::size_t timers = loop->activeTimers();
    aggregator.flushAndStop();
    EXPECT_EQ(engine.sent.size(), 1u);
    EXPECT_FALSE(aggregator.timerRunning());
    EXPECT_EQ(loop->activeTimers(), timers - 1);

    aggregator.failSpan(span.get(), "handshake");
    loop->advance(3 * StatAggregator::kReportPeriodMs);
    EXPECT_EQ(engine.sent.size(), 1u);
}

TEST(AggregatorTimer, EachTimerReportsForItsOwnAggregatorAndDiesWithIt) {
    ScopedVirtualLoop loop;
    FakeEngine first, second;
    first.store.set("stat.connection", "one");
    second.store.set("stat.connection", "two");
    auto a = std::make_unique<StatAggregator>(&first);
    StatAggregator b(&second);
    auto spanA = a->beginSpan("stat.connection");
    auto spanB = b.beginSpan("stat.connection");
    a->failSpan(spanA.get(), "x");
    b.failSpan(spanB.get(), "x");
    a.reset();
    EXPECT_EQ(loop->activeTimers(), 1u);
    loop->advance(StatAggregator::kReportPeriodMs);
    EXPECT_TRUE(first.sent.empty());
    ASSERT_EQ(second.sent.size(), 1u);
    EXPECT_NE(second.sent[0].find("\"two\""), std::string::npos);
    StatAggregator::timerProc(12345);  // an id nobody registered is ignored
}

TEST(AggregatorTimer, AFailedTimerStartLeavesAWorkingAggregator) {
    ScopedVirtualLoop loop;
    loop->failNextSetTimers(1);
    FakeEngine engine;
    engine.store.set("stat.connection", "conn");
    StatAggregator aggregator(&engine);
    EXPECT_FALSE(aggregator.timerRunning());
    auto span = aggregator.beginSpan("stat.connection");
    aggregator.failSpan(span.get(), "x");
    aggregator.flushAndStop();
    EXPECT_EQ(engine.sent.size(), 1u);
}

}  // namespace
}  // namespace statclient
