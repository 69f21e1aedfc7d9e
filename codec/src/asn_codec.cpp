#include "codec/asn_codec.h"

#include <array>
#include <bit>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "codec/big_endian.h"
#include "codec/bit_reader.h"
#include "codec/diagnostics.h"
#include "codec/word_io.h"
#include "lane_shift.h"
#include "straight_decoder.h"
#include "wide_build.h"
#include "wire_tags.h"

namespace codec {

namespace {

constexpr const char* kUnsupportedType = "            ASN Unsupported type";
constexpr const char* kWrongNestedItem = "Wrong nested array item ";
constexpr const char* kUnsupportedValueType = "                    ASN Unsupported value type ";
constexpr const char* kWrongValueLength = "            ASN Wrong value length";
constexpr const char* kWrongDataType = "            ASN Wrong data type";
// Our own refusals, in the same style.
constexpr const char* kValueTooLong = "            ASN Value too long";
constexpr const char* kMixedArray = "            ASN Mixed array item ";
constexpr const char* kNestingTooDeep = "            ASN Nesting too deep";

using namespace detail;  // the wire tags

enum class Kind { Null, Long, Bool, String, Array, GLongArray, ByteArray, Collection, Other };

// A value and the type the type-name dispatch gives it.
struct Typed {
    Kind kind;
    const Value* value;  // always one of our own classes for the kinds Long to Collection
};

// Stand-ins for a foreign class that claims one of the seven names: its content cannot be
// read, so it is written as the default of that type, as the typed accessors read it.
const Value* standIn(Kind kind) {
    static const Long zero(0);
    static const Bool no(false);
    static const String empty("");
    static const Array noItems;
    static const GLongArray noNumbers;
    static const ByteArray noBytes{common::ByteVector()};
    static const Collection nothing;
    switch (kind) {
        case Kind::Long:
            return &zero;
        case Kind::Bool:
            return &no;
        case Kind::String:
            return &empty;
        case Kind::Array:
            return &noItems;
        case Kind::GLongArray:
            return &noNumbers;
        case Kind::ByteArray:
            return &noBytes;
        default:
            return &nothing;
    }
}

template <typename T>
Typed checkedAs(const Value* value, Kind kind) {
    if (dynamic_cast<const T*>(value)) return {kind, value};
    return {kind, standIn(kind)};
}

// Anything but our own classes: compare typeName in the fixed order.
__attribute__((noinline)) Typed typedByName(const Value* value) {
    const std::string name = value->typeName();
    if (name == kLongName) return checkedAs<Long>(value, Kind::Long);
    if (name == kBoolName) return checkedAs<Bool>(value, Kind::Bool);
    if (name == kStringName) return checkedAs<String>(value, Kind::String);
    if (name == kArrayName) return checkedAs<Array>(value, Kind::Array);
    if (name == kGLongArrayName) return checkedAs<GLongArray>(value, Kind::GLongArray);
    if (name == kByteArrayName) return checkedAs<ByteArray>(value, Kind::ByteArray);
    if (name == kCollectionName) return checkedAs<Collection>(value, Kind::Collection);
    return {Kind::Other, value};
}

// The dispatch types of our own classes are numbered as their kinds, so a kind is its type
// without a lookup; Foreign (and any kind added later) goes by its type name.
static_assert(static_cast<int>(Kind::Long) == static_cast<int>(ValueKind::Long) &&
              static_cast<int>(Kind::Bool) == static_cast<int>(ValueKind::Bool) &&
              static_cast<int>(Kind::String) == static_cast<int>(ValueKind::String) &&
              static_cast<int>(Kind::Array) == static_cast<int>(ValueKind::Array) &&
              static_cast<int>(Kind::GLongArray) == static_cast<int>(ValueKind::GLongArray) &&
              static_cast<int>(Kind::ByteArray) == static_cast<int>(ValueKind::ByteArray) &&
              static_cast<int>(Kind::Collection) == static_cast<int>(ValueKind::Collection));

// The type of a value as the type-name dispatch sees it. Our own classes carry their kind, so
// they are recognised without building the name: the encoder asks for every value, and a
// compare costs less than a table or a jump.
inline Typed typed(const Value* value) {
    if (!value) return {Kind::Null, nullptr};
    const auto made = static_cast<std::uint8_t>(value->kind());
    if (static_cast<std::uint8_t>(made - 1) >= static_cast<std::uint8_t>(Kind::Collection))
        [[unlikely]]
        return typedByName(value);
    return {static_cast<Kind>(made), value};
}

Kind kindOf(const Value* value) {
    return typed(value).kind;
}

// A number element's length field (0b01, then its bit count n in a byte) shifted above the
// number, for each count of leading zeros of the number that leaves room for the field in one
// put (n up to 53): the field costs a load instead of being built for every number.
constexpr std::uint32_t kElementHeadsFrom = 11;
constexpr auto kElementHeads = [] {
    std::array<std::uint64_t, 64> heads{};
    for (std::uint32_t zeros = kElementHeadsFrom; zeros < 64; ++zeros)
        heads[zeros] = std::uint64_t{0x100 + 64 - zeros} << (64 - zeros);
    return heads;
}();

// A number element whole, by the number's leading zeros (64 for 0, which is the two bits 00):
// its length field and the number as one value with the field already in place, and its bits.
// A number too wide for that (fewer than kElementHeadsFrom zeros, which every negative one has)
// is given 64 bits, so that any sum of bits that must fit one put fails for it.
struct ElementFields {
    std::array<std::uint64_t, 65> head{};
    std::array<std::uint8_t, 65> bits{};
};
constexpr auto kElementFields = [] {
    ElementFields fields;
    for (std::uint32_t zeros = 0; zeros < 64; ++zeros) {
        fields.head[zeros] = kElementHeads[zeros];
        fields.bits[zeros] =
            static_cast<std::uint8_t>(zeros >= kElementHeadsFrom ? 74 - zeros : 64);
    }
    fields.bits[64] = 2;
    return fields;
}();
// The same for a timing's first counter with the head of the counters' array above it, as far
// as the head is known from this counter alone: its body's length counts the tag and this
// counter, and the bits of the later counters are added to it (at bit bits - 10).
constexpr auto kFirstCounterFields = [] {
    ElementFields fields;
    for (std::uint32_t zeros = 0; zeros <= 64; ++zeros) {
        const std::uint32_t n = kElementFields.bits[zeros];
        if (n >= 64) {
            fields.bits[zeros] = 64;
            continue;
        }
        const std::uint64_t field = zeros == 64 ? 0 : kElementFields.head[zeros];
        fields.head[zeros] = ((((std::uint64_t{0x100} + 4 + n) << 4) | kTagLong) << n) | field;
        fields.bits[zeros] = static_cast<std::uint8_t>(14 + n);
    }
    return fields;
}();

// For each count of leading zeros of an array's body that fits a length field (up to
// kMaxBodyBits): the length field's size byte shifted above the body (with the Array tag in a
// header), and the bits of the head with the element tag.
struct ArrayHeads {
    std::array<std::uint64_t, 64> lengthField{};
    std::array<std::uint8_t, 64> bits{};
};
constexpr ArrayHeads arrayHeads(bool asPrefix) {
    ArrayHeads heads;
    for (std::uint32_t zeros = 64 - 24; zeros < 64; ++zeros) {
        const std::uint32_t l = (71 - zeros) / 8;
        const std::uint64_t size = asPrefix ? l : (l << 6) | kTagArray;
        heads.lengthField[zeros] = size << (8 * l);
        heads.bits[zeros] = static_cast<std::uint8_t>((asPrefix ? 2 : 8) + 8 * l + 4);
    }
    return heads;
}
constexpr ArrayHeads kElementArrayHeads = arrayHeads(true);
constexpr ArrayHeads kArrayHeads = arrayHeads(false);
static_assert(AsnCodec::kMaxBodyBits < (std::uint64_t{1} << 24));

// A timing's key (an Array of two Strings of 1 to 31 characters) by the characters of both:
// its head with the String tag, shifted above the 10 bits of the first string's head, the bits
// of the two heads, and the bits of the whole key.
struct KeyHeads {
    std::array<std::uint64_t, 63> head{};
    std::array<std::uint8_t, 63> headBits{};
    std::array<std::uint16_t, 63> keyBits{};
};
constexpr auto kKeyHeads = [] {
    KeyHeads heads;
    for (std::uint32_t chars = 2; chars <= 62; ++chars) {
        const std::uint64_t body = 4 + 2 * 10 + 8 * chars;
        const auto zeros = static_cast<std::uint32_t>(std::countl_zero(body));
        heads.head[chars] = ((kElementArrayHeads.lengthField[zeros] | body) << 4 | kTagString)
                            << 10;
        heads.headBits[chars] = static_cast<std::uint8_t>(kElementArrayHeads.bits[zeros] + 10);
        heads.keyBits[chars] =
            static_cast<std::uint16_t>(kElementArrayHeads.bits[zeros] - 4 + body);
    }
    return heads;
}();

// Length-field bytes for a body of n bits: 0 for 0, else enough bytes for its bits.
inline std::uint32_t lengthBytes(std::uint64_t n) {
    return (bitLength(n) + 7) / 8;
}

// The writing half of an encode: a 64-bit accumulator over a buffer sized by the measuring
// pass. After every put fewer than 8 bits are pending, so a put may take up to 56 bits; each
// put stores a whole word and advances by the bytes it completed (the buffer has 8 bytes of
// slack for that).
class WordSink {
  public:
    explicit WordSink(std::uint8_t* at) : out(at) {}

    // The n low bits of v (v holds nothing above them), 1 <= n <= 56.
    [[gnu::always_inline]] void put(std::uint64_t v, std::uint32_t n) { putLeft(v << (64 - n), n); }
    // Any n from 0 to 64.
    [[gnu::always_inline]] void putWide(std::uint64_t v, std::uint32_t n) {
        if (n > 56) {
            put(v >> 32, n - 32);
            put(v & 0xFFFFFFFFu, 32);
        } else if (n) {
            put(v, n);
        }
    }
    // The n top bits of w (the rest zero), 1 <= n <= 56.
    [[gnu::always_inline]] void putLeft(std::uint64_t w, std::uint32_t n) {
        acc |= w >> pendingBits;
        pendingBits += n;
        store(acc);
        out += pendingBits >> 3;
        acc <<= pendingBits & ~7u;
        pendingBits &= 7;
    }
    // A byte run at any bit offset: eight bytes a word, the last 1 to 7 in one more put.
    [[gnu::always_inline]] void putBytes(const std::uint8_t* p, std::size_t count) {
        if (count >= 8) {
            const std::uint8_t* end = p + count;
            do {
                const std::uint64_t w = loadBig64(p);
                store(acc | (w >> pendingBits));
                out += 8;
                acc = (w << (63 - pendingBits)) << 1;
                p += 8;
            } while (end - p >= 8);
            const auto rest = static_cast<std::uint32_t>(end - p);
            // The last word of the run again, overlapping bytes already written.
            if (rest) putLeft(loadBig64(end - 8) << (8 * (8 - rest)), 8 * rest);
            return;
        }
        if (count >= 4) {
            const auto n = static_cast<std::uint32_t>(count);
            const std::uint64_t high = std::uint64_t{loadBig32(p)} << 32;
            const std::uint64_t low = std::uint64_t{loadBig32(p + n - 4)} << (64 - 8 * n);
            putLeft(high | low, 8 * n);
            return;
        }
        if (count) {
            const auto n = static_cast<std::uint32_t>(count);
            const std::uint64_t w = (std::uint64_t{p[0]} << 56) |
                                    (std::uint64_t{p[n >> 1]} << (56 - 8 * (n >> 1))) |
                                    (std::uint64_t{p[n - 1]} << (64 - 8 * n));
            putLeft(w, 8 * n);
        }
    }
    // Stores the last partial byte, padded with zero bits.
    void finish() { store(acc); }

