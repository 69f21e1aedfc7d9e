#include "store/stored_event.h"

#include <cstdio>
#include <random>

namespace store {

std::string EventId::text() const {
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(run),
                  static_cast<unsigned long long>(seq));
    return out;
}

std::uint64_t processRunId() {
    static const std::uint64_t id = [] {
        std::random_device entropy;  // the system's entropy source on Linux
        std::uint64_t v = 0;
        while (v == 0) v = (std::uint64_t{entropy()} << 32) ^ entropy();
        return v;
    }();
    return id;
}

}  // namespace store
