#pragma once
// What one run sent and what came back, summed over its dialogues, so a test can compare it
// with what the server recorded.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace loadgen {

struct Tally {
    std::int64_t hellos = 0;
    std::int64_t handshakes = 0;
    std::int64_t settingsPushes = 0;
    std::int64_t pingsEchoed = 0;
    std::map<std::int64_t, std::int64_t> requests;      // command number → requests sent
    std::map<std::int64_t, std::int64_t> commandCodes;  // 117's code → requests sent
    std::map<std::string, std::int64_t> verdicts;       // confirmed, rejected, error, unanswered
    std::int64_t timingEntries = 0;
    std::int64_t timingCount = 0;
    std::int64_t timingTotalMs = 0;
    std::int64_t timingFailures = 0;
    std::int64_t installsDone = 0;
    std::int64_t held = 0;
    std::map<std::string, std::int64_t> failures;  // why a dialogue ended early → how often
    std::vector<double> checkLatencyMs;            // send of 118 to its answer
    // The pairs of a settings push, as the last dialogue to receive one got them.
    std::vector<std::pair<std::string, std::string>> lastSettings;

    void merge(const Tally& other);
    // The sent part and the outcome, as printed by zenk-loadgen.
    nlohmann::json toJson() const;
};

// The value at quantile q (0..1) of the sorted samples, 0 when there are none.
double quantile(std::vector<double> samples, double q);

}  // namespace loadgen
