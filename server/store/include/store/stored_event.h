#pragma once
// An event as the store keeps it: with an id that no other front end and no later run of this
// one will give out, so a spool replayed twice can be told apart from new traffic.

#include <cstdint>
#include <string>

#include "events/event.h"

namespace store {

struct EventId {
    std::uint64_t run = 0;  // random, chosen once a process
    std::uint64_t seq = 0;  // counts from 1 within the run

    std::string text() const;  // 32 lower-case hex digits: run then seq
};

// The run id of this process (random, from the system's entropy source).
std::uint64_t processRunId();

struct StoredEvent {
    EventId id;
    events::Event event;
};

}  // namespace store
