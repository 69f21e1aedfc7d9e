#include "codec/asn_codec.h"

#include <gtest/gtest.h>

#include <functional>

#include "codec/diagnostics.h"
#include "codec_fixture.h"

namespace codec {
namespace {

using namespace codec::testing;

class CountingListener : public CodecErrorListener {
  public:
    void close() override { ++closes; }
    int closes = 0;
};

struct Vector {
    const char* name;
    std::function<ValueList()> build;
    const char* bytes;
    // What decoding the bytes gives when it is not the built list itself.
    std::function<ValueList()> decodesTo;
};

const std::string statKey = "stat.user.action";
const std::string downloadOk = "install.downloadOk";

std::string asHex(const std::string& text) {
    return toHex(common::ByteVector(text.begin(), text.end()));
}

const Vector kVectors[] = {
    {"collection with string and long",
     [] {
         return ValueList{C({S("pack"), L(5)})};
     },
     "45 43 43 20 70 61 63 6B 41 03 A0", nullptr},
    {"zero, true, null",
     [] {
         return ValueList{L(0), B(true), nullptr};
     },
     "01 02 80 00", nullptr},
    {"request as a channel sends it",
     [] {
         return ValueList{L(117), L(1), S("SID_invalid"), L(1)};
     },
     "41 07 EA 82 03 43 58 53 49 44 5F 69 6E 76 61 6C 69 64 41 01 80", nullptr},
    {"minus one takes 64 bits", [] { return ValueList{L(-1)}; }, "41 40 FF FF FF FF FF FF FF FF",
     nullptr},
    {"empty string", [] { return ValueList{S("")}; }, "03", nullptr},
    {"empty array", [] { return ValueList{A({})}; }, "44 04 40", nullptr},
    {"array of strings",
     [] {
         return ValueList{A({S("e"), S("")})};
     },
     "44 18 34 21 94", nullptr},
    {"glong array",
     [] {
         return ValueList{G({1, 300})};
     },
     "44 22 14 06 84 CB 00",
     [] {
         return ValueList{A({L(1), L(300)})};
     }},
    {"array of longs",
     [] {
         return ValueList{A({L(1), L(300)})};
     },
     "44 22 14 06 84 CB 00", nullptr},
    {"byte array",
     [] {
         return ValueList{Bytes({0xDE, 0xAD})};
     },
     "44 14 6D EA D0", nullptr},
    {"collection with a two-byte length",
     [] {
         return ValueList{C({S(statKey), S(downloadOk)})};
     },
     nullptr, nullptr},
    {"false", [] { return ValueList{B(false)}; }, "02 00", nullptr},
    {"empty collection", [] { return ValueList{C({})}; }, "05", nullptr},
};

std::string expectedBytes(const Vector& row) {
    if (row.bytes) return toHex(hex(row.bytes));
    // 304 bits of body need two length bytes.
    return "85 01 30 43 80 " + asHex(statKey) + " 43 90 " + asHex(downloadOk);
}

TEST(AsnCodec, EncodesEveryVectorToItsExactBytes) {
    AsnCodec codec;
    for (const Vector& row : kVectors) {
        OwnedValues values(row.build());
        EXPECT_EQ(toHex(codec.encode(values.values())), expectedBytes(row)) << row.name;
    }
    EXPECT_EQ(hex(expectedBytes(kVectors[10])).size(), 41u);
}

TEST(AsnCodec, DecodesEveryVectorBack) {
    AsnCodec codec;
    CountingListener listener;
    codec.setErrorListener(&listener);
    DiagnosticCapture diagnostics;
    for (const Vector& row : kVectors) {
        OwnedValues decoded(codec.decode(hex(expectedBytes(row))));
        OwnedValues expected(row.decodesTo ? row.decodesTo() : row.build());
        EXPECT_TRUE(sameValues(decoded.values(), expected.values()))
            << row.name << ": " << describeValues(decoded.values());
    }
    EXPECT_EQ(listener.closes, 0);
    EXPECT_EQ(diagnostics.text(), "");
}

TEST(AsnCodec, MinusOneDecodesBackAsMinusOne) {
    AsnCodec codec;
    OwnedValues decoded(codec.decode(hex("41 40 FF FF FF FF FF FF FF FF")));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(longValue(decoded[0]), -1);
}

TEST(AsnCodec, DecodeOutcomes) {
    const std::string wrongLength = std::string(12, ' ') + "ASN Wrong value length";
    const std::string unsupported = std::string(20, ' ') + "ASN Unsupported value type ";
    const std::string wrongDataType = std::string(12, ' ') + "ASN Wrong data type";
    const struct {
        const char* name;
        const char* bytes;
        const char* values;  // describeValues of the result
        const char* diagnostics;
        int closes;
    } rows[] = {
        {"empty input", "", "[]", "", 0},
        {"unknown type tag", "06", "[]", "u", 1},
        {"unknown tag after good values", "01 06", "[]", "u", 1},
        {"string of nine bits", "43 09", "[String \"\"]", "l", 0},
        {"array with element tag 0", "44 0A 00 00", "[]", "d", 1},
        {"array with element tag 7", "44 0A 70 00", "[]", "d", 1},
        // Running out inside a body is no error: what is there is kept.
        {"string cut short", "43 20 41 42", "[String \"AB\"]", "", 0},
        {"collection cut short", "45 40 01", "[]", "iu", 1},
        {"long wider than 64 bits", "41 48", "[Long 0]", "w", 0},
        {"byte array longer than the input", "44 24 6A BC", "[ByteArray AB 00 00 00]", "", 0},
        {"header bits 5-4 are ignored", "31", "[Long 0]", "", 0},
    };
    for (const auto& row : rows) {
        AsnCodec codec;
        CountingListener listener;
        codec.setErrorListener(&listener);
        DiagnosticCapture diagnostics;
        OwnedValues decoded(codec.decode(hex(row.bytes)));
        EXPECT_EQ(describeValues(decoded.values()), row.values) << row.name;
        std::string expected;
        for (const char* d = row.diagnostics; *d; ++d) {
            switch (*d) {
                case 'u':
                    expected += unsupported;
                    break;
                case 'l':
                    expected += wrongLength;
                    break;
                case 'd':
                    expected += wrongDataType;
                    break;
                case 'w':
                    expected += "Wrong bits count=";
                    break;
                case 'i':
                    expected += std::string(26, ' ') + "INPUT1==0";
                    break;
            }
        }
        EXPECT_EQ(diagnostics.take(), expected) << row.name;
        EXPECT_EQ(listener.closes, row.closes) << row.name;
    }
}

TEST(AsnCodec, ErrorWithoutListenerStillEmptiesTheResult) {
    AsnCodec codec;
    DiagnosticCapture diagnostics;
    EXPECT_TRUE(codec.decode(hex("01 0F")).empty());
    // The flag does not carry over into the next message.
    OwnedValues next(codec.decode(hex("01")));
    EXPECT_EQ(describeValues(next.values()), "[Long 0]");
}

// Round trips: every type at the top level, inside a Collection, and as array elements, with
// the edges of each length field.
TEST(AsnCodec, EveryTypeAndNestingRoundTrips) {
    const std::string text255(255, 'x'), text256(256, 'y'), text70000(70000, 'z');
    common::ByteVector big(9000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const std::function<ValueList()> rows[] = {
        [] {
            return ValueList{L(1), L(-1), L(INT64_MAX), L(INT64_MIN), L(255), L(256), L(1 << 20)};
        },
        [] {
            return ValueList{B(true), B(false), B(true)};
        },
        [&] {
            return ValueList{S(""), S("a"), S(text255), S(text256), S(text70000)};
        },
        [] {
            return ValueList{S("\xC7\xE0\xEA\xF0\xFB\xF2\xFC"), S(std::string("a\0b", 3))};
        },
        [&] {
            return ValueList{Bytes({}), Bytes({0}), new ByteArray(big)};
        },
        [] {
            return ValueList{nullptr, C({nullptr, nullptr}), C({})};
        },
        [] {
            return ValueList{
                C({L(7), B(true), S("s"), Bytes({1, 2}), C({C({L(-5)})}), A({B(false)})})};
        },
        [] {
            return ValueList{A({L(0), L(-1), L(12345678901)}), A({B(true), B(false), B(true)})};
        },
        [] {
            return ValueList{A({S("one"), S(""), S("three")}), A({C({S("a"), nullptr}), C({})})};
        },
        [] {
            return ValueList{A({A({L(1)}), A({}), A({S("x"), S("y")}), A({A({A({B(true)})})})})};
        },
        // The timings report: entries of [[name, phase], counters].
        [] {
            return ValueList{L(0), L(3), L(4),
                             A({A({A({S("stat.serialization"), S("pack")}), G({2, 31, 0})}),
                                A({A({S("stat.encryption"), S("encode.2")}), G({1, 0, 1})})})};
        },
        // Odd bit offsets before every kind of value.
        [] {
            return ValueList{
                B(true), Bytes({0xFF, 0x00, 0xAA}), B(false), S("unaligned text"), B(true), A({})};
        },
    };
    AsnCodec codec;
    DiagnosticCapture diagnostics;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        OwnedValues original(rows[i]());
        const common::ByteVector bytes = codec.encode(original.values());
        ASSERT_FALSE(bytes.empty()) << i;
        OwnedValues decoded(codec.decode(bytes));
        // GLongArray comes back as an Array of Long; compare with that form.
        OwnedValues normal(cloneValues(original.values()));
        EXPECT_EQ(codec.encode(decoded.values()), bytes) << i;
        if (i != 10) {
            EXPECT_TRUE(sameValues(decoded.values(), normal.values()))
                << i << ": " << describeValues(decoded.values());
        } else {
            EXPECT_EQ(
                describeValues(decoded.values()),
                "[Long 0, Long 3, Long 4, Array[Array[Array[String \"stat.serialization\", "
                "String \"pack\"], Array[Long 2, Long 31, Long 0]], Array[Array[String "
                "\"stat.encryption\", String \"encode.2\"], Array[Long 1, Long 0, Long 1]]]]");
        }
    }
    EXPECT_EQ(diagnostics.text(), "");
}

TEST(AsnCodec, NestedArraysOfArraysComeBackAsArrays) {
    AsnCodec codec;
    OwnedValues original(ValueList{A({G({5, 6}), A({L(7)})})});
    OwnedValues decoded(codec.decode(codec.encode(original.values())));
    EXPECT_EQ(describeValues(decoded.values()), "[Array[Array[Long 5, Long 6], Array[Long 7]]]");
}

TEST(AsnCodec, NullItemsOfAnArrayBecomeDefaults) {
    AsnCodec codec;
    OwnedValues original(
        ValueList{A({L(3), nullptr}), A({S("a"), nullptr}), A({B(true), nullptr})});
    OwnedValues decoded(codec.decode(codec.encode(original.values())));
    EXPECT_EQ(
        describeValues(decoded.values()),
        "[Array[Long 3, Long 0], Array[String \"a\", String \"\"], Array[Bool true, Bool false]]");
}

TEST(AsnCodec, WrongNestedArrayItemsTakeTwoZeroBits) {
    AsnCodec codec;
    DiagnosticCapture diagnostics;
    // A ByteArray nested in an Array: an empty element, and the diagnostic with its space.
    OwnedValues values(ValueList{A({Bytes({1})})});
    EXPECT_EQ(toHex(codec.encode(values.values())), "44 06 40");
    EXPECT_EQ(diagnostics.take(), "Wrong nested array item ");
    // A scalar after a nested array.
    OwnedValues mixed(ValueList{A({A({}), L(4)})});
    EXPECT_EQ(toHex(codec.encode(mixed.values())), "44 14 44 11 00");
    EXPECT_EQ(diagnostics.take(), "Wrong nested array item ");
}

TEST(AsnCodec, UnknownTypesAreLeftOut) {
    AsnCodec codec;
    DiagnosticCapture diagnostics;
    int deleted = 0;
    OwnedValues values(ValueList{L(0), new Probe(&deleted), C({new Probe(&deleted), L(0)})});
    EXPECT_EQ(toHex(codec.encode(values.values())), "01 45 08 01");
    const std::string unsupported = std::string(12, ' ') + "ASN Unsupported type";
    EXPECT_EQ(diagnostics.take(), unsupported + unsupported);
}

TEST(AsnCodec, RefusesWhatTheFormatCannotExpress) {
    const std::string tooLong = std::string(12, ' ') + "ASN Value too long";
    const std::string mixed = std::string(12, ' ') + "ASN Mixed array item ";
    const std::string limitText(AsnCodec::kMaxBodyBits / 8, 'a');  // 16,777,208 bits: fits
    const struct {
        const char* name;
        std::function<ValueList()> build;
        std::string diagnostic;  // empty: accepted
    } rows[] = {
        {"longest string that fits", [&] { return ValueList{S(limitText)}; }, ""},
        {"string one byte too long", [&] { return ValueList{S(limitText + "b")}; }, tooLong},
        {"collection over the limit",
         [&] {
             return ValueList{C({S(limitText), L(1)})};
         },
         tooLong},
        {"array element over the limit", [&] { return ValueList{A({S(limitText + "b")})}; },
         tooLong},
        {"string among longs",
         [] {
             return ValueList{A({L(1), S("2")})};
         },
         mixed},
        {"long among strings",
         [] {
             return ValueList{A({S("1"), L(2)})};
         },
         mixed},
        {"collection among bools",
         [] {
             return ValueList{A({B(true), C({})})};
         },
         mixed},
        {"glong among longs",
         [] {
             return ValueList{L(9), A({L(1), G({2})})};
         },
         mixed},
        {"timing's key over the limit",
         [&] {
             return ValueList{A({A({S("key"), S(limitText + "b")}), G({1, 2, 3})})};
         },
         tooLong},
        {"long in a timing's key",
         [] {
             return ValueList{A({A({S("key"), L(2)}), G({1, 2, 3})})};
         },
         mixed},
        {"nested mixed array",
         [] {
             return ValueList{C({A({A({L(1), B(true)})})})};
         },
         mixed},
    };
    AsnCodec codec;
    for (const auto& row : rows) {
        DiagnosticCapture diagnostics;
        OwnedValues values(row.build());
        const common::ByteVector bytes = codec.encode(values.values());
        EXPECT_EQ(bytes.empty(), !row.diagnostic.empty()) << row.name;
        EXPECT_EQ(diagnostics.take(), row.diagnostic) << row.name;
    }
}

TEST(AsnCodec, HostileLengthsCostNoMoreThanTheInput) {
    // An array claiming 16 million bits of one-bit or two-bit elements in a five-byte message.
    AsnCodec codec;
    CountingListener listener;
    codec.setErrorListener(&listener);
    DiagnosticCapture diagnostics;
    OwnedValues bools(codec.decode(hex("C4 FF FF FF 20")));
    ASSERT_EQ(bools.size(), 1u);
    EXPECT_EQ(static_cast<Array*>(bools[0])->size(), 4);
    OwnedValues longs(codec.decode(hex("C4 FF FF FF 10")));
    ASSERT_EQ(longs.size(), 1u);
    EXPECT_EQ(static_cast<Array*>(longs[0])->size(), 2);
    OwnedValues collections(codec.decode(hex("C4 FF FF FF 50")));
    ASSERT_EQ(collections.size(), 1u);
    EXPECT_LE(static_cast<Array*>(collections[0])->size(), 2);
    EXPECT_EQ(listener.closes, 0);
    EXPECT_LT(diagnostics.take().size(), 200u);
}

TEST(AsnCodec, NestingDeeperThanTheLimitIsAnError) {
    auto nested = [](int depth) {
        // depth Collections, each holding the next; the innermost holds Long 0.
        Value* inner = L(0);
        for (int i = 0; i < depth; ++i) inner = C({inner});
        return ValueList{inner};
    };
    AsnCodec codec;
    CountingListener listener;
    codec.setErrorListener(&listener);
    DiagnosticCapture diagnostics;
    OwnedValues deepest(nested(AsnCodec::kMaxDecodeDepth));
    OwnedValues fits(codec.decode(codec.encode(deepest.values())));
    EXPECT_TRUE(sameValues(fits.values(), deepest.values()));
    EXPECT_EQ(listener.closes, 0);

    OwnedValues tooDeep(nested(AsnCodec::kMaxDecodeDepth + 1));
    EXPECT_TRUE(codec.decode(codec.encode(tooDeep.values())).empty());
    EXPECT_EQ(listener.closes, 1);
    EXPECT_EQ(diagnostics.take(), std::string(12, ' ') + "ASN Nesting too deep");

    // Arrays of arrays from a short hostile message, each element claiming to hold the next.
    BitWriter hostile;
    hostile.writeBits(0xC4FFFFFF, 32);
    hostile.writeBits(4, 4);
    for (int i = 0; i < 5000; ++i) {
        hostile.writeBits(1, 2);
        hostile.writeBits(0xFF, 8);
        hostile.writeBits(4, 4);
    }
    EXPECT_TRUE(codec.decode(hostile.toBytes()).empty());
    EXPECT_EQ(listener.closes, 2);
}

TEST(AsnCodec, EncodeKeepsTheValuesWithTheCaller) {
    AsnCodec codec;
    int deleted = 0;
    auto* collection = new Collection();
    collection->add(S("kept"));
    OwnedValues values(ValueList{collection});
    codec.encode(values.values());
    EXPECT_EQ(collection->size(), 1);
    EXPECT_EQ(stringValue(collection->item(0)), "kept");
    EXPECT_EQ(codec.lastBitCount(), 8 + 8 + 8 + 8 + 32);
    EXPECT_EQ(deleted, 0);
}

}  // namespace
}  // namespace codec
