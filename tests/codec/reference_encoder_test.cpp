// The codec measures container bodies first and writes everything into one writer. Here the
// nested-writer form of the same encoding (each body built in its own bit list and then
// appended) checks, on many random messages, that both give the same bytes, and that decoding
// gives the message back; the decoding rules read literally (reference_decoder.h) check the
// decoder on any bytes.

#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "codec/asn_codec.h"
#include "codec/big_endian.h"
#include "codec/diagnostics.h"
#include "codec_fixture.h"
#include "reference_decoder.h"

namespace codec {
namespace {

using Bits = std::vector<bool>;

void put(Bits& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back((v >> i) & 1);
}
int lengthBytesOf(std::uint64_t n) {
    return n == 0 ? 0 : (bitLength(n) + 7) / 8;
}
void header(Bits& out, int tag, std::uint64_t n) {
    const int l = lengthBytesOf(n);
    put(out, static_cast<std::uint64_t>((l << 6) | tag), 8);
    put(out, n, 8 * l);
}
void prefix(Bits& out, std::uint64_t n) {
    const int l = lengthBytesOf(n);
    put(out, static_cast<std::uint64_t>(l), 2);
    put(out, n, 8 * l);
}
void append(Bits& out, const Bits& body) {
    out.insert(out.end(), body.begin(), body.end());
}

void referenceValue(Bits& out, const Value* v);

void referenceItems(Bits& out, const ValueContainer* c) {
    for (std::int32_t i = 0; i < c->size(); ++i) referenceValue(out, c->item(i));
}

void referenceLongElement(Bits& out, std::int64_t v) {
    const auto n = bitLength(static_cast<std::uint64_t>(v));
    prefix(out, static_cast<std::uint64_t>(n));
    put(out, static_cast<std::uint64_t>(v), n);
}

void referenceArrayBody(Bits& out, const Value* v) {
    if (v->typeName() == "GLongArray") {
        put(out, 1, 4);
        const auto* g = static_cast<const GLongArray*>(v);
        for (std::int64_t n : g->values()) referenceLongElement(out, n);
        return;
    }
    const auto* a = static_cast<const Array*>(v);
    const std::string element = a->elementTypeName();
    if (element == "Long") {
        put(out, 1, 4);
        for (std::int32_t i = 0; i < a->size(); ++i)
            referenceLongElement(out, longValue(a->item(i)));
    } else if (element == "Bool") {
        put(out, 2, 4);
        for (std::int32_t i = 0; i < a->size(); ++i) put(out, boolValue(a->item(i)) ? 1 : 0, 1);
    } else if (element == "String") {
        put(out, 3, 4);
        for (std::int32_t i = 0; i < a->size(); ++i) {
            const std::string s = stringValue(a->item(i));
            prefix(out, 8 * s.size());
            for (unsigned char c : s) put(out, c, 8);
        }
    } else if (element == "Collection") {
        put(out, 5, 4);
        for (std::int32_t i = 0; i < a->size(); ++i) {
            Bits t;
            if (a->item(i)) referenceItems(t, static_cast<const Collection*>(a->item(i)));
            prefix(out, t.size());
            append(out, t);
        }
    } else {
        put(out, 4, 4);
        for (std::int32_t i = 0; i < a->size(); ++i) {
            Bits t;
            const Value* item = a->item(i);
            if (item && (item->typeName() == "Array" || item->typeName() == "GLongArray"))
                referenceArrayBody(t, item);
            prefix(out, t.size());
            append(out, t);
        }
    }
}

void referenceValue(Bits& out, const Value* v) {
    if (!v) {
        put(out, 0, 8);
        return;
    }
    const std::string type = v->typeName();
    if (type == "Long") {
        const auto n = bitLength(static_cast<std::uint64_t>(longValue(v)));
        header(out, 1, static_cast<std::uint64_t>(n));
        put(out, static_cast<std::uint64_t>(longValue(v)), n);
    } else if (type == "Bool") {
        put(out, 2, 8);
        put(out, boolValue(v) ? 1 : 0, 1);
    } else if (type == "String") {
        const std::string s = stringValue(v);
        header(out, 3, 8 * s.size());
        for (unsigned char c : s) put(out, c, 8);
    } else if (type == "Array" || type == "GLongArray") {
        Bits w;
        referenceArrayBody(w, v);
        header(out, 4, w.size());
        append(out, w);
    } else if (type == "ByteArray") {
        const common::ByteVector b = v->bytes();
        header(out, 4, 8 * b.size() + 4);
        put(out, 6, 4);
        for (std::uint8_t c : b) put(out, c, 8);
    } else if (type == "Collection") {
        Bits w;
        referenceItems(w, static_cast<const Collection*>(v));
        header(out, 5, w.size());
        append(out, w);
    }
}

common::ByteVector referenceEncode(const ValueList& values) {
    Bits bits;
    for (const Value* v : values) referenceValue(bits, v);
    common::ByteVector out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    return out;
}

class CountingCloses : public CodecErrorListener {
  public:
    void close() override { ++count; }
    int count = 0;
};

// Random well-formed messages: arrays are homogeneous, except that later items may be null.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : random(seed) {}

