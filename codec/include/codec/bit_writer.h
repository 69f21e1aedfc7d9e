#pragma once
// Most-significant-bit-first writer: values follow one another with no padding, so a field
// may start at any bit. Bits gather in a 64-bit word that goes out eight bytes at a time.

#include <cstddef>
#include <cstdint>

#include "codec/big_endian.h"
#include "common/bytes.h"

namespace codec {

class BitWriter {
  public:
    BitWriter() = default;

    void writeBit(bool bit) { writeBits(bit ? 1u : 0u, 1); }
    void writeByte(std::uint8_t value) { writeBits(value, 8); }
    // The n low bits of value, highest first; n outside 1..64 writes nothing.
    void writeBits(std::uint64_t value, std::int32_t n) {
        if (n <= 0 || n > 64) return;
        if (n < 64) value &= (std::uint64_t{1} << n) - 1;
        if (pendingBits + n < 64) {
            pending = (pending << n) | value;
            pendingBits += n;
            return;
        }
        // One full word goes out, the low rest stays pending.
        const std::int32_t taken = 64 - pendingBits;
        const std::int32_t rest = n - taken;
        storeWord(pendingBits == 0 ? value : (pending << taken) | (value >> rest));
        pending = rest == 0 ? 0 : value & ((std::uint64_t{1} << rest) - 1);
        pendingBits = rest;
    }
    void writeBytes(const common::ByteVector& data) { writeBytes(data.data(), data.size()); }
    // The first n bytes of data (all of them when n is larger); n <= 0 writes nothing.
    void writeBytes(const common::ByteVector& data, std::int32_t n);
    void writeBytes(const std::uint8_t* data, std::size_t count);
    // Appends exactly the bits the other writer holds; returns their number.
    std::int32_t append(const BitWriter& other);

    // Bits used in the last byte, 0 to 7 (0: the last byte is full or nothing was written).
    std::int32_t bitPosition() const { return static_cast<std::int32_t>(bitTotal() & 7); }
    std::int32_t bitCount() const { return static_cast<std::int32_t>(bitTotal()); }
    std::uint64_t bitTotal() const {
        return std::uint64_t{used} * 8 + static_cast<std::uint32_t>(pendingBits);
    }
    // The bytes written, the last one padded with zero bits.
    common::ByteVector toBytes() const;

    // Starts over, keeping the storage.
    void clear() {
        used = 0;
        pending = 0;
        pendingBits = 0;
    }
    void reserveBits(std::uint64_t bits) { ensure(static_cast<std::size_t>(bits / 8) + 16); }

  private:
    void storeWord(std::uint64_t word) {
        if (used + 8 > storage.size()) ensure(used + 8);
        storeBig64(storage.data() + used, word);
        used += 8;
    }
    void ensure(std::size_t bytes);
    void flushWholeBytes();

    common::ByteVector storage;  // complete bytes in [0, used); the rest is room to grow
    std::size_t used = 0;
    std::uint64_t pending = 0;     // the last pendingBits bits, right-aligned
    std::int32_t pendingBits = 0;  // 0 to 63
};

}  // namespace codec
