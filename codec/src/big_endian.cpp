#include "codec/big_endian.h"

namespace codec {

std::uint64_t readBigEndian(const common::ByteVector& bytes, std::size_t first,
                            std::int32_t count) {
    std::uint64_t value = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::size_t at = first + static_cast<std::size_t>(i);
        if (at >= bytes.size()) break;
        value = (value << 8) | bytes[at];
    }
    return value;
}

void writeBigEndian(common::ByteVector& bytes, std::size_t first, std::uint64_t value,
                    std::int32_t count) {
    for (std::int32_t i = count - 1; i >= 0; --i) {
        const std::size_t at = first + static_cast<std::size_t>(i);
        if (at < bytes.size()) bytes[at] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace codec
