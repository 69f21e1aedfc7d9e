#pragma once
// Big-endian machine words at any byte address: the codec moves bits a word at a time.

#include <bit>
#include <cstdint>
#include <cstring>

namespace codec {

[[gnu::always_inline]] inline std::uint64_t loadBig64(const std::uint8_t* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

[[gnu::always_inline]] inline std::uint32_t loadBig32(const std::uint8_t* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    return w;
}

[[gnu::always_inline]] inline void storeBig64(std::uint8_t* at, std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(at, &w, 8);
}

}  // namespace codec
