#pragma once
#include <cstdint>
#include <vector>

namespace common {
// The growable byte sequence that carries every payload between the layers.
using ByteVector = std::vector<std::uint8_t>;
}  // namespace common
