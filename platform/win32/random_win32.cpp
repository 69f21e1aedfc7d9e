#include "platform/random.h"

#include <windows.h>
// clang-format off: ntsecapi.h needs windows.h first.
#include <ntsecapi.h>
// clang-format on

#include <algorithm>

namespace platform {

bool fillRandom(std::uint8_t* out, std::size_t size) {
    // RtlGenRandom takes a 32-bit length.
    constexpr std::size_t kChunk = 1u << 30;
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(kChunk, size - done);
        if (!RtlGenRandom(out + done, static_cast<ULONG>(n))) return false;
        done += n;
    }
    return true;
}

}  // namespace platform
