#pragma once
// Bytes of a repeatable pseudo-random pattern: a body in which a shifted, cut or doubled block
// does not pass for the right one.

#include <cstddef>
#include <string>

namespace platform::testing {

inline std::string patternBytes(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace platform::testing