  private:
    [[gnu::always_inline]] void store(std::uint64_t w) { storeBig64(out, w); }

    std::uint8_t* out;
    std::uint64_t acc = 0;          // pending bits, left-aligned
    std::uint32_t pendingBits = 0;  // 0 to 7 between puts
};

// Writes a message in two passes: the first measures every container body (the length comes
// before the body), the second writes straight into the result.
class Encoder {
  public:
    explicit Encoder(std::vector<std::uint64_t>& sizes) : sizes(sizes) { sizes.clear(); }

    // Empty when refused; bits gets the number of bits written.
    common::ByteVector encode(const ValueList& values, std::uint64_t& bits) {
        std::uint64_t total = 0;
        for (const Value* value : values) total += measureValue(typed(value));
        bits = 0;
        if (refused) return {};
        const auto bytes = static_cast<std::size_t>((total + 7) / 8);
        common::ByteVector result(bytes + 8);
        writeAll(values, result.data());
        result.resize(bytes);
        bits = total;
        return result;
    }

  private:
    static std::int64_t numberOf(const Value* v) { return static_cast<const Long*>(v)->value(); }
    static bool truthOf(const Value* v) { return static_cast<const Bool*>(v)->value(); }
    static std::string_view textOf(const Value* v) { return static_cast<const String*>(v)->text(); }
    static const common::ByteVector& bytesOf(const Value* v) {
        return static_cast<const ByteArray*>(v)->data();
    }
    static const ValueContainer& itemsOf(const Value* v) {
        return *static_cast<const ValueContainer*>(v);
    }
    static const GLongArray& numbersOf(const Value* v) {
        return *static_cast<const GLongArray*>(v);
    }

    static std::uint64_t bitsOf(std::int64_t v) {
        return static_cast<std::uint64_t>(bitLength(static_cast<std::uint64_t>(v)));
    }

    // ---- measuring ------------------------------------------------------------------
    std::uint64_t checked(std::uint64_t bodyBits) {
        if (bodyBits > AsnCodec::kMaxBodyBits && !refused) {
            printDiagnostic(kValueTooLong);
            refused = true;
        }
        return bodyBits;
    }

    static std::uint64_t withHeader(std::uint64_t body) { return 8 + 8 * lengthBytes(body) + body; }
    static std::uint64_t withPrefix(std::uint64_t body) { return 2 + 8 * lengthBytes(body) + body; }

    // Scalars are measured in the caller's loop; only containers (and foreign values) take a
    // call.
    [[gnu::always_inline]] std::uint64_t measureValue(Typed t) {
        switch (t.kind) {
            case Kind::Null:
                return 8;
            case Kind::Long:
                return withHeader(bitsOf(numberOf(t.value)));
            case Kind::Bool:
                return 9;
            case Kind::String:
                return withHeader(checked(8 * std::uint64_t{textOf(t.value).size()}));
            default:
                return measureOther(t);
        }
    }

    [[gnu::noinline]] std::uint64_t measureOther(Typed t) {
        switch (t.kind) {
            case Kind::ByteArray:
                return withHeader(checked(8 * std::uint64_t{bytesOf(t.value).size()} + 4));
            case Kind::Collection: {
                const std::size_t slot = reserveSlot();
                const std::uint64_t body = checked(measureItems(itemsOf(t.value)));
                sizes[slot] = body;
                return withHeader(body);
            }
            case Kind::Array:
            case Kind::GLongArray: {
                const std::size_t slot = reserveSlot();
                const std::uint64_t body = checked(measureArrayBody(t));
                sizes[slot] = body;
                return withHeader(body);
            }
            case Kind::Other:
                printDiagnostic(kUnsupportedType);
                return 0;
            default:
                return 0;
        }
    }

    std::uint64_t measureItems(const ValueContainer& items) {
        std::uint64_t body = 0;
        Value* const* item = items.itemData();
        Value* const* end = item + items.size();
        for (; item != end; ++item) body += measureValue(typed(*item));
        return body;
    }

    static std::uint64_t longElement(std::int64_t v) { return withPrefix(bitsOf(v)); }

    // The element kind an Array's first item decides; every other kind means "arrays".
    static Kind elementKind(const ValueContainer& array) {
        const Kind first = kindOf(array.item(0));
        switch (first) {
            case Kind::Long:
            case Kind::Bool:
            case Kind::String:
            case Kind::Collection:
                return first;
            default:
                return Kind::Array;
        }
    }

    // An item of a scalar or collection array must be null or of the first item's kind: the
    // format has no way to say otherwise, and silently writing a default would lose data.
    // A null item stands for the default element.
    Typed element(Kind element, const Value* item) {
        const Typed t = typed(item);
        if (t.kind == element) return t;
        if (t.kind != Kind::Null && !refused) {
            printDiagnostic(kMixedArray);
            refused = true;
        }
        return {element, standIn(element)};
    }

    std::uint64_t measureArrayBody(Typed t) {
        std::uint64_t body = 4;
        if (t.kind == Kind::GLongArray) {
            for (std::int64_t v : numbersOf(t.value).values()) body += longElement(v);
            return body;
        }
        const ValueContainer& array = itemsOf(t.value);
        const Kind kind = elementKind(array);
        const std::int32_t count = array.size();
        switch (kind) {
            case Kind::Long:
                for (std::int32_t i = 0; i < count; ++i)
                    body += longElement(numberOf(element(kind, array.item(i)).value));
                break;
            case Kind::Bool:
                for (std::int32_t i = 0; i < count; ++i) element(kind, array.item(i));
                body += static_cast<std::uint64_t>(count);
                break;
            case Kind::String:
                for (std::int32_t i = 0; i < count; ++i) {
                    const Typed item = element(kind, array.item(i));
                    body += withPrefix(checked(8 * std::uint64_t{textOf(item.value).size()}));
                }
                break;
            case Kind::Collection:
                for (std::int32_t i = 0; i < count; ++i) {
                    const Typed item = element(kind, array.item(i));
                    const std::size_t slot = reserveSlot();
                    const std::uint64_t items = checked(measureItems(itemsOf(item.value)));
                    sizes[slot] = items;
                    body += withPrefix(items);
                }
                break;
            default:
                for (std::int32_t i = 0; i < count; ++i) {
                    const Typed item = typed(array.item(i));
                    const std::size_t slot = reserveSlot();
                    std::uint64_t nested = 0;
                    if (item.kind == Kind::Array || item.kind == Kind::GLongArray)
                        nested = checked(measureArrayBody(item));
                    else
                        printDiagnostic(kWrongNestedItem);
                    sizes[slot] = nested;
                    body += withPrefix(nested);
                }
                break;
        }
        return body;
    }

    std::size_t reserveSlot() {
        sizes.push_back(0);
        return sizes.size() - 1;
    }

    // ---- writing --------------------------------------------------------------------
    // One loop over an explicit stack of containers instead of recursion, with every helper
    // inlined into it: the sink's accumulator and cursor then stay in registers for the whole
    // message instead of going through memory at every put.
    enum class Walk : std::uint8_t { Items, Collections, Arrays };
    struct Frame {
        // Built in place: a frame assembled on the stack and copied in costs a stalled load.
        Frame(Value* const* first, std::uint32_t n, Walk how) : items(first), count(n), walk(how) {}
        Value* const* items;
        std::uint32_t next = 0;
        std::uint32_t count;
        Walk walk;
    };

    void writeAll(const ValueList& values, std::uint8_t* buffer) {
        WordSink s(buffer);
        const std::uint64_t* size = sizes.data();
        frames.clear();
        frames.emplace_back(const_cast<Value* const*>(values.data()),
                            static_cast<std::uint32_t>(values.size()), Walk::Items);
        while (!frames.empty()) {
            Frame& f = frames.back();
            if (f.next == f.count) {
                frames.pop_back();
                continue;
            }
            const Walk walk = f.walk;
            if (walk == Walk::Items) {
                // Scalars in one run; a container ends it (its own frame goes on top).
                Value* const* items = f.items;
                std::uint32_t next = f.next;
                const std::uint32_t count = f.count;
                while (next < count) {
                    const Typed t = typed(items[next++]);
                    if (isContainer(t.kind)) {
                        f.next = next;
                        writeValue(s, t, size);
                        break;
                    }
                    writeValue(s, t, size);
                    if (next == count) f.next = next;
                }
                continue;
            }
            const Value* item = f.items[f.next++];
            switch (walk) {
                case Walk::Items:
                    break;
                case Walk::Collections:
                    prefix(s, *size++);
                    enter(itemsOf(elementOf(Kind::Collection, item)), Walk::Items);
                    break;
                case Walk::Arrays: {
                    prefix(s, *size++);
                    const Typed t = typed(item);
                    if (t.kind == Kind::Array || t.kind == Kind::GLongArray)
                        writeArrayBody(s, t, size);
                    break;
                }
            }
        }
        s.finish();
    }

    static bool isContainer(Kind kind) {
        return kind == Kind::Collection || kind == Kind::Array || kind == Kind::GLongArray;
    }

    void enter(const ValueContainer& container, Walk walk) {
        if (container.size() > 0)
            frames.emplace_back(container.itemData(), static_cast<std::uint32_t>(container.size()),
                                walk);
    }

    // Bodies are at most kMaxBodyBits here (the measuring pass refused longer ones), so a
    // header is at most 32 bits and a prefix at most 26.
    [[gnu::always_inline]] static void header(WordSink& s, std::uint32_t tag, std::uint64_t n) {
        const std::uint32_t l = lengthBytes(n);
        s.put((std::uint64_t{(l << 6) | tag} << (8 * l)) | n, 8 + 8 * l);
    }

    [[gnu::always_inline]] static void prefix(WordSink& s, std::uint64_t n) {
        const std::uint32_t l = lengthBytes(n);
        s.put((std::uint64_t{l} << (8 * l)) | n, 2 + 8 * l);
    }