    std::int64_t number() {
        switch (random() % 4) {
            case 0:
                return static_cast<std::int64_t>(random() % 3);
            case 1:
                return static_cast<std::int64_t>(random() % 100000);
            case 2:
                return -static_cast<std::int64_t>(random() % 1000);
            default:
                return static_cast<std::int64_t>(random());
        }
    }
    std::string text() {
        std::string s(random() % 3 == 0 ? random() % 300 : random() % 12, ' ');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    }

    Value* scalar(int kind) {
        switch (kind) {
            case 0:
                return new Long(number());
            case 1:
                return new Bool(random() & 1);
            case 2:
                return new String(text());
            default: {
                common::ByteVector b(random() % 40);
                for (auto& x : b) x = static_cast<std::uint8_t>(random());
                return new ByteArray(b);
            }
        }
    }

    Value* arrayOf(int depth) {
        auto* a = new Array();
        const int count = static_cast<int>(random() % 6);
        const int kind = static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            // Null items only where they stand for a default element.
            const bool allowNull = i > 0 && kind < 4 && random() % 8 == 0;
            if (allowNull) {
                a->add(nullptr);
                continue;
            }
            switch (kind) {
                case 0:
                case 1:
                case 2:
                    a->add(scalar(kind));
                    break;
                case 3:
                    a->add(collection(depth + 1));
                    break;
                case 4:
                    a->add(random() & 1 ? glongs() : arrayOf(depth + 1));
                    break;
                default:
                    a->add(depth < 4 ? arrayOf(depth + 1) : glongs());
                    break;
            }
        }
        return a;
    }
    Value* glongs() {
        auto* g = new GLongArray();
        const int count = static_cast<int>(random() % 5);
        for (int i = 0; i < count; ++i) g->add(number());
        return g;
    }
    Value* collection(int depth) {
        auto* c = new Collection();
        const int count = static_cast<int>(random() % 5);
        for (int i = 0; i < count; ++i) c->add(value(depth + 1));
        return c;
    }
    Value* value(int depth) {
        const int pick = static_cast<int>(random() % (depth < 4 ? 9 : 5));
        switch (pick) {
            case 0:
            case 1:
            case 2:
            case 3:
                return scalar(pick);
            case 4:
                return nullptr;
            case 5:
            case 6:
                return arrayOf(depth);
            case 7:
                return glongs();
            default:
                return collection(depth);
        }
    }
    ValueList message() {
        ValueList list;
        const int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) list.push_back(value(0));
        return list;
    }

  private:
    std::mt19937_64 random;
};

// The decoder's view of a sent message: GLongArray as Array of Long, null array items as the
// default of the element type, arrays of arrays keeping their nested arrays.
Value* normalised(const Value* v);

Value* defaultFor(const std::string& element) {
    if (element == "Long") return new Long(0);
    if (element == "Bool") return new Bool(false);
    if (element == "String") return new String("");
    return new Collection();
}

