#include "codec/asn_codec.h"

#include <typeinfo>

#include "codec/big_endian.h"
#include "codec/bit_reader.h"
#include "codec/diagnostics.h"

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

enum Tag : std::uint32_t {
    kTagNull = 0,
    kTagLong = 1,
    kTagBool = 2,
    kTagString = 3,
    kTagArray = 4,
    kTagCollection = 5,
    kTagBytes = 6,  // element tag of a ByteArray
};

enum class Kind { Null, Long, Bool, String, Array, GLongArray, ByteArray, Collection, Other };

// The type of a value as the type-name dispatch sees it. Our own classes are recognised
// without building the name; anything else falls back to comparing typeName in the fixed
// order, and its content is then read through the typed accessors.
Kind kindOf(const Value* value) {
    if (!value) return Kind::Null;
    const std::type_info& type = typeid(*value);
    if (type == typeid(Long)) return Kind::Long;
    if (type == typeid(String)) return Kind::String;
    if (type == typeid(Array)) return Kind::Array;
    if (type == typeid(Collection)) return Kind::Collection;
    if (type == typeid(GLongArray)) return Kind::GLongArray;
    if (type == typeid(Bool)) return Kind::Bool;
    if (type == typeid(ByteArray)) return Kind::ByteArray;
    const std::string name = value->typeName();
    if (name == kLongName) return Kind::Long;
    if (name == kBoolName) return Kind::Bool;
    if (name == kStringName) return Kind::String;
    if (name == kArrayName) return Kind::Array;
    if (name == kGLongArrayName) return Kind::GLongArray;
    if (name == kByteArrayName) return Kind::ByteArray;
    if (name == kCollectionName) return Kind::Collection;
    return Kind::Other;
}

// Length-field bytes for a body of n bits: 0 for 0, else enough bytes for its bits.
inline std::uint32_t lengthBytes(std::uint64_t n) {
    return (bitLength(n) + 7) / 8;
}

const ValueContainer* asContainer(const Value* value) {
    return dynamic_cast<const ValueContainer*>(value);
}

const GLongArray* asGLongArray(const Value* value) {
    return dynamic_cast<const GLongArray*>(value);
}

// Writes a message in two passes: the first measures every container body (the length comes
// before the body), the second writes straight into one writer.
class Encoder {
  public:
    explicit Encoder(BitWriter& out) : out(out) {}

    bool encode(const ValueList& values) {
        std::uint64_t total = 0;
        for (const Value* value : values) total += measureValue(value);
        if (refused) return false;
        out.reserveBits(total);
        for (const Value* value : values) writeValue(value);
        return true;
    }

  private:
    // ---- measuring ------------------------------------------------------------------
    std::uint64_t checked(std::uint64_t bodyBits) {
        if (bodyBits > AsnCodec::kMaxBodyBits && !refused) {
            printDiagnostic(kValueTooLong);
            refused = true;
        }
        return bodyBits;
    }

    std::uint64_t withHeader(std::uint64_t body) { return 8 + 8 * lengthBytes(body) + body; }
    std::uint64_t withPrefix(std::uint64_t body) { return 2 + 8 * lengthBytes(body) + body; }

    std::uint64_t measureValue(const Value* value) {
        switch (kindOf(value)) {
            case Kind::Null:
                return 8;
            case Kind::Long:
                return withHeader(static_cast<std::uint64_t>(
                    bitLength(static_cast<std::uint64_t>(longValue(value)))));
            case Kind::Bool:
                return 9;
            case Kind::String:
                return withHeader(checked(8 * std::uint64_t{stringLength(value)}));
            case Kind::ByteArray:
                return withHeader(checked(8 * std::uint64_t{byteCount(value)} + 4));
            case Kind::Collection: {
                const std::size_t slot = reserveSlot();
                const std::uint64_t body = checked(measureItems(value));
                sizes[slot] = body;
                return withHeader(body);
            }
            case Kind::Array:
            case Kind::GLongArray: {
                const std::size_t slot = reserveSlot();
                const std::uint64_t body = checked(measureArrayBody(value));
                sizes[slot] = body;
                return withHeader(body);
            }
            case Kind::Other:
                printDiagnostic(kUnsupportedType);
                return 0;
        }
        return 0;
    }

    std::uint64_t measureItems(const Value* collection) {
        std::uint64_t body = 0;
        if (const ValueContainer* items = asContainer(collection))
            for (std::int32_t i = 0; i < items->size(); ++i) body += measureValue(items->item(i));
        return body;
    }

    static std::uint64_t longElement(std::int64_t v) {
        const auto n = static_cast<std::uint64_t>(bitLength(static_cast<std::uint64_t>(v)));
        return 2 + 8 * lengthBytes(n) + n;
    }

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
    void checkItem(Kind element, const Value* item) {
        if (!item || refused) return;
        if (kindOf(item) != element) {
            printDiagnostic(kMixedArray);
            refused = true;
        }
    }