    [[gnu::always_inline]] static void writeText(WordSink& s, std::string_view text) {
        s.putBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    [[gnu::always_inline]] void writeValue(WordSink& s, Typed t, const std::uint64_t*& size) {
        switch (t.kind) {
            case Kind::Null:
                s.put(0, 8);
                return;
            case Kind::Long: {
                const std::uint64_t v = static_cast<std::uint64_t>(numberOf(t.value));
                const auto n = static_cast<std::uint32_t>(bitLength(v));
                if (n == 0) {
                    s.put(kTagLong, 8);
                } else if (n <= 40) {
                    // Header, one length byte and the value in one put.
                    s.put((std::uint64_t{(1u << 6) | kTagLong} << (8 + n)) |
                              (std::uint64_t{n} << n) | v,
                          16 + n);
                } else {
                    header(s, kTagLong, n);
                    s.putWide(v, n);
                }
                return;
            }
            case Kind::Bool:
                s.put(std::uint64_t{kTagBool} << 1 | (truthOf(t.value) ? 1 : 0), 9);
                return;
            case Kind::String: {
                const std::string_view text = textOf(t.value);
                header(s, kTagString, 8 * std::uint64_t{text.size()});
                writeText(s, text);
                return;
            }
            case Kind::ByteArray: {
                const common::ByteVector& data = bytesOf(t.value);
                header(s, kTagArray, 8 * std::uint64_t{data.size()} + 4);
                s.put(kTagBytes, 4);
                s.putBytes(data.data(), data.size());
                return;
            }
            case Kind::Collection:
                header(s, kTagCollection, *size++);
                enter(itemsOf(t.value), Walk::Items);
                return;
            case Kind::Array:
            case Kind::GLongArray:
                header(s, kTagArray, *size++);
                writeArrayBody(s, t, size);
                return;
            case Kind::Other:
                return;
        }
    }

    [[gnu::always_inline]] static void writeLongElement(WordSink& s, std::int64_t value) {
        const auto v = static_cast<std::uint64_t>(value);
        const auto bits = static_cast<std::uint32_t>(bitLength(v));
        const std::uint32_t l = lengthBytes(bits);
        // Prefix and value in one put when they fit.
        const auto prefixBits = 2 + 8 * l;
        if (prefixBits + bits <= 56) {
            const std::uint64_t head = (std::uint64_t{l} << (8 * l)) | bits;
            s.put(bits == 0 ? head : (head << bits) | v, prefixBits + bits);
        } else {
            prefix(s, bits);
            s.putWide(v, bits);
        }
    }

    // Items of a scalar or collection array, as measured (null: the default element).
    const Value* elementOf(Kind kind, const Value* item) { return element(kind, item).value; }

    // Scalar elements are written here; elements that are containers are left to the loop.
    [[gnu::always_inline]] void writeArrayBody(WordSink& s, Typed t, const std::uint64_t*&) {
        if (t.kind == Kind::GLongArray) {
            s.put(kTagLong, 4);
            for (std::int64_t v : numbersOf(t.value).values()) writeLongElement(s, v);
            return;
        }
        const ValueContainer& array = itemsOf(t.value);
        const Kind kind = elementKind(array);
        const std::int32_t count = array.size();
        Value* const* items = array.itemData();
        switch (kind) {
            case Kind::Long:
                s.put(kTagLong, 4);
                for (std::int32_t i = 0; i < count; ++i)
                    writeLongElement(s, numberOf(elementOf(kind, items[i])));
                return;
            case Kind::Bool:
                s.put(kTagBool, 4);
                for (std::int32_t i = 0; i < count; ++i)
                    s.put(truthOf(elementOf(kind, items[i])) ? 1 : 0, 1);
                return;
            case Kind::String:
                s.put(kTagString, 4);
                for (std::int32_t i = 0; i < count; ++i) {
                    const std::string_view text = textOf(elementOf(kind, items[i]));
                    prefix(s, 8 * std::uint64_t{text.size()});
                    writeText(s, text);
                }
                return;
            case Kind::Collection:
                s.put(kTagCollection, 4);
                enter(array, Walk::Collections);
                return;
            default:
                s.put(kTagArray, 4);
                enter(array, Walk::Arrays);
                return;
        }
    }

    std::vector<std::uint64_t>& sizes;  // container bodies in the order they are written
    std::vector<Frame> frames;
    bool refused = false;
};

}  // namespace

// One open container of the backward encoder.
struct AsnCodec::EncodeFrame {
    enum class Walk : std::uint8_t { Items, Collections, Arrays };
    Value* const* items = nullptr;
    std::uint64_t start = 0;  // the mark where the body began
    std::uint32_t left = 0;   // items still to write, from the last
    Walk walk = Walk::Items;
    std::uint8_t elementTag = 0;  // an array's element tag, or a mark for a collection / the list
    bool asPrefix = false;        // an element of an array: a two-bit prefix, not a header
};

namespace {

// The usual way to encode: one pass from the last value to the first. Written backwards, a
// container's body is complete before its length has to be written, so nothing is measured
// first. The bits gather towards the end of a scratch buffer, aligned to its end; one shifted
// copy puts them at the front of the result. Anything the format cannot express cleanly (a
// diagnostic to print, a body too long) makes it give up, and the two-pass Encoder, which
// prints every diagnostic in message order, writes the message instead.
class BackwardEncoder {
  public:
    BackwardEncoder(common::ByteVector& scratch, std::vector<AsnCodec::EncodeFrame>& frames)
        : scratch(scratch), frames(frames) {}

    // False when the message needs the careful encoder.
    bool encode(const ValueList& values, common::ByteVector& result, std::uint64_t& bits) {
#if ZENK_CODEC_WIDE
        static const bool wide = detail::hasWideInstructions();
        if (wide) return encodeWide(values, result, bits);
#endif
        return run(values, result, bits, false);
    }

  private:
#if ZENK_CODEC_WIDE
    // Where the CPU has them, the same loop built with the later integer instructions: shifts
    // by a count in any register, byte-swapping loads and stores, a leading-zero count. Nearly
    // every put shifts by the pending bits, so this takes a good share of the work away.
    [[ZENK_WIDE_FUNCTION]] bool encodeWide(const ValueList& values, common::ByteVector& result,
                                           std::uint64_t& bits) {
        return run(values, result, bits, true);
    }
#endif

    // The encode itself, built once for every CPU and once more for the wide instructions.
    [[gnu::always_inline]] bool run(const ValueList& values, common::ByteVector& result,
                                    std::uint64_t& bits, bool wide) {
        if (scratch.size() < 4096) scratch.resize(4096);
        Sink s;
        for (;;) {
            setBounds();
            s = Sink{end};
            moved = false;
            const bool written = walk(values, s, wide);
            // A pass during which the buffer grew has stale marks (see mark): once more, in
            // the larger buffer, which by now holds the whole message unless the pass stopped
            // early.
            if (moved) continue;
            if (!written) return false;
            break;
        }
        const auto total = static_cast<std::uint64_t>(end - s.p) * 8 + s.pendingBits;
        flush(s);
        const auto bytes = static_cast<std::size_t>((total + 7) / 8);
        std::uint8_t* const from = end - bytes;
        const auto pad = static_cast<unsigned>((8 - (total & 7)) & 7);
        if (pad && bytes <= kZeroedResultBytes) {
            // Shifted as they are copied into the result: one pass over the bytes, not two.
            result.resize(bytes);
            shiftUp<false>(result.data(), from, bytes, pad, wide);
        } else {
            copyOut(result, from, bytes, pad);
        }
        bits = total;
        return true;
    }

    // A long message (or one that needs no shift) is shifted where it is and then copied out:
    // zeroing a result of that size first costs more than the copy does. Out of line, so that
    // the usual way keeps its layout.
    [[gnu::noinline]] static void copyOut(common::ByteVector& result, std::uint8_t* from,
                                          std::size_t bytes, unsigned pad) {
        if (pad) shiftUp<true>(from, from, bytes, pad, false);
        result.assign(from, from + bytes);
    }

    using Frame = AsnCodec::EncodeFrame;
    using Walk = Frame::Walk;

    // The sink's moving state lives in the encode loop's locals (every helper is inlined into
    // it), so it stays in registers: the byte stores could otherwise alias it and force
    // reloads. The buffer's bounds, read only by the room check, stay members.
    struct Sink {
        std::uint8_t* p;
        std::uint64_t acc = 0;
        std::uint32_t pendingBits = 0;
    };
    // The open frames, innermost last: [frameBase, top) of the codec's frame storage.
    struct Stack {
        Frame* top;
    };

    // One pass over the values into the scratch buffer; false when the message needs the
    // careful encoder (or, when moved is set, when stale marks made it look so).
    [[gnu::always_inline]] bool walk(const ValueList& values, Sink& s, bool wide) {
        if (frames.size() < 32) frames.resize(32);
        frameBase = frames.data();
        frameLimit = frameBase + frames.size();
        Stack st{frameBase};
        push(st, const_cast<Value* const*>(values.data()),
             static_cast<std::uint32_t>(values.size()), Walk::Items, kNoClose, 0, false);
        while (st.top != frameBase) {
            Frame& f = st.top[-1];
            if (f.left == 0) {
                if (!close(s, f)) return false;
                --st.top;
                continue;
            }
            const Walk walk = f.walk;
            // One cursor walks a run, so the loop keeps a single register for it.
            Value* const* const first = f.items;
            Value* const* at = first + f.left;
            if (walk == Walk::Items) {
                // Items in one run, last first, until a container needs a frame of its own
                // (a flat array is written at once and the run goes on).
                while (at != first) {
                    Value* const item = *--at;
                    const Kind made = madeAs(item);
                    if (made == Kind::String) [[likely]] {
                        if (writeString(s, item) == Step::Written) continue;
                        return false;
                    }
                    if (made == Kind::Long) {
                        writeLong(s, item);
                        continue;
                    }
                    const Typed t = typed(item);
                    const Step step = writeScalar(s, t);
                    if (step == Step::Written) continue;
                    if (step == Step::Refused) return false;
                    f.left = static_cast<std::uint32_t>(at - first);
                    const Frame* const top = st.top;
                    Sink io = s;
                    Stack stack = st;
                    if (!openValueOut(io, stack, t, wide)) return false;
                    s = io;
                    st = stack;
                    if (st.top != top) break;
                }
                // Still on top when the run wrote everything (a push may have moved the frames).
                if (st.top == &f + 1) f.left = 0;
                continue;
            }
            if (walk == Walk::Collections) {
                const Value* const item = *--at;
                f.left = static_cast<std::uint32_t>(at - first);
                if (madeAs(item) != Kind::Collection)
                    return false;  // null or mixed: the careful way
                enterItems(s, st, itemsOf(item), Walk::Items, kNoTag, true);
                continue;
            }
            // Array elements in one run the same way, by a loop of its own.
            Sink io = s;
            Stack stack = st;
            if (!arrayRun(io, stack, wide)) return false;
            s = io;
            st = stack;
        }
        return true;
    }

    static constexpr std::uint8_t kNoTag = 0xFF;
    static constexpr std::uint8_t kNoClose = 0xFE;
    // Zero bytes kept after the written bits, so the final shift goes in whole steps: its last
    // step reads zeros past the end (which pad the last byte) and writes zeros back there.
    static constexpr std::size_t kTail = 32;
    // Up to this size a result is sized (and zeroed) first and the shifted bytes go straight
    // into it; above it, zeroing costs more than a copy (measured on glibc, where the fill
    // changes method at 2 KiB).
    static constexpr std::size_t kZeroedResultBytes = 2048;
    // A timing writeTiming takes: at most 126 bits of counters, 2 * 258 of key and 44 of heads,
    // behind up to 63 pending bits, and what is stored below the last word (a word, or the
    // rest of a string's four: 88 bytes below the start at the most).
    static constexpr std::size_t kTimingBytes = 128;

    // ---- the bit sink, backwards ------------------------------------------------------
    // Complete bytes are [p, end); the pendingBits (0 to 63) low bits of acc come just before
    // p. A put only adds to acc until it holds a whole word, so most puts store nothing and
    // need no room check.
    // A mark of how far the writing has got, for a body's length: the bits written between
    // two marks are the first less the second. It counts from address 0, not from the
    // buffer's end, so it needs no address but p's (the end would have to be kept in a
    // register or read again after every store); when the buffer moves, every mark taken
    // before is stale, and the pass is made again (moved).
    [[gnu::always_inline]] static std::uint64_t mark(const Sink& s) {
        return 8 * static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s.p)) -
               s.pendingBits;
    }

    [[gnu::always_inline]] void room(Sink& s, std::size_t bytes) {
        if (static_cast<std::size_t>(s.p - base) < bytes + 16) {
            s.p = grow(static_cast<std::size_t>(end - s.p), bytes + 16);
        }
    }
    // The same for one word, the check before nearly every store: one compare against a
    // bound kept for it.
    [[gnu::always_inline]] void roomForWord(Sink& s) {
        if (s.p < wordFloor) s.p = grow(static_cast<std::size_t>(end - s.p), 8 + 16);
    }
    void setBounds() {
        base = scratch.data();
        end = base + scratch.size() - kTail;
        wordFloor = base + 8 + 16;
        timingFloor = base + kTimingBytes + 16;
    }
    // Moves the used bytes to the end of a larger buffer; the new write position.
    [[gnu::noinline]] std::uint8_t* grow(std::size_t used, std::size_t bytes) {
        std::size_t size = scratch.size() * 2;
        if (size < used + bytes + 64 + kTail) size = used + bytes + 64 + kTail;
        common::ByteVector bigger(size);  // zeroed, so the tail is too
        std::memcpy(bigger.data() + size - kTail - used, end - used, used);
        scratch.swap(bigger);
        moved = true;
        setBounds();
        return end - used;
    }

