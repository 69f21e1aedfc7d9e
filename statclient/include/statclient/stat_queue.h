#pragma once
// Records and commands from any thread, handed to the engine on the window thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/periodic_timer.h"

namespace statclient {

class Engine;
class StatClientApi;
class TimingSpan;

class StatQueue {
  public:
    static constexpr std::uint32_t kPumpPeriodMs = 100;

    // Starts the pump timer on the current loop. Commands go out through client's
    // sendRequest (not owned; the StatClient that embeds this queue).
    explicit StatQueue(StatClientApi* client);
    ~StatQueue();
    StatQueue(const StatQueue&) = delete;
    StatQueue& operator=(const StatQueue&) = delete;

    // Any thread; never fail, never wait for anything but the lock.
    void pushRecord(std::string name, std::string value);
    void pushCommand(std::int32_t code, std::int32_t word);

    // Null before the first start, or when the statistic is not configured.
    TimingSpan* beginTiming(std::string name);
    void endTiming(TimingSpan* span, std::string phase);
    void endTimingFailed(TimingSpan* span, std::string phase);

    // Window thread: every record becomes one counted occurrence, every command a request 117.
    void pump();
    void stopPump() { pumpTimer->stop(); }
    bool pumping() const { return pumpTimer->isRunning(); }

    void setEngine(Engine* e) { engine = e; }

  private:
    static void onPumpTick(void* context);

    Engine* engine = nullptr;  // not owned
    common::PeriodicTimer* pumpTimer;
    std::mutex lock;  // guards the two lists
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<std::pair<std::int32_t, std::int32_t>> commands;
    StatClientApi* client;
};

}  // namespace statclient
