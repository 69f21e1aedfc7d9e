#include <gtest/gtest.h>

#include <random>

#include "codec/big_endian.h"
#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/diagnostics.h"
#include "codec_fixture.h"

namespace codec {
namespace {

using codec::testing::hex;
using codec::testing::toHex;

TEST(BitWriter, SmallWritesGiveTheExactBytesAndPosition) {
    BitWriter fourBits;
    fourBits.writeBits(5, 4);
    EXPECT_EQ(toHex(fourBits.toBytes()), "50");
    EXPECT_EQ(fourBits.bitPosition(), 4);

    BitWriter straddle;
    straddle.writeBit(true);
    straddle.writeBit(false);
    straddle.writeBit(true);
    straddle.writeByte(0xAB);
    EXPECT_EQ(toHex(straddle.toBytes()), "B5 60");
    EXPECT_EQ(straddle.bitPosition(), 3);
    EXPECT_EQ(straddle.bitCount(), 11);

    BitWriter ones;
    for (int i = 0; i < 8; ++i) ones.writeBit(true);
    EXPECT_EQ(toHex(ones.toBytes()), "FF");
    EXPECT_EQ(ones.bitPosition(), 0);
    ones.writeBit(true);
    EXPECT_EQ(toHex(ones.toBytes()), "FF 80");
    EXPECT_EQ(ones.bitPosition(), 1);

    BitWriter empty;
    empty.writeBits(0xFFFF, 0);
    EXPECT_TRUE(empty.toBytes().empty());
    EXPECT_EQ(empty.bitCount(), 0);
}

TEST(BitWriter, AppendCopiesExactlyTheOtherWritersBits) {
    BitWriter eleven;
    eleven.writeBits(5, 3);
    eleven.writeByte(0xAB);
    BitWriter target;
    EXPECT_EQ(target.append(eleven), 11);
    EXPECT_EQ(toHex(target.toBytes()), "B5 60");
    EXPECT_EQ(target.bitPosition(), 3);

    // Appended after an odd number of bits, the padding of the other writer is not copied.
    BitWriter shifted;
    shifted.writeBit(true);
    EXPECT_EQ(shifted.append(eleven), 11);
    EXPECT_EQ(shifted.bitCount(), 12);
    EXPECT_EQ(toHex(shifted.toBytes()), "DA B0");
}

// The writer gathers 64 bits before it stores; a plain one-bit-at-a-time model of the same
// operations must give the same bytes for any mix of calls.
class ModelWriter {
  public:
    void bit(bool b) { bits.push_back(b); }
    void bits64(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    common::ByteVector bytes() const {
        common::ByteVector out((bits.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        return out;
    }
    std::vector<bool> bits;
};

TEST(BitWriter, AnyMixOfWritesMatchesTheBitByBitModel) {
    std::mt19937_64 random(1234);
    for (int round = 0; round < 300; ++round) {
        BitWriter writer;
        ModelWriter model;
        const int ops = static_cast<int>(random() % 60);
        for (int op = 0; op < ops; ++op) {
            const std::uint64_t v = random();
            switch (random() % 5) {
                case 0:
                    writer.writeBit(v & 1);
                    model.bit(v & 1);
                    break;
                case 1:
                    writer.writeByte(static_cast<std::uint8_t>(v));
                    model.bits64(v & 0xFF, 8);
                    break;
                case 2: {
                    const int n = static_cast<int>(random() % 65);
                    writer.writeBits(v, n);
                    model.bits64(v, n);
                    break;
                }
                case 3: {
                    common::ByteVector data(random() % 20);
                    for (auto& b : data) b = static_cast<std::uint8_t>(random());
                    writer.writeBytes(data);
                    for (auto b : data) model.bits64(b, 8);
                    break;
                }
                default: {
                    BitWriter other;
                    ModelWriter otherModel;
                    const int n = static_cast<int>(random() % 150);
                    for (int i = 0; i < n; ++i) {
                        const bool b = random() & 1;
                        other.writeBit(b);
                        otherModel.bit(b);
                    }
                    EXPECT_EQ(writer.append(other), n);
                    for (bool b : otherModel.bits) model.bit(b);
                    break;
                }
            }
            ASSERT_EQ(writer.bitCount(), static_cast<std::int32_t>(model.bits.size()));
            ASSERT_EQ(writer.bitPosition(), static_cast<std::int32_t>(model.bits.size() % 8));
        }
        ASSERT_EQ(writer.toBytes(), model.bytes()) << "round " << round;
    }
}

TEST(BitWriter, WriteBytesTakesTheFirstNBytes) {
    const common::ByteVector data = hex("01 02 03");
    BitWriter writer;
    writer.writeBytes(data, 2);
    writer.writeBytes(data, 0);
    writer.writeBytes(data, -1);
    writer.writeBytes(data, 10);
    EXPECT_EQ(toHex(writer.toBytes()), "01 02 01 02 03");
}

TEST(BitReader, ReadsBitsAndBytesAcrossByteBoundaries) {
    BitReader reader(hex("B5 60"));
    EXPECT_EQ(reader.remaining(), 2);
    EXPECT_EQ(reader.readBits(3), 5u);
    EXPECT_EQ(reader.remaining(), 1);  // the current byte no longer counts
    EXPECT_EQ(reader.readByte(), 0xAB);
    EXPECT_EQ(reader.remaining(), 0);
}

TEST(BitReader, ShortagesReturnMinusOneAndPrintTheirText) {
    DiagnosticCapture diagnostics;
    const std::string pad(26, ' ');

    BitReader one(hex("80"));
    EXPECT_EQ(one.readBit(), 1);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(one.readBit(), 0);
    EXPECT_EQ(diagnostics.take(), "");
    EXPECT_EQ(one.readBit(), -1);
    EXPECT_EQ(diagnostics.take(), pad + "INPUT3==0");

    BitReader empty(common::ByteVector{});
    EXPECT_EQ(empty.readByte(), -1);
    EXPECT_EQ(diagnostics.take(), pad + "INPUT1==0");

    BitReader inside(hex("E0"));
    EXPECT_EQ(inside.readBits(3), 7u);
    EXPECT_EQ(inside.readByte(), -1);
    EXPECT_EQ(diagnostics.take(), pad + "INPUT2==0");
    // The failed byte read took nothing: the rest of the byte is still there.
    EXPECT_EQ(inside.readBits(5), 0u);
    EXPECT_EQ(diagnostics.take(), "");

    // A long read that runs out gives what it gathered, not shifted for the missing bits.
    BitReader shortRead(hex("AB"));
    EXPECT_EQ(shortRead.readBits(12), 0xABu);
    EXPECT_EQ(diagnostics.take(), pad + "INPUT3==0");
}

TEST(BitReader, TooManyBitsReadsNothing) {
    DiagnosticCapture diagnostics;
    BitReader reader(hex("FF 01"));
    EXPECT_EQ(reader.readBits(65), 0u);
    EXPECT_EQ(diagnostics.take(), "Wrong bits count=");
    EXPECT_EQ(reader.remaining(), 2);
    EXPECT_EQ(reader.readBits(0), 0u);
    EXPECT_EQ(reader.readByte(), 0xFF);
}

TEST(BitReader, ReadBytesAndReadIntoStopAtTheQueuedBytes) {
    BitReader reader(hex("01 02 03 04"));
    EXPECT_EQ(toHex(reader.readBytes(10)), "01 02 03 04");
    EXPECT_TRUE(reader.readBytes(1).empty());

    // Unaligned: after 4 bits only three whole bytes are still queued.
    BitReader unaligned(hex("12 34 56 78"));
    unaligned.readBits(4);
    EXPECT_EQ(toHex(unaligned.readBytes(10)), "23 45 67");

    BitReader into(hex("AA BB"));
    common::ByteVector buffer = hex("00 00 00 99");
    into.readInto(buffer);
    EXPECT_EQ(toHex(buffer), "AA BB 00 99");
}

TEST(BitReader, WordReadsMatchBitByBitReadsEverywhere) {
    std::mt19937_64 random(99);
    common::ByteVector data(64);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    for (int start = 0; start < 80; ++start) {
        for (int n = 1; n <= 64; ++n) {
            if (start + n > 512) continue;
            BitReader fast(data);
            BitReader slow(data);
            fast.readBits(start % 64);
            fast.readBits(start - start % 64);
            for (int i = 0; i < start; ++i) slow.readBit();
            std::uint64_t expected = 0;
            for (int i = 0; i < n; ++i)
                expected = (expected << 1) | static_cast<std::uint64_t>(slow.readBit());
            ASSERT_EQ(fast.readBits(n), expected) << "start " << start << " n " << n;
            ASSERT_EQ(fast.remaining(), slow.remaining());
        }
    }
}

TEST(BitReader, UnalignedByteRunsMatchBitByBitReads) {
    std::mt19937_64 random(7);
    common::ByteVector data(40);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    for (int offset = 0; offset < 8; ++offset) {
        for (std::size_t count = 0; count <= 40; ++count) {
            BitReader fast(data);
            BitReader slow(data);
            fast.readBits(offset);
            for (int i = 0; i < offset; ++i) slow.readBit();
            const common::ByteVector got = fast.readBytes(static_cast<std::int32_t>(count));
            common::ByteVector expected;
            const std::size_t queued = static_cast<std::size_t>(slow.remaining());
            for (std::size_t i = 0; i < count && i < queued; ++i) {
                std::uint8_t byte = 0;
                for (int b = 0; b < 8; ++b)
                    byte = static_cast<std::uint8_t>(byte << 1 | slow.readBit());
                expected.push_back(byte);
            }
            ASSERT_EQ(got, expected) << "offset " << offset << " count " << count;
            ASSERT_EQ(fast.remaining(), slow.remaining());
        }
    }
}

TEST(ByteUtilities, BitLengthAndBigEndian) {
    const struct {
        std::uint64_t value;
        int bits;
    } lengths[] = {{0, 0},
                   {1, 1},
                   {8, 4},
                   {255, 8},
                   {256, 9},
                   {~std::uint64_t{0}, 64},
                   {static_cast<std::uint64_t>(std::int64_t{-1}), 64}};
    for (const auto& row : lengths) EXPECT_EQ(bitLength(row.value), row.bits) << row.value;

    common::ByteVector two(2);
    writeBigEndian(two, 0, 0x0102, 2);
    EXPECT_EQ(toHex(two), "01 02");
    EXPECT_EQ(readBigEndian(two, 0, 2), 0x0102u);
    EXPECT_EQ(readBigEndian(common::ByteVector{}, 0, 2), 0u);
    writeBigEndian(two, 0, 0x0304, 0);
    EXPECT_EQ(toHex(two), "01 02");
    common::ByteVector framed = hex("00 00 00 00");
    writeBigEndian(framed, 1, 0xFFFE, 2);
    EXPECT_EQ(toHex(framed), "00 FF FE 00");
    EXPECT_EQ(readBigEndian(framed, 1, 2), 0xFFFEu);
}

}  // namespace
}  // namespace codec