Value* normalised(const Value* v) {
    if (!v) return nullptr;
    const std::string type = v->typeName();
    if (type == "GLongArray") {
        auto* a = new Array();
        for (std::int64_t n : static_cast<const GLongArray*>(v)->values()) a->add(new Long(n));
        return a;
    }
    if (type == "Array") {
        const auto* src = static_cast<const Array*>(v);
        auto* a = new Array();
        const std::string element = src->elementTypeName();
        for (std::int32_t i = 0; i < src->size(); ++i)
            a->add(src->item(i) ? normalised(src->item(i)) : defaultFor(element));
        return a;
    }
    if (type == "Collection") {
        const auto* src = static_cast<const Collection*>(v);
        auto* c = new Collection();
        for (std::int32_t i = 0; i < src->size(); ++i) c->add(normalised(src->item(i)));
        return c;
    }
    return cloneValue(v);
}

TEST(AsnCodecReference, RandomMessagesMatchTheNestedWriterFormAndDecodeBack) {
    AsnCodec codec;
    DiagnosticCapture diagnostics;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        Generator generate(seed);
        OwnedValues message(generate.message());
        const common::ByteVector bytes = codec.encode(message.values());
        ASSERT_EQ(testing::toHex(bytes), testing::toHex(referenceEncode(message.values())))
            << "seed " << seed << ": " << describeValues(message.values());
        OwnedValues decoded(codec.decode(bytes));
        ValueList expectedList;
        for (const Value* v : message.values()) expectedList.push_back(normalised(v));
        OwnedValues expected(expectedList);
        ASSERT_TRUE(sameValues(decoded.values(), expected.values()))
            << "seed " << seed << "\nsent    " << describeValues(message.values()) << "\ndecoded "
            << describeValues(decoded.values());
    }
    EXPECT_EQ(diagnostics.text(), "");
}

// Long strings and byte arrays inside open containers, in a fresh codec and again in one whose
// writer has grown for them.
TEST(AsnCodecReference, MessagesThatOutgrowTheEncodeBufferMatch) {
    using namespace testing;
    for (const std::size_t length : {5000u, 20000u, 70000u}) {
        const std::string text(length, 'q');
        common::ByteVector bytes(length / 2);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        AsnCodec codec;
        for (int round = 0; round < 2; ++round) {
            OwnedValues message(ValueList{
                L(1),
                A({A({S("a"), S(text), S("b")}), G({1, 2, 3})}),
                C({S("k"), A({A({L(5)}), A({A({S(text)})})}), C({new ByteArray(bytes), B(true)})}),
                A({G({7}), A({S(text)})}),
            });
            ASSERT_EQ(toHex(codec.encode(message.values())),
                      toHex(referenceEncode(message.values())))
                << "length " << length << ", round " << round;
        }
    }
}

// A byte run goes out eight bytes a word inside a byte, and by one copy on a byte boundary.
// Every bit offset at lengths either side of a word and of the writer's growth steps, in a
// fresh codec and in one whose writer has grown.
TEST(AsnCodecReference, EveryBitOffsetAndLengthOfAByteRunMatches) {
    using namespace testing;
    std::vector<std::size_t> lengths = {
        0,   1,   13,  14,  15,  16,  17,  29,   30,   31,   32,   33,   62,   63,   64,   65,
        124, 125, 126, 127, 128, 129, 160, 2043, 2044, 2045, 2046, 2047, 2048, 2049, 4500, 8000};
    for (std::size_t length = 3930; length <= 4070; length += 5) lengths.push_back(length);
    AsnCodec reused;
    for (const std::size_t length : lengths) {
        // One to eight flags before the text: the message ends at every bit offset.
        for (int flags = 1; flags <= 8; ++flags) {
            std::string text(length, ' ');
            for (std::size_t i = 0; i < length; ++i)
                text[i] = static_cast<char>(i * 37 + static_cast<std::size_t>(flags));
            auto* bits = new Array();
            for (int i = 0; i < flags; ++i) bits->add(B(i % 3 != 1));
            OwnedValues message(ValueList{bits, S(text)});
            const std::string expected = toHex(referenceEncode(message.values()));
            AsnCodec fresh;
            ASSERT_EQ(toHex(fresh.encode(message.values())), expected)
                << "length " << length << ", flags " << flags;
            ASSERT_EQ(toHex(reused.encode(message.values())), expected)
                << "length " << length << ", flags " << flags << ", grown buffer";
        }
    }
}

