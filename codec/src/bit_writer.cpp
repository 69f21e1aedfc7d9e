#include "codec/bit_writer.h"

#include <bit>
#include <cstring>

namespace codec {

namespace {

inline void storeWord(std::uint8_t* at, std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(at, &word, 8);
}

inline std::uint64_t loadWord(const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
}

}  // namespace

void BitWriter::spill(std::uint64_t value, std::int32_t n) {
    // pendingBits + n >= 64: one full word goes out, the low rest stays pending.
    const std::int32_t taken = 64 - pendingBits;
    const std::int32_t rest = n - taken;
    const std::uint64_t word = pendingBits == 0 ? value : (pending << taken) | (value >> rest);
    const std::size_t at = full.size();
    full.resize(at + 8);
    storeWord(full.data() + at, word);
    pending = rest == 0 ? 0 : value & ((std::uint64_t{1} << rest) - 1);
    pendingBits = rest;
}

void BitWriter::flushWholeBytes() {
    // Only called when pendingBits is a multiple of 8.
    for (std::int32_t shift = pendingBits - 8; shift >= 0; shift -= 8)
        full.push_back(static_cast<std::uint8_t>(pending >> shift));
    pending = 0;
    pendingBits = 0;
}

void BitWriter::writeBytes(const common::ByteVector& data, std::int32_t n) {
    if (n <= 0) return;
    std::size_t count = static_cast<std::size_t>(n);
    if (count > data.size()) count = data.size();
    writeBytes(data.data(), count);
}

void BitWriter::writeBytes(const std::uint8_t* data, std::size_t count) {
    if (count == 0) return;
    if ((pendingBits & 7) == 0) {
        flushWholeBytes();
        full.insert(full.end(), data, data + count);
        return;
    }
    while (count >= 8) {
        writeBits(loadWord(data), 64);
        data += 8;
        count -= 8;
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < count; ++i) tail = (tail << 8) | data[i];
    writeBits(tail, static_cast<std::int32_t>(count * 8));
}

std::int32_t BitWriter::append(const BitWriter& other) {
    writeBytes(other.full.data(), other.full.size());
    writeBits(other.pending, other.pendingBits);
    return other.bitCount();
}

void BitWriter::copyTo(common::ByteVector& out) const {
    const std::size_t tailBytes = static_cast<std::size_t>((pendingBits + 7) / 8);
    out.resize(full.size() + tailBytes);
    if (!full.empty()) std::memcpy(out.data(), full.data(), full.size());
    if (tailBytes) {
        const std::uint64_t padded = pending
                                     << (tailBytes * 8 - static_cast<std::size_t>(pendingBits));
        std::uint8_t* at = out.data() + full.size();
        for (std::size_t i = 0; i < tailBytes; ++i)
            at[i] = static_cast<std::uint8_t>(padded >> (8 * (tailBytes - 1 - i)));
    }
}

common::ByteVector BitWriter::toBytes() const {
    common::ByteVector out;
    copyTo(out);
    return out;
}

}  // namespace codec
