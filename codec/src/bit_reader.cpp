#include "codec/bit_reader.h"

#include "codec/word_io.h"

#include <bit>
#include <cstring>

#include "codec/diagnostics.h"

namespace codec {

namespace {
constexpr const char* kInput1 = "                          INPUT1==0";
constexpr const char* kInput2 = "                          INPUT2==0";
constexpr const char* kInput3 = "                          INPUT3==0";
constexpr const char* kWrongBitsCount = "Wrong bits count=";
}  // namespace

BitReader::BitReader(const common::ByteVector& input)
    : copy(input), data(copy.data()), size(copy.size()) {}

BitReader::BitReader(const std::uint8_t* bytes, std::size_t count)
    : data(count ? bytes : nullptr), size(bytes ? count : 0) {}

std::int32_t BitReader::readBitSlow() {
    if (bitsLeft() == 0) {
        printDiagnostic(kInput3);
        return -1;
    }
    return static_cast<std::int32_t>(take(1));
}

std::int32_t BitReader::readByteSlow() {
    if (bitsLeft() < 8) {
        // Either nothing is left at a byte boundary, or the current byte has no successor.
        printDiagnostic((position & 7) == 0 ? kInput1 : kInput2);
        return -1;
    }
    return static_cast<std::int32_t>(take(8));
}

std::uint64_t BitReader::readBitsSlow(std::int32_t n) {
    if (n > 64) {
        printDiagnostic(kWrongBitsCount);
        return 0;
    }
    if (n <= 0) return 0;
    const std::uint64_t left = bitsLeft();
    if (static_cast<std::uint64_t>(n) <= left) return take(n);
    // A shortage ends at a byte boundary: what is there, then the failed bit read.
    const std::uint64_t gathered = left ? take(static_cast<std::int32_t>(left)) : 0;
    printDiagnostic(kInput3);
    return gathered;
}

std::size_t BitReader::readBytesInto(std::uint8_t* out, std::size_t count) {
    const auto queued = static_cast<std::size_t>(remaining());
    if (count > queued) count = queued;
    if (count == 0) return 0;
    if ((position & 7) == 0) {
        std::memcpy(out, data + (position >> 3), count);
        position += std::uint64_t{count} * 8;
        return count;
    }
    // Inside a byte: every byte out is the low bits of one input byte and the high bits of
    // the next. The last input byte read is at most the last byte of the input, since a
    // partly read byte is not counted as queued: in[count] exists.
    const unsigned offset = static_cast<unsigned>(position & 7);
    const std::uint8_t* in = data + (position >> 3);
    position += std::uint64_t{count} * 8;
    if (count >= 8) {
        std::size_t done = 0;
        for (; done + 8 <= count; done += 8) storeShifted(out + done, in + done, offset);
        // The last eight bytes again, overlapping ones already written.
        if (done < count) storeShifted(out + count - 8, in + count - 8, offset);
        return count;
    }
    if (static_cast<std::size_t>(in - data) + 8 <= size) {
        // A short run with a whole word of input behind it: its bytes are the top of that
        // word shifted by the offset (the run needs at most in[0..7]).
        std::uint64_t word = loadBig64(in) << offset;
        std::size_t done = 0;
        if (count & 4) {
            auto four = static_cast<std::uint32_t>(word >> 32);
            if constexpr (std::endian::native == std::endian::little)
                four = __builtin_bswap32(four);
            std::memcpy(out, &four, 4);
            word <<= 32;
            done = 4;
        }
        for (; done < count; ++done) {
            out[done] = static_cast<std::uint8_t>(word >> 56);
            word <<= 8;
        }
        return count;
    }
    for (std::size_t done = 0; done < count; ++done)
        out[done] =
            static_cast<std::uint8_t>((in[done] << offset) | (in[done + 1] >> (8 - offset)));
    return count;
}

std::size_t BitReader::readBytesPadded(std::uint8_t* out, std::size_t count, std::size_t room) {
    const std::size_t words = (count + 7) / 8;
    const auto at = static_cast<std::size_t>(position >> 3);
    // Whole words only when they fit in out and the input has a byte after the last one read.
    if (count == 0 || words * 8 > room || at + words * 8 + 1 > size ||
        count > static_cast<std::size_t>(remaining()))
        return readBytesInto(out, count);
    const unsigned offset = static_cast<unsigned>(position & 7);
    const std::uint8_t* in = data + at;
    for (std::size_t i = 0; i < words * 8; i += 8) storeShifted(out + i, in + i, offset);
    position += std::uint64_t{count} * 8;
    return count;
}

common::ByteVector BitReader::readBytes(std::int32_t n) {
    if (n <= 0) return {};
    auto count = static_cast<std::size_t>(n);
    const auto queued = static_cast<std::size_t>(remaining());
    if (count > queued) count = queued;
    common::ByteVector out(count);
    readBytesInto(out.data(), count);
    return out;
}

void BitReader::readInto(common::ByteVector& buffer) {
    readBytesInto(buffer.data(), buffer.size());
}

}  // namespace codec