// The entries of a timings report ([[name, phase], counters]), the message sent most: at the
// edges of that shape (string lengths, counters of every width, entries that are nearly
// timings), among other arrays, and in long reports, the bytes must be the nested writer's.
TEST(AsnCodecReference, TimingsReportsAtTheEdgesOfTheirShapeMatch) {
    using namespace testing;
    const std::int64_t counters[][3] = {
        {1, 2, 0},
        {0, 0, 0},
        {900, 250000, 1},
        {(1ll << 39) - 1, 1, 1},  // the first counter and the head: just one put, and one over
        {1ll << 39, 1, 1},
        {1, (1ll << 30) - 1, (1ll << 13) - 1},  // the other two: just one put, and one over
        {1, (1ll << 30) - 1, 1ll << 13},
        {(1ll << 20) - 1, 127, 0},  // all in one put: just, and one over
        {(1ll << 20) - 1, 128, 0},
        {(1ll << 53) - 1, 0, 0},
        {-1, 5, 5},
        {INT64_MIN, 0, 1},
        {INT64_MAX, INT64_MAX, INT64_MAX},
    };
    std::mt19937_64 random(11);
    auto text = [&] {
        // Mostly the lengths a timing takes (1 to 31), and the ones just outside them.
        const std::size_t length = random() % 4 ? 1 + random() % 31 : random() % 41;
        std::string s(length, ' ');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    };
    auto numbers = [&](std::size_t count) {
        auto* g = new GLongArray();
        const auto& row = counters[random() % std::size(counters)];
        const int shift = random() % 4 ? 0 : 5;
        for (std::size_t i = 0; i < count; ++i) g->add(row[i % 3] >> shift);
        return g;
    };
    // An Array of two items kept outside the object, whose own slots still hold the two it had
    // before (handed on, and kept alive here): those must not be taken for its items.
    OwnedValues handedOn;
    auto movedOut = [&](Value* first, Value* second) {
        auto* array = new Array();
        array->add(first->kind() == ValueKind::String ? S("old") : A({S("o"), S("ld")}));
        array->add(second->kind() == ValueKind::String ? S("old") : G({4, 5, 6}));
        array->reserve(8);
        for (Value* old : array->detachItems()) handedOn.values().push_back(old);
        array->add(first);
        array->add(second);
        return array;
    };
    auto entry = [&]() -> Value* {
        switch (random() % 14) {
            case 0:
                return A({A({S(text())}), numbers(3)});
            case 1:
                return A({A({S(text()), S(text()), S(text())}), numbers(3)});
            case 2:
                return A({A({S(text()), nullptr}), numbers(3)});
            case 3:
                return A({A({S(text()), S(text())}), numbers(random() % 2 ? 2 : 4)});
            case 4:
                return A({A({S(text()), S(text())}), A({L(1), L(2), L(3)})});
            case 5:
                return A({G({1, 2}), numbers(3)});
            case 6:
                return A({A({S(text()), S(text())}), numbers(3), numbers(3)});
            case 7:
                return numbers(3);
            case 8:
                return movedOut(A({S(text()), S(text())}), numbers(3));
            case 9:
                return A({movedOut(S(text()), S(text())), numbers(3)});
            default:
                return A({A({S(text()), S(text())}), numbers(3)});
        }
    };
    // Every row with strings of the edge lengths, as the last entry (the first one written,
    // at a word boundary) and as the one before it.
    for (const auto& row : counters) {
        for (const auto& [name, phase] : {std::pair{1, 1}, {6, 7}, {7, 8}, {8, 31}, {31, 6}}) {
            for (const bool last : {true, false}) {
                auto* report = new Array();
                report->add(A({A({S(std::string(name, 'n')), S(std::string(phase, 'p'))}),
                               G({row[0], row[1], row[2]})}));
                if (!last) report->add(A({A({S("a"), S("b")}), G({1, 2, 3})}));
                OwnedValues message(ValueList{report});
                AsnCodec codec;
                ASSERT_EQ(toHex(codec.encode(message.values())),
                          toHex(referenceEncode(message.values())))
                    << describeValues(message.values());
            }
        }
    }
    // Arrays that are nearly timings, all the way through a report that outgrows the buffer:
    // the one being tried when it grows is written the usual way, into the new buffer.
    for (const bool counted : {true, false}) {
        auto* report = new Array();
        for (int i = 0; i < 3000; ++i)
            report->add(counted ? A({A({S("name"), S("phase")}), G({1, 2})})
                                : A({A({S("name"), S("phase"), S("x")}), G({1, 2, 3})}));
        OwnedValues message(ValueList{report});
        AsnCodec codec;
        ASSERT_EQ(toHex(codec.encode(message.values())), toHex(referenceEncode(message.values())));
    }
    for (int round = 0; round < 300; ++round) {
        // A fresh codec for the long reports, whose first encode buffer they outgrow.
        AsnCodec codec;
        const int entries = round % 50 == 0 ? 3000 : 1 + static_cast<int>(random() % 40);
        auto* report = new Array();
        for (int i = 0; i < entries; ++i) report->add(entry());
        OwnedValues message(random() % 2 ? ValueList{L(0), L(17), L(4), report}
                                         : ValueList{B(true), report});
        ASSERT_EQ(toHex(codec.encode(message.values())), toHex(referenceEncode(message.values())))
            << "round " << round << ": " << describeValues(message.values()).substr(0, 2000);
    }
}

