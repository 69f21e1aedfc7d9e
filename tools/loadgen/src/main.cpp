// zenk-loadgen: measures a statistics server with many installer dialogues over loopback and
// prints, as one JSON document on standard output, what it sent and how fast it was answered.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "options.h"
#include "runner.h"

namespace {

constexpr int kExitBadOptions = 2;

void announceHeld(std::int64_t held) {
    // On standard error, so a script can read the server's memory while the sessions are open.
    std::fprintf(stderr, "{\"held\":%lld}\n", static_cast<long long>(held));
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error, help;
    const auto options = loadgen::parseOptions(argc, argv, error, help);
    if (!options) {
        if (!help.empty()) {
            std::cout << help;
            return 0;
        }
        std::cerr << "zenk-loadgen: " << error << "\n";
        return kExitBadOptions;
    }
    using Json = nlohmann::json;
    const bool hold = options->hold > 0;
    const loadgen::RunResult result =
        hold ? loadgen::runHold(*options, announceHeld) : loadgen::runInstalls(*options);
    const loadgen::Tally& t = result.tally;

    Json out = t.toJson();
    out["mode"] = hold ? "hold" : "install";
    out["seconds"] = result.seconds;
    out["concurrency"] = options->concurrency;
    if (hold) {
        out["holdRequested"] = options->hold;
    } else {
        out["installsRequested"] = options->installs;
        out["rateRequested"] = options->rate;
        out["installsPerSecond"] =
            result.seconds > 0 ? static_cast<double>(t.installsDone) / result.seconds : 0.0;
        out["checkMs"] = {{"samples", t.checkLatencyMs.size()},
                          {"p50", loadgen::quantile(t.checkLatencyMs, 0.50)},
                          {"p99", loadgen::quantile(t.checkLatencyMs, 0.99)},
                          {"max", loadgen::quantile(t.checkLatencyMs, 1.0)}};
    }
    std::cout << out.dump() << "\n";
    const bool complete = hold ? t.held == options->hold : t.installsDone == options->installs;
    return complete && t.failures.empty() ? 0 : 1;
}