    std::uint64_t measureArrayBody(const Value* value) {
        std::uint64_t body = 4;
        if (const GLongArray* numbers = asGLongArray(value)) {
            for (std::int64_t v : numbers->values()) body += longElement(v);
            return body;
        }
        const ValueContainer* array = asContainer(value);
        if (!array) return body;
        const Kind element = elementKind(*array);
        const std::int32_t count = array->size();
        for (std::int32_t i = 0; i < count; ++i) {
            const Value* item = array->item(i);
            switch (element) {
                case Kind::Long:
                    checkItem(element, item);
                    body += longElement(longValue(item));
                    break;
                case Kind::Bool:
                    checkItem(element, item);
                    body += 1;
                    break;
                case Kind::String:
                    checkItem(element, item);
                    body += withPrefix(checked(8 * std::uint64_t{stringLength(item)}));
                    break;
                case Kind::Collection: {
                    checkItem(element, item);
                    const std::size_t slot = reserveSlot();
                    const std::uint64_t items = checked(measureItems(item));
                    sizes[slot] = items;
                    body += withPrefix(items);
                    break;
                }
                default: {
                    const std::size_t slot = reserveSlot();
                    std::uint64_t nested = 0;
                    const Kind kind = kindOf(item);
                    if (kind == Kind::Array || kind == Kind::GLongArray)
                        nested = checked(measureArrayBody(item));
                    else
                        printDiagnostic(kWrongNestedItem);
                    sizes[slot] = nested;
                    body += withPrefix(nested);
                    break;
                }
            }
        }
        return body;
    }

    std::size_t reserveSlot() {
        sizes.push_back(0);
        return sizes.size() - 1;
    }

    static std::size_t stringLength(const Value* value) {
        const auto* text = dynamic_cast<const String*>(value);
        return text ? text->text().size() : 0;
    }

    static std::size_t byteCount(const Value* value) {
        const auto* data = dynamic_cast<const ByteArray*>(value);
        return data ? data->data().size() : 0;
    }

    // ---- writing --------------------------------------------------------------------
    void header(std::uint32_t tag, std::uint64_t n) {
        const std::uint32_t l = lengthBytes(n);
        out.writeBits((std::uint64_t{(l << 6) | tag} << (8 * l)) | n,
                      static_cast<std::int32_t>(8 + 8 * l));
    }

    void prefix(std::uint64_t n) {
        const std::uint32_t l = lengthBytes(n);
        out.writeBits((std::uint64_t{l} << (8 * l)) | n, static_cast<std::int32_t>(2 + 8 * l));
    }

    void writeText(const Value* value) {
        if (const auto* text = dynamic_cast<const String*>(value))
            out.writeBytes(reinterpret_cast<const std::uint8_t*>(text->text().data()),
                           text->text().size());
    }

    void writeLongBits(std::int64_t v) {
        const auto bits = static_cast<std::uint64_t>(v);
        out.writeBits(bits, bitLength(bits));
    }

    void writeValue(const Value* value) {
        switch (kindOf(value)) {
            case Kind::Null:
                out.writeByte(0);
                return;
            case Kind::Long: {
                const std::int64_t v = longValue(value);
                header(kTagLong,
                       static_cast<std::uint64_t>(bitLength(static_cast<std::uint64_t>(v))));
                writeLongBits(v);
                return;
            }
            case Kind::Bool:
                out.writeBits(std::uint64_t{kTagBool} << 1 | (boolValue(value) ? 1 : 0), 9);
                return;
            case Kind::String:
                header(kTagString, 8 * std::uint64_t{stringLength(value)});
                writeText(value);
                return;
            case Kind::ByteArray: {
                const auto* data = dynamic_cast<const ByteArray*>(value);
                const std::size_t count = data ? data->data().size() : 0;
                header(kTagArray, 8 * std::uint64_t{count} + 4);
                out.writeBits(kTagBytes, 4);
                if (count) out.writeBytes(data->data().data(), count);
                return;
            }
            case Kind::Collection:
                header(kTagCollection, sizes[cursor++]);
                writeItems(value);
                return;
            case Kind::Array:
            case Kind::GLongArray:
                header(kTagArray, sizes[cursor++]);
                writeArrayBody(value);
                return;
            case Kind::Other:
                return;
        }
    }

    void writeItems(const Value* collection) {
        if (const ValueContainer* items = asContainer(collection))
            for (std::int32_t i = 0; i < items->size(); ++i) writeValue(items->item(i));
    }

    void writeLongElement(std::int64_t v) {
        const auto bits = static_cast<std::uint64_t>(v);
        prefix(static_cast<std::uint64_t>(bitLength(bits)));
        out.writeBits(bits, bitLength(bits));
    }