    // The n low bits of v (nothing above them) in front of what is written, 0 <= n <= 63.
    // Most puts (numbers, lengths, tags) are short next to a word and seldom fill it, so the
    // usual case is laid out to fall through. The puts of a string's bytes fill words as often
    // as not, and are better left to the CPU's guess (putEven).
    [[gnu::always_inline]] void put(Sink& s, std::uint64_t v, std::uint32_t n) {
        const std::uint32_t total = s.pendingBits + n;
        s.acc |= v << s.pendingBits;
        if (total < 64) [[likely]] {
            s.pendingBits = total;
            return;
        }
        storeWord(s, v, total);
    }
    [[gnu::always_inline]] void putEven(Sink& s, std::uint64_t v, std::uint32_t n) {
        const std::uint32_t total = s.pendingBits + n;
        s.acc |= v << s.pendingBits;
        if (total < 64) {
            s.pendingBits = total;
            return;
        }
        storeWord(s, v, total);
    }
    // put where the room for it is known to be there (checked once for a run of puts).
    [[gnu::always_inline]] static void putInRoom(Sink& s, std::uint64_t v, std::uint32_t n) {
        const std::uint32_t total = s.pendingBits + n;
        s.acc |= v << s.pendingBits;
        if (total < 64) [[likely]] {
            s.pendingBits = total;
            return;
        }
        storeWordInRoom(s, v, total);
    }
    // A full word: stored, and the bits of v that did not fit start the next one.
    [[gnu::always_inline]] void storeWord(Sink& s, std::uint64_t v, std::uint32_t total) {
        roomForWord(s);
        storeWordInRoom(s, v, total);
    }
    [[gnu::always_inline]] static void storeWordInRoom(Sink& s, std::uint64_t v,
                                                       std::uint32_t total) {
        storeBig64(s.p - 8, s.acc);
        s.p -= 8;
        s.acc = v >> (64 - s.pendingBits);
        s.pendingBits = total - 64;
    }
    // A number's n bits (1 to 64) with the headBits (at most 16) of its length in front.
    [[gnu::always_inline]] void putNumber(Sink& s, std::uint64_t head, std::uint32_t headBits,
                                          std::uint64_t v, std::uint32_t n) {
        if (headBits + n <= 63) {
            put(s, (head << n) | v, headBits + n);
        } else {
            put(s, v & 0xFFFFFFFFu, 32);
            put(s, (head << (n - 32)) | (v >> 32), headBits + n - 32);
        }
    }
    // EvenLikely: whether the bytes most likely start on a byte boundary (see putRun).
    template <bool EvenLikely>
    [[gnu::always_inline]] void putBytes(Sink& s, const std::uint8_t* src, std::size_t count) {
        room(s, count);
        if (EvenLikely ? __builtin_expect((s.pendingBits & 7) == 0, 1) : (s.pendingBits & 7) == 0) {
            // On a byte boundary (every string that only whole-byte fields follow): the pending
            // whole bytes, then a copy.
            storeBig64(s.p - 8, s.acc);
            s.p -= s.pendingBits >> 3;
            s.acc = 0;
            s.pendingBits = 0;
            s.p -= count;
            copyBytes(s.p, src, count);
            return;
        }
        if (count >= 8) {
            const std::uint8_t* const at = putWords(s, src, src + count);
            const auto rest = static_cast<std::uint32_t>(at - src);
            // The first bytes of the run: the top of the first word.
            if (rest) putEven(s, loadBig64(src) >> (64 - 8 * rest), 8 * rest);
            return;
        }
        const auto n = static_cast<std::uint32_t>(count);
        if (n >= 4) {
            putEven(s, (std::uint64_t{loadBig32(src)} << (8 * (n - 4))) | loadBig32(src + n - 4),
                    8 * n);
        } else if (n) {
            putEven(s,
                    (std::uint64_t{src[0]} << (8 * (n - 1))) |
                        (std::uint64_t{src[n >> 1]} << (8 * (n - 1 - (n >> 1)))) | src[n - 1],
                    8 * n);
        }
    }
    // The whole words of [src, at) from its end, when the pending bits (1 to 63) are not a
    // whole number of bytes: each word stored holds a word of the run shifted by them and the
    // top of the word after it, one double shift. Returns where the words stopped (fewer than
    // eight bytes are left before it); at - src is at least 8.
    [[gnu::always_inline]] static const std::uint8_t* putWords(Sink& s, const std::uint8_t* src,
                                                               const std::uint8_t* at) {
        const std::uint32_t down = 64 - s.pendingBits;  // 1 to 63
        std::uint8_t* p = s.p;
        // The word after the one being stored, as far as its bits are not stored yet: the
        // pending bits at the top, zeros below them.
        std::uint64_t after = s.acc << down;
        do {
            at -= 8;
            p -= 8;
            const std::uint64_t w = loadBig64(at);
#if defined(__x86_64__) && defined(__GNUC__)
            // The compiler cannot see that down is below 64, so it would test for 64 on every
            // word; the instruction itself is what the shift means.
            std::uint64_t out = after;
            asm("shrdq %%cl, %[high], %[low]" : [low] "+r"(out) : [high] "r"(w), "c"(down) : "cc");
            storeBig64(p, out);
#else
            storeBig64(p, (w << (64 - down)) | (after >> down));
#endif
            after = w;
        } while (at - src >= 8);
        s.p = p;
        s.acc = after >> down;
        return at;
    }
    // count bytes with the headBits low bits of head in front of them (a length, a header),
    // 1 <= headBits <= 40: a short run goes with its head in one put, a long one gives its
    // first bytes to the head's put when they fit. EvenLikely: the bytes most likely start on
    // a byte boundary, as they do behind whole-byte fields (a run of items; behind an
    // element's two-bit prefix they mostly do not). The likely path is then laid out
    // straight: every jump taken costs the loops over many short strings a turn.
    template <bool EvenLikely>
    [[gnu::always_inline]] void putRun(Sink& s, const std::uint8_t* src, std::size_t count,
                                       std::uint64_t head, std::uint32_t headBits) {
        if (count <= 7 && 8 * count + headBits <= 63) {
            const auto n = static_cast<std::uint32_t>(count);
            std::uint64_t w = 0;
            if (n >= 4) {
                w = (std::uint64_t{loadBig32(src)} << (8 * (n - 4))) | loadBig32(src + n - 4);
            } else if (n) {
                w = (std::uint64_t{src[0]} << (8 * (n - 1))) |
                    (std::uint64_t{src[n >> 1]} << (8 * (n - 1 - (n >> 1)))) | src[n - 1];
            }
            putEven(s, (head << (8 * n)) | w, 8 * n + headBits);
            return;
        }
        room(s, count);
        if (EvenLikely ? __builtin_expect((s.pendingBits & 7) != 0 && count >= 8, 0)
                       : (s.pendingBits & 7) != 0 && count >= 8) {
            const std::uint8_t* const at = putWords(s, src, src + count);
            const auto rest = static_cast<std::uint32_t>(at - src);
            if (rest == 0) {
                putEven(s, head, headBits);
            } else {
                // The first bytes of the run: the top of the first word.
                const std::uint64_t first = loadBig64(src) >> (64 - 8 * rest);
                if (8 * rest + headBits <= 63) {
                    putEven(s, (head << (8 * rest)) | first, 8 * rest + headBits);
                } else {
                    putEven(s, first, 8 * rest);
                    putEven(s, head, headBits);
                }
            }
            return;
        }
        putBytes<EvenLikely>(s, src, count);
        putEven(s, head, headBits);
    }

    // The pending bits as the first byte (its unused high bits are zero).
    [[gnu::always_inline]] void flush(Sink& s) {
        if (s.pendingBits) {
            roomForWord(s);
            storeBig64(s.p - 8, s.acc);
            s.p -= (s.pendingBits + 7) / 8;
            s.pendingBits = 0;
            s.acc = 0;
        }
    }

    // Small copies without a library call: two overlapping words.
    [[gnu::always_inline]] static void copyBytes(std::uint8_t* out, const std::uint8_t* src,
                                                 std::size_t count) {
        if (count > 32) {
            std::memcpy(out, src, count);
        } else if (count >= 16) {  // two overlapping sixteens, most strings of a message
            std::memcpy(out, src, 16);
            std::memcpy(out + count - 16, src + count - 16, 16);
        } else if (count >= 8) {
            std::memcpy(out, src, 8);
            std::memcpy(out + count - 8, src + count - 8, 8);
        } else if (count >= 4) {
            std::memcpy(out, src, 4);
            std::memcpy(out + count - 4, src + count - 4, 4);
        } else if (count) {
            out[0] = src[0];
            out[count >> 1] = src[count >> 1];
            out[count - 1] = src[count - 1];
        }
    }
    // The bytes at p moved up by pad (1 to 7) bits into out; the last byte is padded with zero
    // bits. Each byte is made of itself and the next. Sixteen bytes a step as 16-bit lanes: a
    // lane shift moves bits across the byte boundary inside the lane, which the byte masks
    // take out again. The kTail zero bytes after the end give the last byte its next.
    // InPlace: out is p. Each step reads its bytes and the next before it stores, and the steps
    // go forwards from the first byte, so every byte is read before it is overwritten; the last
    // step may run into the zero bytes past the end and writes zeros back there.
    template <bool InPlace>
    [[gnu::always_inline]] static void shiftUp(std::uint8_t* out, const std::uint8_t* p,
                                               std::size_t bytes, unsigned pad,
                                               [[maybe_unused]] bool wide) {
#if defined(__x86_64__) && defined(__GNUC__)
        // Thirty-two bytes a step where the CPU has the wider lanes: this pass touches every
        // byte of a message, and most messages are hundreds of bytes (a short one is not worth
        // the call).
        if (bytes >= 128) {
            if (__builtin_cpu_supports("avx512vl")) {
                shiftUpSelect<InPlace>(out, p, bytes, pad);
                return;
            }
            if (wide || __builtin_cpu_supports("avx2")) {
                shiftUpWide<InPlace>(out, p, bytes, pad);
                return;
            }
        }
#endif
        if (bytes < 16) {
            const unsigned down = 8 - pad;
            for (std::size_t i = 0; i < bytes; ++i)
                out[i] = static_cast<std::uint8_t>((p[i] << pad) | (p[i + 1] >> down));
            return;
        }
        shiftLanes<InPlace>(out, p, bytes, ByCount<Lanes16>{pad});
    }
    using Lanes16 = detail::Lanes16;
    using Lanes32 = detail::Lanes32;
    // One step of the shift: Width bytes from in, moved up, into out.
    template <typename Lanes>
    struct ByCount {
        static constexpr std::size_t Width = sizeof(Lanes);
        unsigned pad;
        [[gnu::always_inline]] void operator()(std::uint8_t* out, const std::uint8_t* in) const {
            detail::copyShiftedUp<Lanes>(out, in, pad);
        }
    };
#if defined(__x86_64__) && defined(__GNUC__)
    // The wide steps are built once for each pad: a vector shift by a count in a register is
    // two operations on these cores, by a constant one.
    template <unsigned Pad>
    struct ByConstant {
        static constexpr std::size_t Width = 32;
        [[gnu::always_inline]] void operator()(std::uint8_t* out, const std::uint8_t* in) const {
            detail::copyShiftedUpBy<Lanes32, Pad>(out, in);
        }
    };
    // The pad (1 to 7) picks its step.
    template <bool InPlace, unsigned... Pads>
    [[gnu::always_inline]] static void shiftByPad(std::uint8_t* out, const std::uint8_t* p,
                                                  std::size_t bytes, unsigned pad,
                                                  std::integer_sequence<unsigned, Pads...>) {
        ((pad == Pads + 1 && (shiftLanes<InPlace>(out, p, bytes, ByConstant<Pads + 1>{}), true)) ||
         ...);
    }
    using AnyPad = std::make_integer_sequence<unsigned, 7>;
    template <bool InPlace>
    [[gnu::target("avx2"), gnu::noinline]] static void shiftUpWide(std::uint8_t* out,
                                                                   const std::uint8_t* p,
                                                                   std::size_t bytes,
                                                                   unsigned pad) {
        shiftByPad<InPlace>(out, p, bytes, pad, AnyPad{});
    }
    // The same where the CPU has the AVX-512 operations on 32-byte lanes: the bit select is one
    // three-input logic operation there, not three. Only 32-byte lanes: the 64-byte ones would
    // slow the core's clock for the rest of the encode.
    template <bool InPlace>
    [[gnu::target("avx2,avx512f,avx512vl"), gnu::noinline]] static void shiftUpSelect(
        std::uint8_t* out, const std::uint8_t* p, std::size_t bytes, unsigned pad) {
        shiftByPad<InPlace>(out, p, bytes, pad, AnyPad{});
    }
#endif
    // Steps of Width bytes (at least Width of them). Into another buffer the last step ends at
    // the last byte and may cover bytes an earlier step wrote, with the same values; in place
    // it starts where the one before it ended.
    template <bool InPlace, typename Step>
    [[gnu::always_inline]] static void shiftLanes(std::uint8_t* out, const std::uint8_t* p,
                                                  std::size_t bytes, Step step) {
        constexpr std::size_t Width = Step::Width;
        // In place, the last step reads up to Width bytes past the last one.
        static_assert(Width <= kTail);
        std::size_t i = 0;
        // Two steps a turn: half the loop's own work.
        for (; i + 2 * Width < bytes; i += 2 * Width) {
            step(out + i, p + i);
            step(out + i + Width, p + i + Width);
        }
        if (InPlace) {
            step(out + i, p + i);
            if (i + Width < bytes) step(out + i + Width, p + i + Width);
            return;
        }
        if (i + Width < bytes) step(out + i, p + i);
        step(out + bytes - Width, p + bytes - Width);
    }

