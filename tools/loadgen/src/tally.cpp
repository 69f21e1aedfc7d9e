#include "tally.h"

#include <algorithm>
#include <cmath>

namespace loadgen {

void Tally::merge(const Tally& o) {
    hellos += o.hellos;
    handshakes += o.handshakes;
    settingsPushes += o.settingsPushes;
    pingsEchoed += o.pingsEchoed;
    for (auto& [k, v] : o.requests) requests[k] += v;
    for (auto& [k, v] : o.commandCodes) commandCodes[k] += v;
    for (auto& [k, v] : o.verdicts) verdicts[k] += v;
    timingEntries += o.timingEntries;
    timingCount += o.timingCount;
    timingTotalMs += o.timingTotalMs;
    timingFailures += o.timingFailures;
    installsDone += o.installsDone;
    held += o.held;
    for (auto& [k, v] : o.failures) failures[k] += v;
    if (!o.lastSettings.empty()) lastSettings = o.lastSettings;
    checkLatencyMs.insert(checkLatencyMs.end(), o.checkLatencyMs.begin(), o.checkLatencyMs.end());
}

double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank: the smallest sample with at least q of all samples at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[rank == 0 ? 0 : std::min(rank, samples.size()) - 1];
}

nlohmann::json Tally::toJson() const {
    using Json = nlohmann::json;
    Json requestsJson = Json::object();
    for (auto& [k, v] : requests) requestsJson[std::to_string(k)] = v;
    Json codesJson = Json::object();
    for (auto& [k, v] : commandCodes) codesJson[std::to_string(k)] = v;
    Json verdictsJson = Json::object();
    for (const char* name : {"confirmed", "rejected", "error", "unanswered"})
        verdictsJson[name] = verdicts.count(name) ? verdicts.at(name) : 0;
    Json settingsJson = Json::array();
    for (auto& [k, v] : lastSettings) settingsJson.push_back(Json::array({k, v}));
    return Json{{"sent",
                 {{"hellos", hellos},
                  {"requests", requestsJson},
                  {"commandCodes", codesJson},
                  {"timings",
                   {{"reports", requests.count(0) ? requests.at(0) : 0},
                    {"entries", timingEntries},
                    {"count", timingCount},
                    {"totalMs", timingTotalMs},
                    {"failures", timingFailures}}}}},
                {"received",
                 {{"handshakes", handshakes},
                  {"settingsPushes", settingsPushes},
                  {"pingsEchoed", pingsEchoed},
                  {"lastSettings", settingsJson},
                  {"checks", verdictsJson}}},
                {"installsDone", installsDone},
                {"held", held},
                {"failures", failures}};
}

}  // namespace loadgen
