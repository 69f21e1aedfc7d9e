#include "codec/bit_writer.h"

#include "codec/word_io.h"

#include <bit>
#include <cstring>

namespace codec {

namespace {}  // namespace

void BitWriter::ensure(std::size_t bytes) {
    if (bytes <= storage.size()) return;
    std::size_t grown = storage.size() * 2;
    if (grown < bytes) grown = bytes;
    if (grown < 64) grown = 64;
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
    if (count >= 8) {
        // Whole words with the bit offset fixed: each word out is the pending bits followed
        // by the top of the next eight input bytes. Kept in locals so the byte stores cannot
        // make the compiler reload the writer's fields.
        ensure(used + count + 8);
        const std::int32_t bits = pendingBits;  // 1 to 63, not a multiple of 8
        const std::int32_t taken = 64 - bits;
        const std::uint64_t lowMask = (std::uint64_t{1} << bits) - 1;
        std::uint64_t acc = pending;
        std::uint8_t* out = storage.data() + used;
        do {
            const std::uint64_t next = loadBig64(data);
            storeBig64(out, (acc << taken) | (next >> bits));
            out += 8;
            acc = next & lowMask;
            data += 8;
            count -= 8;
        } while (count >= 8);
        pending = acc;
        used = static_cast<std::size_t>(out - storage.data());
        if (count == 0) return;
    }
    // The last 1 to 7 bytes, gathered in a register (4 + 2 + 1 loads).
    std::uint64_t tail = 0;
    if (count & 4) {
        tail = loadBig32(data);
        data += 4;
    }
    if (count & 2) {
        tail = (tail << 16) | (std::uint64_t{data[0]} << 8) | data[1];
        data += 2;
    }
    if (count & 1) tail = (tail << 8) | data[0];
    writeBits(tail, static_cast<std::int32_t>(count * 8));
}

std::int32_t BitWriter::append(const BitWriter& other) {
    writeBytes(other.storage.data(), other.used);
    writeBits(other.pending, other.pendingBits);
    return other.bitCount();
}

void BitWriter::copyTo(common::ByteVector& out) const {
    const std::size_t tailBytes = static_cast<std::size_t>((pendingBits + 7) / 8);
    out.resize(used + tailBytes);
    if (used) std::memcpy(out.data(), storage.data(), used);
    if (tailBytes) {
        const std::uint64_t padded = pending
                                     << (tailBytes * 8 - static_cast<std::size_t>(pendingBits));
        std::uint8_t* at = out.data() + used;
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
