#include "codec/bit_reader.h"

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

std::uint64_t BitReader::wordAtEnd(std::size_t byteIndex) const {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i)
        word = (word << 8) | (byteIndex + i < size ? data[byteIndex + i] : 0);
    return word;
}

std::int32_t BitReader::readBit() {
    if (bitsLeft() == 0) {
        printDiagnostic(kInput3);
        return -1;
    }
    return static_cast<std::int32_t>(take(1));
}

std::int32_t BitReader::readByte() {
    if (bitsLeft() < 8) {
        // Either nothing is left at a byte boundary, or the current byte has no successor.
        printDiagnostic((position & 7) == 0 ? kInput1 : kInput2);
        return -1;
    }
    return static_cast<std::int32_t>(take(8));
}

std::uint64_t BitReader::readBits(std::int32_t n) {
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
    const std::uint8_t* in = data + (position >> 3);
    const auto offset = static_cast<unsigned>(position & 7);
    position += std::uint64_t{count} * 8;
    if (offset == 0) {
        std::memcpy(out, in, count);
        return count;
    }
    // Each byte out is the low bits of one input byte and the high bits of the next; a partly
    // read byte is not queued, so in[count] exists.
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>((in[i] << offset) | (in[i + 1] >> (8 - offset)));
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
