#pragma once
// Most-significant-bit-first reader over a byte sequence. Running out of input is not an
// error here: reads return -1 (or what they gathered) and print a fixed diagnostic; the
// caller decides what a shortage means. Nothing is ever read outside the input.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/word_io.h"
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
    std::int32_t readBit() {
        return bitsLeft() > 0 ? static_cast<std::int32_t>(take(1)) : readBitSlow();
    }
    // 0 to 255, or -1 when no whole byte is left.
    std::int32_t readByte() {
        return bitsLeft() >= 8 ? static_cast<std::int32_t>(take(8)) : readByteSlow();
    }
    // The next n bits, first bit highest. n > 64 reads nothing and gives 0; a shortage stops
    // at the last bit and gives the bits gathered so far.
    std::uint64_t readBits(std::int32_t n) {
        if (n > 0 && n <= 64 && static_cast<std::uint64_t>(n) <= bitsLeft()) return take(n);
        return readBitsSlow(n);
    }
    // Up to n bytes (limited to the bytes still queued).
    common::ByteVector readBytes(std::int32_t n);
    // Overwrites the first bytes of buffer with as many bytes as are queued; the rest keeps
    // its contents.
    void readInto(common::ByteVector& buffer);
    // Reads up to count bytes (limited to the bytes still queued) into out; returns how many.
    std::size_t readBytesInto(std::uint8_t* out, std::size_t count);
    // readBytesInto for an out that has room bytes writable (room >= count): bytes past count
    // may be overwritten, so short runs go out a whole word at a time.
    std::size_t readBytesPadded(std::uint8_t* out, std::size_t count, std::size_t room);
    // Bytes not yet taken; a partly read byte does not count.
    std::int32_t remaining() const {
        return static_cast<std::int32_t>(size - static_cast<std::size_t>((position + 7) >> 3));
    }
    // Bits not yet read, the rest of a partly read byte included.
    std::uint64_t bitsLeft() const { return std::uint64_t{size} * 8 - position; }
    // The next bits, first bit highest; at least 57 of them are input when bitsLeft() >= 64
    // (past the end they read as zero). For readers that take several short fields at once.
    std::uint64_t window() const {
        return peekWord(static_cast<std::size_t>(position >> 3)) << (position & 7);
    }
    // Moves on by n bits, n at most bitsLeft().
    void skip(std::uint32_t n) { position += n; }
    // 0 to 7: bits already read from the current byte.
    std::int32_t bitPosition() const { return static_cast<std::int32_t>(position & 7); }

  private:
    std::uint64_t readBitsSlow(std::int32_t n);
    std::int32_t readBitSlow();
    std::int32_t readByteSlow();
    std::uint64_t peekWord(std::size_t byteIndex) const {
        return loadBig64Within(data, size, byteIndex);
    }
    // n is 1 to 64 and at most bitsLeft().
    // Not recursive, so that it is inlined into every caller.
    std::uint64_t take(std::int32_t n) {
        if (n > 56) {
            const std::uint64_t high = takeShort(n - 32);
            return (high << 32) | takeShort(32);
        }
        return takeShort(n);
    }
    // n is 1 to 56: one window load always holds them.
    std::uint64_t takeShort(std::int32_t n) {
        const std::uint64_t word = peekWord(static_cast<std::size_t>(position >> 3));
        const auto offset = static_cast<std::int32_t>(position & 7);
        position += static_cast<std::uint64_t>(n);
        return (word << offset) >> (64 - n);
    }

    common::ByteVector copy;
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t position = 0;  // bits consumed
};

}  // namespace codec
