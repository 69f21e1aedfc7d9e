#pragma once
// Big-endian helpers shared by the value codec and the packet framing.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace codec {

// Significant bits of value: 0 for 0, 9 for 256, 64 when the top bit is set.
inline std::int32_t bitLength(std::uint64_t value) {
    return static_cast<std::int32_t>(std::bit_width(value));
}

// The count bytes from first, first byte most significant; bytes outside the vector count as
// absent, so an empty vector gives 0.
std::uint64_t readBigEndian(const common::ByteVector& bytes, std::size_t first, std::int32_t count);
// Stores the count low bytes of value from first, most significant first; count <= 0 stores
// nothing, and bytes that would fall outside the vector are not written.
void writeBigEndian(common::ByteVector& bytes, std::size_t first, std::uint64_t value,
                    std::int32_t count);

// Eight bytes at any address as one number, first byte highest: the bit cursors move bits a
// word at a time.
inline std::uint64_t loadBig64(const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
}

inline void storeBig64(std::uint8_t* at, std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(at, &word, sizeof word);
}

}  // namespace codec
