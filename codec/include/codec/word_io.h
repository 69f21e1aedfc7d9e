#pragma once
// Big-endian machine words at any byte address: the codec moves bits a word at a time.

#include <bit>
#include <cstddef>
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

// Eight bytes of data from byteIndex, first byte highest; bytes past size read as zero and
// are never touched. The tail is out of line: readers reach it only near the end.
std::uint64_t loadBig64Tail(const std::uint8_t* data, std::size_t size, std::size_t byteIndex);
[[gnu::always_inline]] inline std::uint64_t loadBig64Within(const std::uint8_t* data,
                                                            std::size_t size,
                                                            std::size_t byteIndex) {
    if (byteIndex + 8 <= size) return loadBig64(data + byteIndex);
    return loadBig64Tail(data, size, byteIndex);
}

// Eight output bytes from in[0..8] read at a bit offset of 0 to 7 (in[8] must exist).
[[gnu::always_inline]] inline void storeShifted(std::uint8_t* out, const std::uint8_t* in,
                                                unsigned offset) {
    storeBig64(out, (loadBig64(in) << offset) | (in[8] >> (8 - offset)));
}

}  // namespace codec
