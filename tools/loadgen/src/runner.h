#pragma once
// Drives many dialogues at once over real loopback sockets: a few threads, each with its own
// event loop, each keeping its share of the dialogues in flight.

#include "options.h"
#include "tally.h"

namespace loadgen {

struct RunResult {
    Tally tally;
    double seconds = 0;  // from the first connect to the last dialogue's end
};

// Options::installs whole install dialogues, Options::concurrency at a time.
RunResult runInstalls(const Options& options);
// Options::hold sessions opened (Options::concurrency at a time), held idle for
// Options::holdSeconds once all are open, then closed. onHeld runs once when all are open.
RunResult runHold(const Options& options, void (*onHeld)(std::int64_t held));

}  // namespace loadgen