    // ---- values -------------------------------------------------------------------------
    // Length-field bytes for a body of n bits: 0 for 0, else enough bytes for its bits.
    [[gnu::always_inline]] static std::uint32_t bytesFor(std::uint64_t n) {
        // In this form the wide build counts with one instruction that gives 64 for 0.
        const int zeros = n ? __builtin_clzll(n) : 64;
        return static_cast<std::uint32_t>(71 - zeros) / 8;
    }
    // A body's length: a header (tag, length-field size, length) or an element's prefix.
    // The bits of a length (prefix or header) for a body of the given bits, and their count.
    [[gnu::always_inline]] static std::uint64_t headOf(std::uint64_t body, bool asPrefix,
                                                       std::uint32_t tag, std::uint32_t& bits) {
        const std::uint32_t l = bytesFor(body);
        if (asPrefix) {
            bits = 2 + 8 * l;
            return (std::uint64_t{l} << (8 * l)) | body;
        }
        bits = 8 + 8 * l;
        return (std::uint64_t{(l << 6) | tag} << (8 * l)) | body;
    }
    // The same for a string's body of 8 * count bits: most strings are 1 to 31 bytes, which
    // takes no bit counting and no variable shifts (an array's body is about as often longer
    // as shorter, so there it would only add a branch that guesses wrong).
    // False for a body too long for a length field (only a long string can be).
    [[gnu::always_inline]] static bool stringHead(std::size_t count, bool asPrefix,
                                                  std::uint64_t& head, std::uint32_t& bits) {
        const std::uint64_t body = 8 * std::uint64_t{count};
        if (count - 1 < 31) [[likely]] {
            bits = asPrefix ? 10 : 16;
            // A sum, not an OR, for the header (see writeLongElement).
            head = asPrefix ? std::uint64_t{0x100} + body
                            : std::uint64_t{(0x40u | kTagString) << 8} + body;
            return true;
        }
        if (body > AsnCodec::kMaxBodyBits) return false;
        head = headOf(body, asPrefix, kTagString, bits);
        return true;
    }

    // An array's element tag and length in front of its body, which began at start.
    // Its head, with the length field's size and the bit count looked up by the body's
    // leading zeros (the body is at least the four bits of the tag), not worked out.
    [[gnu::always_inline]] bool closeArray(Sink& s, std::uint64_t start, std::uint32_t elementTag,
                                           bool asPrefix) {
        const std::uint64_t body = start + 4 - mark(s);
        if (body > AsnCodec::kMaxBodyBits) return false;
        const auto zeros = static_cast<std::uint32_t>(__builtin_clzll(body));
        const ArrayHeads& heads = asPrefix ? kElementArrayHeads : kArrayHeads;
        put(s, ((heads.lengthField[zeros] | body) << 4) | elementTag, heads.bits[zeros]);
        return true;
    }

    [[gnu::always_inline]] bool lengthOf(Sink& s, std::uint64_t body, bool asPrefix,
                                         std::uint32_t tag) {
        if (body > AsnCodec::kMaxBodyBits) return false;
        const std::uint32_t l = bytesFor(body);
        if (asPrefix)
            put(s, (std::uint64_t{l} << (8 * l)) | body, 2 + 8 * l);
        else
            put(s, (std::uint64_t{(l << 6) | tag} << (8 * l)) | body, 8 + 8 * l);
        return true;
    }

    // What writeScalar did with an item: one switch decides both what the item is and how it
    // is written.
    enum class Step : std::uint8_t { Written, Container, Refused };

    // Strings and numbers, most of every message, are tested for first: compares the CPU can
    // predict instead of a jump through a table.
    [[gnu::always_inline]] Step writeScalar(Sink& s, Typed t) {
        if (t.kind == Kind::String) [[likely]]
            return writeString(s, t.value);
        if (t.kind == Kind::Long) {
            writeLong(s, t.value);
            return Step::Written;
        }
        switch (t.kind) {
            case Kind::Null:
                put(s, 0, 8);
                return Step::Written;
            case Kind::Bool:
                put(s,
                    std::uint64_t{kTagBool} << 1 |
                        (static_cast<const Bool*>(t.value)->value() ? 1 : 0),
                    9);
                return Step::Written;
            case Kind::ByteArray: {
                const common::ByteVector& data = static_cast<const ByteArray*>(t.value)->data();
                const std::uint64_t body = 8 * std::uint64_t{data.size()} + 4;
                if (body > AsnCodec::kMaxBodyBits) return Step::Refused;
                std::uint32_t bits;
                const std::uint64_t head = headOf(body, false, kTagArray, bits);
                putRun<false>(s, data.data(), data.size(), (head << 4) | kTagBytes, bits + 4);
                return Step::Written;
            }
            case Kind::Array:
            case Kind::GLongArray:
            case Kind::Collection:
                return Step::Container;
            default:
                return Step::Refused;  // a foreign value: the careful encoder reports it
        }
    }
    [[gnu::always_inline]] Step writeString(Sink& s, const Value* value) {
        return putString(s, static_cast<const String*>(value)->text(), false) ? Step::Written
                                                                              : Step::Refused;
    }
    // A string with its header or prefix; false when it is too long for a length field. Most
    // strings are 1 to 31 bytes, whose head has a fixed size: given as a constant, the
    // decisions in putRun that depend on it are made when the code is built.
    [[gnu::always_inline]] bool putString(Sink& s, std::string_view text, bool asPrefix) {
        const auto* const src = reinterpret_cast<const std::uint8_t*>(text.data());
        const std::size_t count = text.size();
        if (count - 1 < 31) [[likely]] {
            // A sum, not an OR, for the header (see writeLongElement).
            const std::uint64_t body = 8 * std::uint64_t{count};
            if (asPrefix && count >= 8)
                putInlineElement(s, src, static_cast<std::uint32_t>(count));
            else if (asPrefix)
                putRun<false>(s, src, count, std::uint64_t{0x100} + body, 10);
            else
                putRun<true>(s, src, count, std::uint64_t{(0x40u | kTagString) << 8} + body, 16);
            return true;
        }
        std::uint64_t head;
        std::uint32_t bits;
        if (!stringHead(count, asPrefix, head, bits)) return false;
        putRun<false>(s, src, count, head, bits);
        return true;
    }
    // An element's string of 8 to 31 characters with its prefix. It comes from a String, and
    // one that short keeps its characters in the object itself (String::kInline), behind more
    // than 16 bytes of the object's other fields. So its words are loaded from its end at
    // whatever bit offset the writing is at, with no case for a part word: the last load takes
    // up to 16 bytes from before the first character, which land above the string's bits and
    // are masked off.
    [[gnu::always_inline]] void putInlineElement(Sink& s, const std::uint8_t* src,
                                                 std::uint32_t count) {
        room(s, count);
        putInlineChars(s, src, count);
        put(s, std::uint64_t{0x100} + 8 * count, 10);
    }
#if ZENK_CODEC_WIDE
    using Words = std::uint64_t __attribute__((vector_size(32)));
    using WordBytes = std::uint8_t __attribute__((vector_size(32)));
    // putInlineChars for 8 to 31 characters, in the wide build: the four words from the
    // string's end as one vector, each shifted in by the pending bits and stored at once, in
    // place of a load, a double shift and a store each (most of a timing's instructions). What
    // is stored past the string's last word lies below the sink and is written over by what
    // follows; the bits left pending are the string's first ones, read from its first word.
    [[gnu::always_inline]] static void putInlineCharsInLanes(Sink& s, const std::uint8_t* src,
                                                             std::uint32_t count) {
        static_assert(String::kInline >= 31 + 8);
        const std::uint32_t up = s.pendingBits;
        const std::uint32_t total = up + 8 * count;
        const std::uint8_t* const last = src + count;
        // Word k from the end in lane 4 - k, and the word after each (its lower neighbour in
        // the string) in the same lane of after: its last lane takes the 8 bytes after the
        // string, still in the String (String::kInline), which the pending bits replace.
        WordBytes here;
        WordBytes next;
        std::memcpy(&here, last - 32, 32);
        std::memcpy(&next, last - 24, 32);
        constexpr WordBytes kSwap = {7,  6,  5,  4,  3,  2,  1,  0,  15, 14, 13,
                                     12, 11, 10, 9,  8,  23, 22, 21, 20, 19, 18,
                                     17, 16, 31, 30, 29, 28, 27, 26, 25, 24};
        const auto words = reinterpret_cast<Words>(__builtin_shuffle(here, kSwap));
        const auto after = reinterpret_cast<Words>(__builtin_shuffle(next, kSwap));
        Words ups = Words{} + up;
        Words pending = Words{} + s.acc;
#if defined(__GNUC__)
        // Made in full: else the compiler shifts by one count in the low lane (two steps on
        // this CPU, against one for a count in each lane) and moves the pending bits into the
        // last lane piece by piece instead of in one blend.
        asm("" : "+x"(ups), "+x"(pending));
#endif
        // A lane shift by 64 gives 0, which is what the word after adds for up = 0.
        const Words filled = __builtin_shuffle(after >> (64 - ups), pending, Words{0, 1, 2, 7});
        const Words out = (words << ups) | filled;
        const WordBytes stored = __builtin_shuffle(reinterpret_cast<WordBytes>(out), kSwap);
        std::memcpy(s.p - 32, &stored, 32);
        const std::uint32_t left = total & 63;  // fewer than the string's bits
        s.p -= 8 * (total >> 6);
        s.acc = (loadBig64(src) >> 1) >> (63 - left);
        s.pendingBits = left;
    }
#endif
    // The characters alone, where room for them is known.
    [[gnu::always_inline]] static void putInlineChars(Sink& s, const std::uint8_t* src,
                                                      std::uint32_t count) {
        const std::uint32_t up = s.pendingBits;
        const std::uint32_t total = up + 8 * count;
        // Whole words to store, at least one: the string alone fills one.
        const std::uint32_t words = total >> 6;
        const std::uint8_t* const last = src + count;
        std::uint8_t* const p = s.p;
        // Word k (from the end) is the string's k-th eight bytes from its end, shifted in by the
        // pending bits; the first takes the pending bits themselves. Up to four, without a loop.
        const std::uint64_t w1 = loadBig64(last - 8);
        storeBig64(p - 8, (w1 << up) | s.acc);
        const std::uint64_t w2 = loadBig64(last - 16);
        std::uint64_t top = shiftedIn(w2, w1, up);
        if (words >= 2) {
            storeBig64(p - 16, top);
            const std::uint64_t w3 = loadBig64(last - 24);
            top = shiftedIn(w3, w2, up);
            if (words >= 3) {
                storeBig64(p - 24, top);
                const std::uint64_t w4 = loadBig64(last - 32);
                top = shiftedIn(w4, w3, up);
                if (words >= 4) {
                    storeBig64(p - 32, top);
                    top = shiftedIn(loadBig64(last - 40), w4, up);
                }
            }
        }
        const std::uint32_t left = total & 63;
        s.p = p - 8 * words;
        s.acc = top & ((std::uint64_t{1} << left) - 1);
        s.pendingBits = left;
    }
    // w shifted up by up (0 to 63) bits, the top bits of the word after it filling the gap.
    [[gnu::always_inline]] static std::uint64_t shiftedIn(std::uint64_t w, std::uint64_t after,
                                                          std::uint32_t up) {
#if defined(__x86_64__) && defined(__GNUC__)
        // One instruction, which for up = 0 leaves w as it is (a shift of after by 64 would
        // be undefined in C++).
        asm("shldq %%cl, %[low], %[high]" : [high] "+r"(w) : [low] "r"(after), "c"(up) : "cc");
        return w;
#else
        return (w << up) | ((after >> 1) >> (63 - up));
#endif
    }

