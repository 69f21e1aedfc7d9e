#include "codec/bit_writer.h"

#include <cstring>

namespace codec {

namespace {
// The smallest storage a writer grows to, so that short messages grow once.
constexpr std::size_t kFirstStorage = 64;
}  // namespace

void BitWriter::ensure(std::size_t bytes) {
    if (bytes <= storage.size()) return;
    std::size_t grown = storage.size() * 2;
    if (grown < bytes) grown = bytes;
    if (grown < kFirstStorage) grown = kFirstStorage;
    storage.resize(grown);
}

void BitWriter::flushWholeBytes() {
    // Only called when pendingBits is a multiple of 8 (1 to 7 bytes): a whole word goes out
    // and only its leading bytes count; the rest is overwritten later.
    const std::size_t bytes = static_cast<std::size_t>(pendingBits / 8);
    const std::size_t at = used;
    storeWord(pending << (64 - pendingBits));
    used = at + bytes;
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
        if (pendingBits) flushWholeBytes();
        ensure(used + count + 8);
        std::memcpy(storage.data() + used, data, count);
        used += count;
        return;
    }
    // Inside a byte: eight bytes a word, then the last 1 to 7 together.
    for (; count >= 8; data += 8, count -= 8) writeBits(loadBig64(data), 64);
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < count; ++i) tail = (tail << 8) | data[i];
    writeBits(tail, static_cast<std::int32_t>(count * 8));
}

std::int32_t BitWriter::append(const BitWriter& other) {
    writeBytes(other.storage.data(), other.used);
    writeBits(other.pending, other.pendingBits);
    return other.bitCount();
}

common::ByteVector BitWriter::toBytes() const {
    const std::size_t tailBytes = static_cast<std::size_t>((pendingBits + 7) / 8);
    common::ByteVector out(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(used));
    // The pending bits, left-aligned and padded with zero bits.
    std::uint64_t padded = tailBytes ? pending << (64 - pendingBits) : 0;
    for (std::size_t i = 0; i < tailBytes; ++i, padded <<= 8)
        out.push_back(static_cast<std::uint8_t>(padded >> 56));
    return out;
}

}  // namespace codec
