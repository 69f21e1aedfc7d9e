#include "codec/word_io.h"

namespace codec {

std::uint64_t loadBig64Tail(const std::uint8_t* data, std::size_t size, std::size_t byteIndex) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        word <<= 8;
        if (byteIndex + i < size) word |= data[byteIndex + i];
    }
    return word;
}

}  // namespace codec