    [[gnu::always_inline]] void writeLong(Sink& s, const Value* value) {
        const auto v = static_cast<std::uint64_t>(static_cast<const Long*>(value)->value());
        if (v == 0) {
            put(s, kTagLong, 8);
        } else {
            const auto zeros = static_cast<std::uint32_t>(__builtin_clzll(v));
            // Header and length as one difference (see writeLongElement).
            putNumber(s, (std::uint64_t{(1u << 6) | kTagLong} << 8) + 64 - zeros, 16, v,
                      64 - zeros);
        }
    }

    // A number's length field is one byte unless the number is 0 (no field, no bits).
    [[gnu::always_inline]] void writeLongElement(Sink& s, std::int64_t value) {
        const auto v = static_cast<std::uint64_t>(value);
        if (v == 0) {
            put(s, 0, 2);
            return;
        }
        const auto zeros = static_cast<std::uint32_t>(__builtin_clzll(v));
        // Nearly every number goes with its length field in one put, the field already in
        // place (kElementHeads).
        if (zeros >= kElementHeadsFrom) [[likely]] {
            put(s, kElementHeads[zeros] | v, 74 - zeros);
            return;
        }
        // 0x100 | n for n = 64 - zeros, as one subtraction: the compiler writes an OR of
        // 0x100 into the second byte of a register, which the CPU must merge back in with an
        // extra step, on every number.
        putNumber(s, std::uint64_t{0x140} - zeros, 10, v, 64 - zeros);
    }

    // The elements of the top frame's array in one run, last first, until one needs a frame
    // of its own. Out of the loop over the frames, so that the sink, the run and the arrays
    // being written have the registers to themselves (the sink comes in and goes out through
    // memory once a run, not once an element). False when the message needs the careful
    // encoder.
    [[gnu::always_inline]] bool arrayRun(Sink& io, Stack& stack, [[maybe_unused]] bool wide) {
#if ZENK_CODEC_WIDE
        if (wide) return arrayRunWide(io, stack);
#endif
        return arrayRunBase(io, stack);
    }
#if ZENK_CODEC_WIDE
    [[ZENK_WIDE_FUNCTION]] bool arrayRunWide(Sink& io, Stack& stack) {
        return writeArrayRun<true>(io, stack);
    }
#endif
    [[gnu::noinline]] bool arrayRunBase(Sink& io, Stack& stack) {
        return writeArrayRun<false>(io, stack);
    }
    template <bool Wide>
    [[gnu::always_inline]] bool writeArrayRun(Sink& io, Stack& stack) {
        Sink s = io;
        Stack st = stack;
        Frame& f = st.top[-1];
        Value* const* const items = f.items;
        std::uint32_t left = f.left;
        bool ok = true;
        for (;;) {
            if (left == 0) {
                f.left = 0;
                break;
            }
            const Typed t = {madeAs(items[left - 1]), items[left - 1]};
            if (t.kind == Kind::Array) {
                // Timings come in runs (a report is mostly them): the run is written out of
                // this loop, which keeps registers for the sink and the run alone.
                const std::uint32_t rest = timingRun<Wide>(s, items, left);
                if (rest != left) {
                    left = rest;
                    continue;
                }
            }
            --left;
            if (t.kind != Kind::Array && t.kind != Kind::GLongArray) {
                ok = false;
                break;
            }
            const Frame* const top = st.top;
            if (!openArray(s, st, t, true)) {
                ok = false;
                break;
            }
            if (st.top != top) {
                // The element opened a frame above this one (which the push may have moved).
                st.top[-2].left = left;
                break;
            }
        }
        io = s;
        stack = st;
        return ok;
    }

    // The timings at the end of [items, items + left), last first; how many items are left.
    template <bool Wide>
    [[gnu::always_inline]] std::uint32_t timingRun(Sink& io, Value* const* items,
                                                   std::uint32_t left) {
#if ZENK_CODEC_WIDE
        if (Wide) return timingRunWide(io, items, left);
#endif
        return timingRunBase(io, items, left);
    }
#if ZENK_CODEC_WIDE
    [[ZENK_WIDE_FUNCTION]] std::uint32_t timingRunWide(Sink& io, Value* const* items,
                                                       std::uint32_t left) {
        return writeTimings<true>(io, items, left);
    }
#endif
    [[gnu::noinline]] std::uint32_t timingRunBase(Sink& io, Value* const* items,
                                                  std::uint32_t left) {
        return writeTimings<false>(io, items, left);
    }
    template <bool Wide>
    [[gnu::always_inline]] std::uint32_t writeTimings(Sink& io, Value* const* items,
                                                      std::uint32_t left) {
        Sink s = io;
        // io keeps the sink as it was before the timing being written, for one that turns out
        // not to be one after all (see writeTiming).
        while (left != 0) {
            // The room first, so that nothing worked out in writeTiming has to live across
            // the call; io moves with the bytes.
            if (s.p < timingFloor) {
                s.p = grow(static_cast<std::size_t>(end - s.p), kTimingBytes);
                io = s;
            }
            if (!writeTiming<Wide>(s, items[left - 1])) break;
            --left;
            io = s;
        }
        return left;
    }

