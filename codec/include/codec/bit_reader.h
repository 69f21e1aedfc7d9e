#pragma once
// Most-significant-bit-first reader over a byte sequence. Running out of input is not an
// error here: reads return -1 (or what they gathered) and print a fixed diagnostic; the
// caller decides what a shortage means. Nothing is ever read outside the input.

#include <cstddef>
#include <cstdint>

#include "codec/big_endian.h"
#include "common/bytes.h"

namespace codec {

class BitReader {
  public:
    // Copies the input.
    explicit BitReader(const common::ByteVector& input);
    // Reads the caller's bytes in place; they must outlive the reader.
    BitReader(const std::uint8_t* data, std::size_t size);
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    // 0 or 1, or -1 when no bits are left.
    std::int32_t readBit();
    // 0 to 255, or -1 when no whole byte is left.
    std::int32_t readByte();
    // The next n bits, first bit highest. n > 64 reads nothing and gives 0; a shortage stops
    // at the last bit and gives the bits gathered so far.
    std::uint64_t readBits(std::int32_t n);
    // Up to n bytes (limited to the bytes still queued).
    common::ByteVector readBytes(std::int32_t n);
    // Overwrites the first bytes of buffer with as many bytes as are queued; the rest keeps
    // its contents.
    void readInto(common::ByteVector& buffer);
    // Reads up to count bytes (limited to the bytes still queued) into out; returns how many.
    std::size_t readBytesInto(std::uint8_t* out, std::size_t count);
    // Bytes not yet taken; a partly read byte does not count.
    std::int32_t remaining() const {
        return static_cast<std::int32_t>(size - static_cast<std::size_t>((position + 7) >> 3));
    }
    // Bits not yet read, the rest of a partly read byte included.
    std::uint64_t bitsLeft() const { return std::uint64_t{size} * 8 - position; }

  private:
    // n is 1 to 64 and at most bitsLeft(); one word load holds up to 56 bits at any offset.
    std::uint64_t take(std::int32_t n) {
        std::uint64_t high = 0;
        if (n > 56) {
            high = takeWithin(n - 32) << 32;
            n = 32;
        }
        return high | takeWithin(n);
    }
    std::uint64_t takeWithin(std::int32_t n) {
        const auto at = static_cast<std::size_t>(position >> 3);
        const std::uint64_t word = at + 8 <= size ? loadBig64(data + at) : wordAtEnd(at);
        const std::uint64_t bits = (word << (position & 7)) >> (64 - n);
        position += static_cast<std::uint64_t>(n);
        return bits;
    }
    // Eight bytes from byteIndex near the end, first byte highest; bytes past it read as zero.
    std::uint64_t wordAtEnd(std::size_t byteIndex) const;

    common::ByteVector copy;
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t position = 0;  // bits consumed
};

}  // namespace codec
