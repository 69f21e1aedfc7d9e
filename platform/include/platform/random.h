#pragma once
// Bytes from the operating system's cryptographic random source (getrandom on Linux,
// RtlGenRandom on Windows): for keys that must be unguessable. The kernel's source serves any
// number of threads at once, where a CPU's own seed instruction is one source for the chip.

#include <cstddef>
#include <cstdint>

namespace platform {

// Fills all size bytes; false when the system refused (the bytes are then not to be used).
bool fillRandom(std::uint8_t* out, std::size_t size);

}  // namespace platform