    // A timing (an Array of its key, two Strings of 1 to 31 characters, and a GLongArray of
    // three counters that fit two puts) as an element of an array, or false for any other
    // value, and then the caller takes the sink as it was before. A report is mostly these, so
    // every length is worked out from the sizes instead of from marks, the counters and their head
    // are gathered into at most two puts and the three heads above the name into one, and the room
    // for all of it is checked once (by the caller, kTimingBytes). Each part is written as soon as
    // it is checked, so that little has to be kept until the end: written backwards, what a value
    // that fails later has written lies below the sink's old place and is simply overwritten.
    template <bool Wide>
    [[gnu::always_inline]] bool writeTiming(Sink& s, const Value* value) {
        if (madeAs(value) != Kind::Array) return false;
        const ValueContainer& entry = itemsOf(value);
        if (entry.size() != 2) return false;
        Value* const* entryItems;
        if (!inlineItemsOf(entry, entryItems)) return false;
        const Value* const counters = entryItems[1];
        if (madeAs(counters) != Kind::GLongArray) return false;
        const std::vector<std::int64_t>& numbers =
            static_cast<const GLongArray*>(counters)->values();
        if (numbers.size() != 3) return false;
        // The counters, last first: c2 and c1 as one put, their head and c0 as another. Each
        // is gathered in as soon as it is read, and the compiler is held to that order (see
        // keepMade): left to itself it reads all three first and moves the work below the
        // test for a counter too wide, which keeps more values than there are registers.
        const std::int64_t* c = numbers.data();
        std::uint64_t n2;
        std::uint64_t low = numberField<Wide>(kElementFields, c[2], n2);
        keepMade(low, c);
        std::uint64_t n1;
        // A count of 64 or more (a counter too wide, refused below) is masked only to keep
        // the shifts defined: the shift instructions mask them the same way anyway.
        low |= numberField<Wide>(kElementFields, c[1], n1) << (n2 & 63);
        const std::uint64_t lowBits = n1 + n2;
        keepMade(low, c);
        std::uint64_t highBits;
        std::uint64_t high = numberField<Wide>(kFirstCounterFields, c[0], highBits);
        high += lowBits << ((highBits - 10) & 63);  // into the head's length
        keepMade(high, c);
        if ((lowBits | highBits) >= 64) return false;
        const auto countersBits = static_cast<std::uint32_t>(lowBits + highBits);
        if (countersBits <= 63) {
            putInRoom(s, (high << lowBits) | low, countersBits);
        } else {
            putInRoom(s, low, static_cast<std::uint32_t>(lowBits));
            putInRoom(s, high, static_cast<std::uint32_t>(highBits));
        }

        const Value* const key = entryItems[0];
        if (madeAs(key) != Kind::Array || itemsOf(key).size() != 2) return false;
        Value* const* keyItems;
        if (!inlineItemsOf(itemsOf(key), keyItems)) return false;
        const Value* const nameValue = keyItems[0];
        const Value* const phaseValue = keyItems[1];
        if (madeAs(phaseValue) != Kind::String) return false;
        const auto* const phase = static_cast<const String*>(phaseValue);
        const std::size_t phaseSize = phase->text().size();
        if (phaseSize - 1 >= 31) return false;
        const auto phaseCount = static_cast<std::uint32_t>(phaseSize);
        putTimingText<Wide>(s, phase, phaseCount, true);
        if (madeAs(nameValue) != Kind::String) return false;
        const auto* const name = static_cast<const String*>(nameValue);
        const std::size_t nameSize = name->text().size();
        if (nameSize - 1 >= 31) return false;
        const auto nameCount = static_cast<std::uint32_t>(nameSize);
        putTimingText<Wide>(s, name, nameCount, false);

        // The name's head, the key's head and the entry's head, in one put.
        const std::uint32_t chars = nameCount + phaseCount;
        const std::uint64_t entryBody = 4 + kKeyHeads.keyBits[chars] + countersBits;
        const auto entryZeros = static_cast<std::uint32_t>(__builtin_clzll(entryBody));
        const std::uint64_t entryHead =
            ((kElementArrayHeads.lengthField[entryZeros] | entryBody) << 4) | kTagArray;
        const std::uint32_t keyHeadBits = kKeyHeads.headBits[chars];
        putInRoom(s,
                  (entryHead << keyHeadBits) | kKeyHeads.head[chars] |
                      (std::uint64_t{0x100} + 8 * nameCount),
                  kElementArrayHeads.bits[entryZeros] + keyHeadBits);
        return true;
    }
    // A value the compiler must have made by this point, and a pointer it must not read
    // through before it.
    template <typename T>
    [[gnu::always_inline]] static void keepMade(std::uint64_t& value, const T*& pointer) {
#if defined(__GNUC__)
        asm("" : "+r"(value), "+r"(pointer));
#endif
    }
    // A number element whole (its length field and the number, or more from the table) and
    // its bits; 64 bits or more for one too wide for a single put.
    template <bool Wide>
    [[gnu::always_inline]] static std::uint64_t numberField(const ElementFields& fields,
                                                            std::int64_t number,
                                                            std::uint64_t& bits) {
        const auto v = static_cast<std::uint64_t>(number);
        const std::uint64_t zeros = leadingZeros<Wide>(v);
        bits = fields.bits[zeros];
        return fields.head[zeros] | v;
    }
    // A container's items when the object itself keeps them (a timing's always are), read
    // from there instead of through the address of its slots: one dependent load less on the
    // way to each item, which is most of the time a timing takes. False when they are elsewhere.
    [[gnu::always_inline]] static bool inlineItemsOf(const ValueContainer& container,
                                                     Value* const*& items) {
        items = container.inlineItemData();
        if (container.itemData() != items) return false;
#if defined(__GNUC__)
        // Else the compiler, knowing the two equal, may read the items through the slots'
        // address after all.
        asm("" : "+r"(items));
#endif
        return true;
    }
    // A timing's string of 1 to 31 characters, kept in the String itself (at least
    // String::kInline bytes there, so a word can be read from its first character, and
    // reached without reading the characters' address); with its head when withHead, else the
    // head is left to the caller.
    template <bool Wide>
    [[gnu::always_inline]] static void putTimingText(Sink& s, const String* text,
                                                     std::uint32_t count, bool withHead) {
        static_assert(String::kInline >= 32);
        const auto* const src = reinterpret_cast<const std::uint8_t*>(text->inlineText());
        const std::uint64_t head = std::uint64_t{0x100} + 8 * count;
        if (count >= 8) {
#if ZENK_CODEC_WIDE
            if (Wide) {
                putInlineCharsInLanes(s, src, count);
            } else {
                putInlineChars(s, src, count);
            }
#else
            putInlineChars(s, src, count);
#endif
            if (withHead) putInRoom(s, head, 10);
            return;
        }
        const std::uint64_t chars = loadBig64(src) >> (64 - 8 * count);
        if (!withHead) {
            putInRoom(s, chars, 8 * count);
        } else if (count <= 6) {
            putInRoom(s, (head << (8 * count)) | chars, 8 * count + 10);
        } else {
            putInRoom(s, chars, 8 * count);
            putInRoom(s, head, 10);
        }
    }
    // Leading zeros, 64 for 0.
    template <bool Wide>
    [[gnu::always_inline]] static std::uint64_t leadingZeros(std::uint64_t v) {
#if defined(__x86_64__) && defined(__GNUC__)
        if (Wide) {
            // The instruction gives 64 for 0 itself, but the compiler does not see that here
            // and would add a test and a select. Counted in place, it has no dependency on an
            // earlier value of its register either.
            asm("lzcnt %0, %0" : "+r"(v));
            return v;
        }
#endif
        return v ? static_cast<std::uint64_t>(__builtin_clzll(v)) : 64;
    }

    // A container found in a run of items, out of the run's loop (in both builds, as the
    // array run), so that the loop over a run of scalars keeps its cursor in a register.
    [[gnu::always_inline]] bool openValueOut(Sink& io, Stack& stack, Typed t,
                                             [[maybe_unused]] bool wide) {
#if ZENK_CODEC_WIDE
        if (wide) return openValueWide(io, stack, t);
#endif
        return openValueBase(io, stack, t);
    }
#if ZENK_CODEC_WIDE
    [[ZENK_WIDE_FUNCTION]] bool openValueWide(Sink& io, Stack& stack, Typed t) {
        return openValue(io, stack, t);
    }
#endif
    [[gnu::noinline]] bool openValueBase(Sink& io, Stack& stack, Typed t) {
        return openValue(io, stack, t);
    }

    // A container value (header) found in a run of items.
    [[gnu::always_inline]] bool openValue(Sink& s, Stack& st, Typed t) {
        if (t.kind == Kind::Collection) {
            enterItems(s, st, itemsOf(t.value), Walk::Items, kNoTag, false);
            return true;
        }
        return openArray(s, st, t, false);
    }

    [[gnu::always_inline]] static const ValueContainer& itemsOf(const Value* v) {
        return *static_cast<const ValueContainer*>(v);
    }

    [[gnu::always_inline]] void enterItems(Sink& s, Stack& st, const ValueContainer& items,
                                           Walk walk, std::uint8_t tag, bool asPrefix) {
        push(st, items.itemData(), static_cast<std::uint32_t>(items.size()), walk, tag, mark(s),
             asPrefix);
    }

    [[gnu::always_inline]] void push(Stack& st, Value* const* items, std::uint32_t count, Walk walk,
                                     std::uint8_t tag, std::uint64_t start, bool asPrefix) {
        if (st.top == frameLimit) st.top = growFrames(st.top);
        Frame& f = *st.top++;
        f.items = items;
        f.start = start;
        f.left = count;
        f.walk = walk;
        f.elementTag = tag;
        f.asPrefix = asPrefix;
    }
    [[gnu::noinline]] Frame* growFrames(Frame* top) {
        const auto used = static_cast<std::size_t>(top - frameBase);
        frames.resize(frames.size() * 2);
        frameBase = frames.data();
        frameLimit = frameBase + frames.size();
        return frameBase + used;
    }

    // An Array or GLongArray: scalar elements are written at once, and so are elements that
    // are themselves arrays of scalars; deeper containers get a frame.
    [[gnu::always_inline]] bool openArray(Sink& s, Stack& st, Typed t, bool asPrefix) {
        const std::uint64_t start = mark(s);
        if (t.kind == Kind::GLongArray) return writeNumbers(s, t, start, asPrefix) == Step::Written;
        const ValueContainer& array = itemsOf(t.value);
        Value* const* items = array.itemData();
        const auto count = static_cast<std::uint32_t>(array.size());
        // The first item's kind is read once and decides: arrays of arrays (a table's rows)
        // first, as they are where a message's bulk is.
        const Kind first = firstKind(array);
        if (first == Kind::Array && count == 2 && madeAs(items[1]) == Kind::GLongArray) {
            // A timing: its key (an array of strings) and its counters, without the loop.
            if (writeNumbers(s, {Kind::GLongArray, items[1]}, mark(s), true) != Step::Written)
                return false;
            // A key of two strings (a name and a phase) is written without a loop; any other
            // key of strings goes straight to their loop, without the dispatch on its kind.
            const ValueContainer& pair = itemsOf(items[0]);
            const Kind keyKind = firstKind(pair);
            Value* const* const k = pair.itemData();
            if (keyKind == Kind::String && pair.size() == 2 && madeAs(k[1]) == Kind::String) {
                const std::uint64_t keyStart = mark(s);
                if (!putString(s, static_cast<const String*>(k[1])->text(), true) ||
                    !putString(s, static_cast<const String*>(k[0])->text(), true))
                    return false;
                if (!closeArray(s, keyStart, kTagString, true)) return false;
                return closeArray(s, start, kTagArray, asPrefix);
            }
            const Step key =
                keyKind == Kind::String
                    ? writeScalars(s, Kind::String, pair.itemData(),
                                   static_cast<std::uint32_t>(pair.size()), mark(s), true)
                    : writeFlat(s, {Kind::Array, items[0]}, mark(s), true);
            if (key == Step::Written) return closeArray(s, start, kTagArray, asPrefix);
            if (key == Step::Refused) return false;
            push(st, items, 1, Walk::Arrays, kTagArray, start, asPrefix);
            return true;
        }
        if (first == Kind::Array || first == Kind::GLongArray) {
            for (std::uint32_t i = count; i > 0; --i) {
                const Typed item = {madeAs(items[i - 1]), items[i - 1]};
                if (item.kind != Kind::Array && item.kind != Kind::GLongArray) return false;
                const Step inner = writeFlat(s, item, mark(s), true);
                if (inner == Step::Written) continue;
                if (inner == Step::Refused) return false;
                // A deeper element: the rest of the array, from this element on, in a frame.
                push(st, items, i, Walk::Arrays, kTagArray, start, asPrefix);
                return true;
            }
            return closeArray(s, start, kTagArray, asPrefix);
        }
        if (first == Kind::Collection) {
            push(st, items, count, Walk::Collections, kTagCollection, start, asPrefix);
            return true;
        }
        const Step step = writeScalars(s, first, items, count, start, asPrefix);
        if (step != Step::Container) return step == Step::Written;
        // Empty, or a first item that cannot lead an array: the frame's run decides.
        push(st, items, count, Walk::Arrays, kTagArray, start, asPrefix);
        return true;
    }

    // An array of scalars (a GLongArray, or an Array whose first item is a number, a flag or
    // a string), written whole; Container for any other array, which takes more than this.
    [[gnu::always_inline]] Step writeFlat(Sink& s, Typed t, std::uint64_t start, bool asPrefix) {
        if (t.kind == Kind::GLongArray) return writeNumbers(s, t, start, asPrefix);
        const ValueContainer& array = itemsOf(t.value);
        return writeScalars(s, firstKind(array), array.itemData(),
                            static_cast<std::uint32_t>(array.size()), start, asPrefix);
    }
    [[gnu::always_inline]] Step writeNumbers(Sink& s, Typed t, std::uint64_t start, bool asPrefix) {
        const std::vector<std::int64_t>& numbers =
            static_cast<const GLongArray*>(t.value)->values();
        const std::int64_t* first = numbers.data();
        const std::size_t count = numbers.size();
        // Up to three numbers (a timing's counters) take at most 4 + 3 * 74 bits, so their
        // length field is one byte without counting; they are written without a loop.
        switch (count) {
            case 3:
                writeLongElement(s, first[2]);
                [[fallthrough]];
            case 2:
                writeLongElement(s, first[1]);
                [[fallthrough]];
            case 1:
                writeLongElement(s, first[0]);
                [[fallthrough]];
            case 0:
                closeSmall(s, start, kTagLong, asPrefix);
                return Step::Written;
            default:
                break;
        }
        for (std::size_t i = count; i > 0; --i) writeLongElement(s, first[i - 1]);
        return done(closeArray(s, start, kTagLong, asPrefix));
    }
    // closeArray for a body known to be under 256 bits.
    [[gnu::always_inline]] void closeSmall(Sink& s, std::uint64_t start, std::uint32_t elementTag,
                                           bool asPrefix) {
        const std::uint64_t body = start + 4 - mark(s);
        if (asPrefix)
            put(s, (((std::uint64_t{1} << 8) | body) << 4) | elementTag, 2 + 8 + 4);
        else
            put(s, (((std::uint64_t{(1u << 6) | kTagArray} << 8) | body) << 4) | elementTag,
                8 + 8 + 4);
    }
    // The items of an Array whose first item is of the given kind, when it is a scalar one.
    [[gnu::always_inline]] Step writeScalars(Sink& s, Kind first, Value* const* items,
                                             std::uint32_t count, std::uint64_t start,
                                             bool asPrefix) {
        switch (first) {
            case Kind::Long:
                for (std::uint32_t i = count; i > 0; --i) {
                    const Typed item = {madeAs(items[i - 1]), items[i - 1]};
                    if (item.kind != Kind::Long) return Step::Refused;
                    writeLongElement(s, static_cast<const Long*>(item.value)->value());
                }
                return done(closeArray(s, start, kTagLong, asPrefix));
            case Kind::Bool:
                for (std::uint32_t i = count; i > 0; --i) {
                    const Typed item = {madeAs(items[i - 1]), items[i - 1]};
                    if (item.kind != Kind::Bool) return Step::Refused;
                    put(s, static_cast<const Bool*>(item.value)->value() ? 1 : 0, 1);
                }
                return done(closeArray(s, start, kTagBool, asPrefix));
            case Kind::String:
                for (std::uint32_t i = count; i > 0; --i) {
                    const Typed item = {madeAs(items[i - 1]), items[i - 1]};
                    if (item.kind != Kind::String) return Step::Refused;
                    if (!putString(s, static_cast<const String*>(item.value)->text(), true))
                        return Step::Refused;
                }
                return done(closeArray(s, start, kTagString, asPrefix));
            default:
                return Step::Container;
        }
    }
    [[gnu::always_inline]] static Step done(bool written) {
        return written ? Step::Written : Step::Refused;
    }

