#include "random_key.h"

#include <random>

namespace protocol {

common::ByteVector randomKey(std::size_t size) {
    // One device a thread: the connections of several I/O threads never wait for each other.
    thread_local std::random_device source;
    common::ByteVector out(size);
    constexpr std::size_t kWordBytes = sizeof(unsigned);
    for (std::size_t i = 0; i < size; i += kWordBytes) {
        const unsigned word = source();
        for (std::size_t k = 0; k < kWordBytes && i + k < size; ++k)
            out[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return out;
}

}  // namespace protocol