    void writeArrayBody(const Value* value) {
        if (const GLongArray* numbers = asGLongArray(value)) {
            out.writeBits(kTagLong, 4);
            for (std::int64_t v : numbers->values()) writeLongElement(v);
            return;
        }
        const ValueContainer* array = asContainer(value);
        if (!array) {
            out.writeBits(kTagArray, 4);
            return;
        }
        const Kind element = elementKind(*array);
        const std::int32_t count = array->size();
        switch (element) {
            case Kind::Long:
                out.writeBits(kTagLong, 4);
                for (std::int32_t i = 0; i < count; ++i)
                    writeLongElement(longValue(array->item(i)));
                return;
            case Kind::Bool:
                out.writeBits(kTagBool, 4);
                for (std::int32_t i = 0; i < count; ++i) out.writeBit(boolValue(array->item(i)));
                return;
            case Kind::String:
                out.writeBits(kTagString, 4);
                for (std::int32_t i = 0; i < count; ++i) {
                    const Value* item = array->item(i);
                    prefix(8 * std::uint64_t{stringLength(item)});
                    writeText(item);
                }
                return;
            case Kind::Collection:
                out.writeBits(kTagCollection, 4);
                for (std::int32_t i = 0; i < count; ++i) {
                    prefix(sizes[cursor++]);
                    writeItems(array->item(i));
                }
                return;
            default:
                out.writeBits(kTagArray, 4);
                for (std::int32_t i = 0; i < count; ++i) {
                    prefix(sizes[cursor++]);
                    const Value* item = array->item(i);
                    const Kind kind = kindOf(item);
                    if (kind == Kind::Array || kind == Kind::GLongArray) writeArrayBody(item);
                }
                return;
        }
    }

    BitWriter& out;
    std::vector<std::uint64_t> sizes;  // container bodies in the order they are written
    std::size_t cursor = 0;
    bool refused = false;
};

// Reads values back. Every loop is bounded by the input: an array stops when the input is
// used up, and once the message is known to be in error nothing more is read.
class Decoder {
  public:
    Decoder(BitReader& in, bool& errorFlag) : in(in), errorFlag(errorFlag) {}

    // The bits one value accounts for, or -1 when its type tag is unknown.
    std::int64_t decodeValue(ValueContainer& into) {
        std::int32_t h = in.readByte();
        if (h < 0) h = 0xFF;
        const std::int32_t l = h >> 6;
        const std::int32_t tag = h & 0x0F;
        const std::int64_t count = 8 + 8 * l;
        switch (tag) {
            case kTagNull:
                into.add(nullptr);
                return count;
            case kTagBool:
                into.add(new Bool(in.readBit() == 1));
                return count + 1;
            case kTagLong:
            case kTagString:
            case kTagArray:
            case kTagCollection: {
                const std::int64_t n = readLength(l);
                into.add(decodeBody(tag, n));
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
            return new String(std::string());
        }
        std::string text;
        const auto wanted = static_cast<std::size_t>(n / 8);
        const auto queued = static_cast<std::size_t>(in.remaining());
        text.resize(wanted < queued ? wanted : queued);
        if (!text.empty())
            in.readBytesInto(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
        return new String(std::move(text));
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
        auto* array = new Array();
        if (enter()) {
            while (left > 0 && !errorFlag && in.bitsLeft() > 0)
                left -= decodeElement(*array, element);
        }
        --depth;
        return array;
    }

    std::int64_t decodeElement(Array& into, std::int32_t element) {
        if (element == kTagBool) {
            into.add(new Bool(in.readBit() == 1));
            return 1;
        }
        const auto l = static_cast<std::int32_t>(in.readBits(2));
        const std::int64_t n = readLength(l);
        switch (element) {
            case kTagLong:
                into.add(decodeLong(n));
                break;
            case kTagString:
                into.add(decodeString(n));
                break;
            case kTagArray:
                into.add(decodeArray(n));
                break;
            case kTagCollection:
                into.add(decodeCollection(n));
                break;
            default:
                printDiagnostic(kWrongDataType);
                errorFlag = true;
                break;
        }
        return n + 8 * l + 2;
    }

    Value* decodeCollection(std::int64_t n) {
        auto* collection = new Collection();
        if (enter()) {
            while (n > 0 && !errorFlag) {
                const std::int64_t used = decodeValue(*collection);
                if (used < 0) break;
                n -= used;
            }
        }
        --depth;
        return collection;
    }

    BitReader& in;
    bool& errorFlag;
    int depth = 0;
};

}  // namespace

AsnCodec::~AsnCodec() = default;

common::ByteVector AsnCodec::encode(const ValueList& values) {
    writer.clear();
    Encoder encoder(writer);
    if (!encoder.encode(values)) {
        writer.clear();
        return {};
    }
    return writer.toBytes();
}

ValueList AsnCodec::decode(const common::ByteVector& bytes) {
    return decode(bytes.data(), bytes.size());
}

ValueList AsnCodec::decode(const std::uint8_t* data, std::size_t size) {
    BitReader reader(data, size);
    Collection received;
    Decoder decoder(reader, errorFlag);
    while (reader.remaining() > 0 && !errorFlag) {
        if (decoder.decodeValue(received) < 0) break;
    }
    ValueList values = received.detachItems();
    if (errorFlag) {
        errorFlag = false;
        if (errorListener) errorListener->close();
        deleteValues(values);
    }
    return values;
}

}  // namespace codec