    // The first item's kind, as the array's element kind is chosen.
    [[gnu::always_inline]] static Kind firstKind(const ValueContainer& array) {
        return array.size() > 0 ? madeAs(array.itemData()[0]) : Kind::Null;
    }
    // The class a value was made as, read from it with no type-name dispatch: exact for our own
    // classes, but Null for a null value and a foreign one alike, so it serves only to test for
    // one of our kinds. A foreign value fails every such test, and the careful encoder, which
    // knows it by name, writes the message instead.
    [[gnu::always_inline]] static Kind madeAs(const Value* value) {
        return value ? static_cast<Kind>(value->kind()) : Kind::Null;
    }

    // A finished frame: an array's element tag, then the body's length.
    [[gnu::always_inline]] bool close(Sink& s, const Frame& f) {
        if (f.elementTag == kNoClose) return true;  // the top-level list
        if (f.elementTag != kNoTag) {
            return closeArray(s, f.start, f.elementTag, f.asPrefix);
        }
        return lengthOf(s, f.start - mark(s), f.asPrefix, kTagCollection);
    }

    common::ByteVector& scratch;
    std::vector<Frame>& frames;    // the codec's frame storage, reused from encode to encode
    bool moved = false;            // the buffer grew during this pass
    std::uint8_t* base = nullptr;  // scratch's bounds
    std::uint8_t* end = nullptr;
    std::uint8_t* wordFloor = nullptr;    // base + 8 + 16: room for a word below it
    std::uint8_t* timingFloor = nullptr;  // room for a timing below it (writeTiming)
    Frame* frameBase = nullptr;           // frames' bounds
    Frame* frameLimit = nullptr;
};

// Reads values back. Every loop is bounded by the input: an array stops when the input is
// used up, and once the message is known to be in error nothing more is read.
class Decoder {
  public:
    Decoder(BitReader& in, bool& errorFlag, ValueList& stack)
        : in(in), errorFlag(errorFlag), pending(stack) {
        pending.clear();
    }

    // The bits one value accounts for, or -1 when its type tag is unknown.
    std::int64_t decodeValue() {
        std::int32_t h;
        std::uint64_t window = 0;
        const bool wide = in.bitsLeft() >= 64;
        if (wide) {
            // Header and length field from one window read.
            window = in.window();
            h = static_cast<std::int32_t>(window >> 56);
            in.skip(8);
        } else {
            h = in.readByte();
            if (h < 0) h = 0xFF;
        }
        const std::int32_t l = h >> 6;
        const std::int32_t tag = h & 0x0F;
        const std::int64_t count = 8 + 8 * l;
        switch (tag) {
            case kTagNull:
                pending.push_back(nullptr);
                return count;
            case kTagBool:
                pending.push_back(new Bool(in.readBit() == 1));
                return count + 1;
            case kTagLong:
            case kTagString:
            case kTagArray:
            case kTagCollection: {
                std::int64_t n;
                if (wide) {
                    n = l ? static_cast<std::int64_t>((window << 8) >> (64 - 8 * l)) : 0;
                    in.skip(static_cast<std::uint32_t>(8 * l));
                } else {
                    n = readLength(l);
                }
                pending.push_back(decodeBody(tag, n));
                return count + n;
            }
            default:
                printDiagnostic(kUnsupportedValueType);
                errorFlag = true;
                return -1;
        }
    }

  private:
    std::int64_t readLength(std::int32_t l) {
        if (l == 0) return 0;
        // With l whole bytes queued, the next 8 * l bits are exactly those bytes.
        if (in.remaining() >= l) return static_cast<std::int64_t>(in.readBits(8 * l));
        std::uint8_t bytes[3];
        const std::size_t got = in.readBytesInto(bytes, static_cast<std::size_t>(l));
        std::int64_t n = 0;
        for (std::size_t i = 0; i < got; ++i) n = (n << 8) | bytes[i];
        return n;
    }

    Value* decodeBody(std::int32_t tag, std::int64_t n) {
        switch (tag) {
            case kTagLong:
                return decodeLong(n);
            case kTagString:
                return decodeString(n);
            case kTagArray:
                return decodeArray(n);
            default:
                return decodeCollection(n);
        }
    }

    Value* decodeLong(std::int64_t n) {
        if (n < 0) {
            printDiagnostic(kWrongValueLength);
            return new Long(0);
        }
        if (n == 0) return new Long(0);
        return new Long(
            static_cast<std::int64_t>(in.readBits(n > 64 ? 65 : static_cast<std::int32_t>(n))));
    }

    Value* decodeString(std::int64_t n) {
        if (n % 8 != 0) {
            printDiagnostic(kWrongValueLength);
            return new String(nullptr, 0);
        }
        const auto wanted = static_cast<std::size_t>(n / 8);
        const auto queued = static_cast<std::size_t>(in.remaining());
        const std::size_t length = wanted < queued ? wanted : queued;
        char* chars = nullptr;
        String* text = String::withLength(length, chars);
        if (length)
            in.readBytesPadded(reinterpret_cast<std::uint8_t*>(chars), length,
                               String::writableChars(length));
        return text;
    }

    // Containers count one level deeper; past the limit the message is in error.
    bool enter() {
        if (++depth > AsnCodec::kMaxDecodeDepth) {
            if (!errorFlag) printDiagnostic(kNestingTooDeep);
            errorFlag = true;
            return false;
        }
        return true;
    }

    Value* decodeArray(std::int64_t n) {
        const auto element = static_cast<std::int32_t>(in.readBits(4));
        std::int64_t left = n - 4;
        if (element == kTagBytes) {
            // The claimed size is at most about 2 MB; bytes the input lacks stay zero.
            const std::int64_t count = (n - 4) / 8;
            common::ByteVector bytes(static_cast<std::size_t>(count > 0 ? count : 0));
            in.readInto(bytes);
            return new ByteArray(std::move(bytes));
        }
        const std::size_t first = pending.size();
        if (enter()) {
            if (element == kTagLong) {
                while (left > 0 && !errorFlag && in.bitsLeft() > 0) {
                    if (in.bitsLeft() >= 64) {
                        // Prefix and a value of up to 47 bits from one window read.
                        const std::uint64_t w = in.window();
                        const auto bits = static_cast<std::uint32_t>((w >> 54) & 0xFF);
                        if ((w >> 62) == 1 && bits <= 47) {
                            in.skip(10 + bits);
                            const std::uint64_t v = bits ? (w << 10) >> (64 - bits) : 0;
                            pending.push_back(new Long(static_cast<std::int64_t>(v)));
                            left -= 10 + bits;
                            continue;
                        }
                    }
                    left -= decodeElement(element);
                }
            } else {
                while (left > 0 && !errorFlag && in.bitsLeft() > 0) left -= decodeElement(element);
            }
        }
        --depth;
        auto* array = new Array();
        collect(*array, first);
        return array;
    }

    std::int64_t decodeElement(std::int32_t element) {
        if (element == kTagBool) {
            pending.push_back(new Bool(in.readBit() == 1));
            return 1;
        }
        std::int32_t l;
        std::int64_t n;
        if (in.bitsLeft() >= 64) {
            // The prefix from one window read.
            const std::uint64_t w = in.window();
            l = static_cast<std::int32_t>(w >> 62);
            n = l ? static_cast<std::int64_t>((w << 2) >> (64 - 8 * l)) : 0;
            in.skip(static_cast<std::uint32_t>(2 + 8 * l));
        } else {
            l = static_cast<std::int32_t>(in.readBits(2));
            n = readLength(l);
        }
        switch (element) {
            case kTagLong:
                pending.push_back(decodeLong(n));
                break;
            case kTagString:
                pending.push_back(decodeString(n));
                break;
            case kTagArray:
                pending.push_back(decodeArray(n));
                break;
            case kTagCollection:
                pending.push_back(decodeCollection(n));
                break;
            default:
                printDiagnostic(kWrongDataType);
                errorFlag = true;
                break;
        }
        return n + 8 * l + 2;
    }

    Value* decodeCollection(std::int64_t n) {
        const std::size_t first = pending.size();
        if (enter()) {
            while (n > 0 && !errorFlag) {
                const std::int64_t used = decodeValue();
                if (used < 0) break;
                n -= used;
            }
        }
        --depth;
        auto* collection = new Collection();
        collect(*collection, first);
        return collection;
    }

    // Items gather on one stack while their container is read, then move into it with one
    // allocation of the right size.
    void collect(ValueContainer& container, std::size_t first) {
        container.adoptItems(pending.data() + first, pending.size() - first);
        pending.resize(first);
    }

  public:
    // The top-level values, in order; the caller takes them.
    ValueList takeTopLevel() {
        ValueList out(pending.begin(), pending.end());
        pending.clear();
        return out;
    }

  private:
    BitReader& in;
    bool& errorFlag;
    ValueList& pending;  // the codec's, so its storage is reused from message to message
    int depth = 0;
};

}  // namespace

AsnCodec::AsnCodec() = default;
AsnCodec::~AsnCodec() = default;

common::ByteVector AsnCodec::encode(const ValueList& values) {
    common::ByteVector out;
    BackwardEncoder backward(encodeScratch, encodeFrames);
    if (backward.encode(values, out, lastBits)) return out;
    Encoder encoder(bodySizes);
    return encoder.encode(values, lastBits);
}

ValueList AsnCodec::decode(const common::ByteVector& bytes) {
    return decode(bytes.data(), bytes.size());
}

ValueList AsnCodec::decode(const std::uint8_t* data, std::size_t size) {
    ValueList values;
    if (detail::decodeStraight(data, size, decodeStack, values)) return values;
    return decodeCarefully(data, size);
}

ValueList AsnCodec::decodeCarefully(const std::uint8_t* data, std::size_t size) {
    BitReader reader(data, size);
    Decoder decoder(reader, errorFlag, decodeStack);
    while (reader.remaining() > 0 && !errorFlag) {
        if (decoder.decodeValue() < 0) break;
    }
    ValueList values = decoder.takeTopLevel();
    if (errorFlag) {
        errorFlag = false;
        if (errorListener) errorListener->close();
        deleteValues(values);
    }
    return values;
}

}  // namespace codec