// decode reads a word at a time where it can; it must give the same values, diagnostics and
// listener calls as the rules read one field at a time, whatever the bytes. Real messages,
// every truncation of them and single flipped bits cover every way a message can end early.
TEST(AsnCodecReference, DecodingFollowsTheFieldByFieldRulesOnAnyBytes) {
    AsnCodec codec;
    CountingCloses closes;
    codec.setErrorListener(&closes);
    DiagnosticCapture diagnostics;
    testing::ReferenceDecoder reference;
    std::mt19937_64 random(7);
    int cases = 0;
    auto compare = [&](const common::ByteVector& bytes, std::uint64_t seed) {
        OwnedValues decoded(codec.decode(bytes.data(), bytes.size()));
        const std::string decodedText = diagnostics.take();
        const int decodedCloses = std::exchange(closes.count, 0);
        OwnedValues expected(reference.decode(bytes.data(), bytes.size()));
        const std::string expectedText = diagnostics.take();
        const int expectedCloses = std::exchange(reference.closes, 0);
        ++cases;
        ASSERT_EQ(describeValues(decoded.values()), describeValues(expected.values()))
            << "seed " << seed << " bytes " << testing::toHex(bytes);
        ASSERT_EQ(decodedText, expectedText)
            << "seed " << seed << " bytes " << testing::toHex(bytes);
        ASSERT_EQ(decodedCloses, expectedCloses) << "seed " << seed;
    };
    // Besides random messages: numbers of every width (one load of the bit reader holds up to
    // 56 bits), and nesting either side of the depth limit.
    std::vector<ValueList> edges;
    for (int width = 1; width <= 64; ++width) {
        // Each width at every bit offset: each leading Bool moves what follows by one bit.
        for (int lead = 0; lead < 8; ++lead) {
            const auto n = static_cast<std::int64_t>((std::uint64_t{1} << (width - 1)) | 1);
            auto* numbers = new GLongArray();
            numbers->add(n);
            numbers->add(width);
            ValueList message(static_cast<std::size_t>(lead), nullptr);
            for (Value*& v : message) v = new Bool(true);
            message.insert(message.end(), {new Long(n), numbers, new Bool(true)});
            edges.push_back(message);
        }
    }
    for (int depth : {99, 100, 101}) {
        Value* inner = new Long(1);
        Value* innerArray = new GLongArray();
        for (int i = 0; i < depth; ++i) {
            auto* c = new Collection();
            c->add(inner);
            inner = c;
            auto* a = new Array();
            a->add(innerArray);
            innerArray = a;
        }
        edges.push_back({inner, innerArray});
    }
    // Arrays of arrays: of scalar arrays only (read with no frame), and with a deeper element
    // after some (left to a frame from that element on).
    {
        using namespace testing;
        edges.push_back({A({G({1, 2}), A({S("x"), S("y")}), A({B(true), B(false)})})});
        edges.push_back({A({G({1, 2}), A({S("x")}), A({A({L(3)})}), G({4}), A({C({L(5)})})})});
        edges.push_back({A({A({S("a")}), A({A({A({S("b")})})}), A({S("c")})}), L(6)});
        edges.push_back({A({A({L(7)}), A({L(8), L(9)})}), Bytes({1, 2, 3})});
    }
    for (std::uint64_t seed = 1; seed <= 300 + edges.size(); ++seed) {
        Generator generate(seed);
        OwnedValues message(seed <= 300 ? generate.message() : std::move(edges[seed - 301]));
        const common::ByteVector bytes = codec.encode(message.values());
        compare(bytes, seed);
        for (std::size_t cut = 0; cut < bytes.size() && cut < 48; ++cut)
            compare(common::ByteVector(bytes.begin(), bytes.begin() + static_cast<long>(cut)),
                    seed);
        for (int flip = 0; flip < 24 && !bytes.empty(); ++flip) {
            common::ByteVector changed = bytes;
            changed[random() % changed.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            compare(changed, seed);
        }
        common::ByteVector noise(random() % 40);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        compare(noise, seed);
    }
    // The whole message must read back; then every cut of it and `flips` random bit flips
    // must read the same both ways.
    auto readWholeThenCutAndFlipped = [&](const OwnedValues& message, std::uint64_t seed,
                                          int flips) {
        const common::ByteVector bytes = codec.encode(message.values());
        OwnedValues decoded(codec.decode(bytes));
        ASSERT_EQ(describeValues(decoded.values()), describeValues(message.values())) << seed;
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
            compare(common::ByteVector(bytes.begin(), bytes.begin() + static_cast<long>(cut)),
                    seed);
        for (int flip = 0; flip < flips; ++flip) {
            common::ByteVector changed = bytes;
            changed[random() % changed.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            compare(changed, seed);
        }
    };
    // Strings of every length up to 41 (both length forms), at every bit offset, in a
    // collection and then at the top level; cut at every byte and with bits flipped, the
    // strings meet every kind of end.
    for (int lead = 0; lead < 8; ++lead) {
        ValueList values(static_cast<std::size_t>(lead), nullptr);
        for (Value*& v : values) v = new Bool(true);
        auto* settings = new Collection();
        for (int length : {41, 0}) settings->add(new String(std::string(length, 'q')));
        for (int length = 1; length <= 40; ++length) {
            std::string text(static_cast<std::size_t>(length), ' ');
            for (char& c : text) c = static_cast<char>(random());
            settings->add(new String(text));
        }
        values.push_back(settings);
        for (int length : {5, 40, 31, 32, 1, 0, 12})
            values.push_back(new String(std::string(static_cast<std::size_t>(length), 'z')));
        readWholeThenCutAndFlipped(OwnedValues(std::move(values)), 1000 + lead, 300);
    }
    // Entries of a report (arrays of String and Long arrays) at every bit offset, among other
    // arrays (a 48-bit number, a 41-character string, flags, a deeper element, empty arrays,
    // empty strings and zero numbers, arrays of 4, 5, 9 and 10 items), and nested next to the
    // depth limit.
    {
        using namespace testing;
        auto text = [&](std::size_t most) {
            std::string t(random() % (most + 1), ' ');
            for (char& c : t) c = static_cast<char>(random());
            return t;
        };
        auto number = [&](int width) {
            return static_cast<std::int64_t>(
                width ? (random() | (std::uint64_t{1} << 63)) >> (64 - width) : 0);
        };
        auto entry = [&](int width) {
            return A({A({S(text(40)), S(text(40))}),
                      A({L(number(width)), L(number(static_cast<int>(random() % 48))), L(0)})});
        };
        for (int lead = 0; lead < 8; ++lead) {
            ValueList values(static_cast<std::size_t>(lead), nullptr);
            for (Value*& v : values) v = new Bool(true);
            auto* entries = new Array();
            for (int width = 0; width <= 47; ++width) entries->add(entry(width));
            for (Value* odd :
                 {A({A({S(std::string(41, 'q')), S("x")}), A({L(1)})}),
                  A({A({S("a")}), A({L(number(48)), L(2)})}), A({A({S("a")}), A({L(number(64))})}),
                  A({A({B(true)}), A({L(1)})}), A({A({S("a")}), A({C({L(1)})})}),
                  A({A({A({S("b")})})}), A({}), A({A({}), A({})}),
                  A({A({S(""), S("")}), A({L(0), L(0)})}),
                  A({A({S("a"), S("b"), S("c"), S("d")}), A({L(1), L(2), L(3), L(4)})}),
                  A({A({S("a"), S("b"), S("c"), S("d"), S("e")}),
                     A({L(1), L(2), L(3), L(4), L(5)})}),
                  A({A({L(1)}), A({S("x")}), A({L(2)}), A({S("y")})}),
                  A({A({L(1)}), A({S("x")}), A({L(2)}), A({S("y")}), A({L(3)})}),
                  A({A({S("a"), S("b"), S("c"), S("d"), S("e"), S("f"), S("g"), S("h"), S("i")}),
                     A({L(1), L(2), L(3), L(4), L(5), L(6), L(7), L(8), L(9), L(10)})})}) {
                entries->add(odd);
                entries->add(entry(static_cast<int>(random() % 48)));
            }
            values.push_back(entries);
            values.push_back(S(std::string(60, 'z')));
            readWholeThenCutAndFlipped(OwnedValues(std::move(values)), 2000 + lead, 600);
        }
        for (int depth : {97, 98, 99, 100}) {
            Value* nested = A({entry(20), entry(30)});
            for (int i = 0; i < depth; ++i) nested = A({nested});
            OwnedValues message({nested, S(std::string(60, 'z'))});
            compare(codec.encode(message.values()), 3000 + static_cast<std::uint64_t>(depth));
        }
        // The widest numbers next to the run's bound, odd (the last bit is the one a window
        // too short would lose), at every bit offset.
        for (int width : {46, 47, 48}) {
            for (int lead = 0; lead < 8; ++lead) {
                ValueList values(static_cast<std::size_t>(lead), nullptr);
                for (Value*& v : values) v = new Bool(true);
                const auto wide = static_cast<std::int64_t>((std::uint64_t{1} << (width - 1)) | 1);
                values.push_back(A(
                    {A({A({S("ab")}), A({L(wide), L(3)})}), A({A({S("c")}), A({L(1), L(wide)})})}));
                values.push_back(S(std::string(60, 'z')));
                readWholeThenCutAndFlipped(OwnedValues(std::move(values)),
                                           4000 + static_cast<std::uint64_t>(width * 8 + lead), 20);
            }
        }
        // A long report reads back whole.
        {
            auto* entries = new Array();
            for (int i = 0; i < 300; ++i)
                entries->add(A({A({S(text(31)), S(text(31))}),
                                A({L(number(static_cast<int>(random() % 48))), L(1), L(0)})}));
            OwnedValues message({entries, S(std::string(60, 'z'))});
            const common::ByteVector bytes = codec.encode(message.values());
            OwnedValues decoded(codec.decode(bytes));
            ASSERT_EQ(describeValues(decoded.values()), describeValues(message.values()));
        }
    }
    // Lengths no encoder writes: a Long of 65 bits, in a collection and as an array element.
    for (const char* raw :
         {"41 41 FF FF FF FF FF FF FF FF 80", "45 53 41 41 FF FF FF FF FF FF FF FF 80",
          "44 4F 15 41 FF FF FF FF FF FF FF FF 80 00"})
        compare(testing::hex(raw), 0);
    EXPECT_GT(cases, 10000);
}

}  // namespace
}  // namespace codec
