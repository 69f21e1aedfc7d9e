#include "value_encoder.h"

#include <string>
#include <string_view>

#include "codec/asn_codec.h"
#include "codec/big_endian.h"
#include "codec/diagnostics.h"
#include "wire_tags.h"

namespace codec::detail {

namespace {

constexpr const char* kUnsupportedType = "            ASN Unsupported type";
constexpr const char* kWrongNestedItem = "Wrong nested array item ";
// Our own refusals, in the same style.
constexpr const char* kValueTooLong = "            ASN Value too long";
constexpr const char* kMixedArray = "            ASN Mixed array item ";

constexpr std::int32_t kHeaderBits = 8;
constexpr std::int32_t kPrefixBits = 2;
constexpr std::int32_t kElementTagBits = 4;
constexpr std::int32_t kLengthShift = 6;  // where L sits in a header byte

enum class Kind { Null, Long, Bool, String, Array, GLongArray, ByteArray, Collection, Other };

// Our own classes carry their kind under the same number.
static_assert(static_cast<int>(Kind::Long) == static_cast<int>(ValueKind::Long) &&
              static_cast<int>(Kind::Bool) == static_cast<int>(ValueKind::Bool) &&
              static_cast<int>(Kind::String) == static_cast<int>(ValueKind::String) &&
              static_cast<int>(Kind::Array) == static_cast<int>(ValueKind::Array) &&
              static_cast<int>(Kind::GLongArray) == static_cast<int>(ValueKind::GLongArray) &&
              static_cast<int>(Kind::ByteArray) == static_cast<int>(ValueKind::ByteArray) &&
              static_cast<int>(Kind::Collection) == static_cast<int>(ValueKind::Collection));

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

// Anything but our own classes: typeName compared with the names in the fixed order.
Typed typedByName(const Value* value) {
    static constexpr struct {
        const char* name;
        Kind kind;
    } kOrder[] = {{kLongName, Kind::Long},
                  {kBoolName, Kind::Bool},
                  {kStringName, Kind::String},
                  {kArrayName, Kind::Array},
                  {kGLongArrayName, Kind::GLongArray},
                  {kByteArrayName, Kind::ByteArray},
                  {kCollectionName, Kind::Collection}};
    const std::string name = value->typeName();
    for (const auto& entry : kOrder)
        if (name == entry.name) return {entry.kind, standIn(entry.kind)};
    return {Kind::Other, value};
}

Typed typed(const Value* value) {
    if (!value) return {Kind::Null, nullptr};
    if (value->kind() == ValueKind::Foreign) return typedByName(value);
    return {static_cast<Kind>(value->kind()), value};
}

// Length-field bytes for a body of n bits: 0 for 0, else enough bytes for its bits.
std::int32_t lengthBytes(std::uint64_t n) {
    return (bitLength(n) + 7) / 8;
}

std::uint64_t bitsOf(std::int64_t v) {
    return static_cast<std::uint64_t>(bitLength(static_cast<std::uint64_t>(v)));
}

std::uint64_t withHeader(std::uint64_t body) {
    return kHeaderBits + 8 * static_cast<std::uint64_t>(lengthBytes(body)) + body;
}

std::uint64_t withPrefix(std::uint64_t body) {
    return kPrefixBits + 8 * static_cast<std::uint64_t>(lengthBytes(body)) + body;
}

std::int64_t numberOf(const Value* v) {
    return static_cast<const Long*>(v)->value();
}
bool truthOf(const Value* v) {
    return static_cast<const Bool*>(v)->value();
}
std::string_view textOf(const Value* v) {
    return static_cast<const String*>(v)->text();
}
const common::ByteVector& bytesOf(const Value* v) {
    return static_cast<const ByteArray*>(v)->data();
}
const ValueContainer& itemsOf(const Value* v) {
    return *static_cast<const ValueContainer*>(v);
}
const GLongArray& numbersOf(const Value* v) {
    return *static_cast<const GLongArray*>(v);
}

// The element kind an Array's first item decides; every other kind means "arrays".
Kind elementKind(const ValueContainer& array) {
    const Kind first = typed(array.item(0)).kind;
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

class Encoder {
  public:
    Encoder(BitWriter& out, std::vector<std::uint64_t>& sizes) : out(out), sizes(sizes) {
        sizes.clear();
    }

    bool encode(const ValueList& values) {
        out.clear();
        std::uint64_t total = 0;
        for (const Value* value : values) total += measureValue(typed(value));
        if (refused) return false;
        out.reserveBits(total);
        for (const Value* value : values) writeValue(typed(value));
        return true;
    }

  private:
    // ---- measuring: every body's length, in the order the bodies are written ----------
    std::uint64_t checked(std::uint64_t bodyBits) {
        if (bodyBits > AsnCodec::kMaxBodyBits && !refused) {
            printDiagnostic(kValueTooLong);
            refused = true;
        }
        return bodyBits;
    }

    // A container's length comes before its body: its slot is taken before the body's own.
    std::size_t reserveSlot() {
        sizes.push_back(0);
        return sizes.size() - 1;
    }

    std::uint64_t measureValue(Typed t) {
        switch (t.kind) {
            case Kind::Null:
                return kHeaderBits;
            case Kind::Long:
                return withHeader(bitsOf(numberOf(t.value)));
            case Kind::Bool:
                return kHeaderBits + 1;
            case Kind::String:
                return withHeader(checked(8 * std::uint64_t{textOf(t.value).size()}));
            case Kind::ByteArray:
                return withHeader(
                    checked(8 * std::uint64_t{bytesOf(t.value).size()} + kElementTagBits));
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
        }
        return 0;
    }

    std::uint64_t measureItems(const ValueContainer& items) {
        std::uint64_t body = 0;
        for (std::int32_t i = 0; i < items.size(); ++i) body += measureValue(typed(items.item(i)));
        return body;
    }

    // An item of a scalar or collection array must be null or of the first item's kind: the
    // format has no way to say otherwise, and silently writing a default would lose data.
    // A null item stands for the default element.
    Typed element(Kind kind, const Value* item) {
        const Typed t = typed(item);
        if (t.kind == kind) return t;
        if (t.kind != Kind::Null && !refused) {
            printDiagnostic(kMixedArray);
            refused = true;
        }
        return {kind, standIn(kind)};
    }

    std::uint64_t measureArrayBody(Typed t) {
        std::uint64_t body = kElementTagBits;
        if (t.kind == Kind::GLongArray) {
            for (std::int64_t v : numbersOf(t.value).values()) body += withPrefix(bitsOf(v));
            return body;
        }
        const ValueContainer& array = itemsOf(t.value);
        const Kind kind = elementKind(array);
        for (std::int32_t i = 0; i < array.size(); ++i) {
            switch (kind) {
                case Kind::Long:
                    body += withPrefix(bitsOf(numberOf(element(kind, array.item(i)).value)));
                    break;
                case Kind::Bool:
                    element(kind, array.item(i));
                    body += 1;
                    break;
                case Kind::String: {
                    const Typed item = element(kind, array.item(i));
                    body += withPrefix(checked(8 * std::uint64_t{textOf(item.value).size()}));
                    break;
                }
                case Kind::Collection: {
                    const Typed item = element(kind, array.item(i));
                    const std::size_t slot = reserveSlot();
                    const std::uint64_t items = checked(measureItems(itemsOf(item.value)));
                    sizes[slot] = items;
                    body += withPrefix(items);
                    break;
                }
                default: {
                    const Typed item = typed(array.item(i));
                    const std::size_t slot = reserveSlot();
                    std::uint64_t nested = 0;
                    if (item.kind == Kind::Array || item.kind == Kind::GLongArray)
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

    // ---- writing: bodies are at most kMaxBodyBits here, so a length field fits a put ----
    void header(std::uint32_t tag, std::uint64_t n) {
        const std::int32_t l = lengthBytes(n);
        out.writeBits(
            (std::uint64_t{(static_cast<std::uint32_t>(l) << kLengthShift) | tag} << (8 * l)) | n,
            kHeaderBits + 8 * l);
    }

    void prefix(std::uint64_t n) {
        const std::int32_t l = lengthBytes(n);
        out.writeBits((static_cast<std::uint64_t>(l) << (8 * l)) | n, kPrefixBits + 8 * l);
    }

    void text(std::string_view chars) {
        out.writeBytes(reinterpret_cast<const std::uint8_t*>(chars.data()), chars.size());
    }

    void number(std::int64_t v) {
        out.writeBits(static_cast<std::uint64_t>(v), static_cast<std::int32_t>(bitsOf(v)));
    }

    void numberElement(std::int64_t v) {
        prefix(bitsOf(v));
        number(v);
    }

    void writeValue(Typed t) {
        switch (t.kind) {
            case Kind::Null:
                out.writeByte(kTagNull);
                return;
            case Kind::Long: {
                const std::int64_t v = numberOf(t.value);
                header(kTagLong, bitsOf(v));
                number(v);
                return;
            }
            case Kind::Bool:
                out.writeByte(kTagBool);
                out.writeBit(truthOf(t.value));
                return;
            case Kind::String:
                header(kTagString, 8 * std::uint64_t{textOf(t.value).size()});
                text(textOf(t.value));
                return;
            case Kind::ByteArray: {
                const common::ByteVector& data = bytesOf(t.value);
                header(kTagArray, 8 * std::uint64_t{data.size()} + kElementTagBits);
                out.writeBits(kTagBytes, kElementTagBits);
                out.writeBytes(data);
                return;
            }
            case Kind::Collection:
                header(kTagCollection, sizes[next++]);
                writeItems(itemsOf(t.value));
                return;
            case Kind::Array:
            case Kind::GLongArray:
                header(kTagArray, sizes[next++]);
                writeArrayBody(t);
                return;
            case Kind::Other:
                return;
        }
    }

    void writeItems(const ValueContainer& items) {
        for (std::int32_t i = 0; i < items.size(); ++i) writeValue(typed(items.item(i)));
    }

    // Items of a scalar or collection array as measured (null: the default element).
    const Value* elementOf(Kind kind, const Value* item) { return element(kind, item).value; }

    void writeArrayBody(Typed t) {
        if (t.kind == Kind::GLongArray) {
            out.writeBits(kTagLong, kElementTagBits);
            for (std::int64_t v : numbersOf(t.value).values()) numberElement(v);
            return;
        }
        const ValueContainer& array = itemsOf(t.value);
        const Kind kind = elementKind(array);
        const std::int32_t count = array.size();
        switch (kind) {
            case Kind::Long:
                out.writeBits(kTagLong, kElementTagBits);
                for (std::int32_t i = 0; i < count; ++i)
                    numberElement(numberOf(elementOf(kind, array.item(i))));
                return;
            case Kind::Bool:
                out.writeBits(kTagBool, kElementTagBits);
                for (std::int32_t i = 0; i < count; ++i)
                    out.writeBit(truthOf(elementOf(kind, array.item(i))));
                return;
            case Kind::String:
                out.writeBits(kTagString, kElementTagBits);
                for (std::int32_t i = 0; i < count; ++i) {
                    const std::string_view chars = textOf(elementOf(kind, array.item(i)));
                    prefix(8 * std::uint64_t{chars.size()});
                    text(chars);
                }
                return;
            case Kind::Collection:
                out.writeBits(kTagCollection, kElementTagBits);
                for (std::int32_t i = 0; i < count; ++i) {
                    prefix(sizes[next++]);
                    writeItems(itemsOf(elementOf(kind, array.item(i))));
                }
                return;
            default:
                out.writeBits(kTagArray, kElementTagBits);
                for (std::int32_t i = 0; i < count; ++i) {
                    prefix(sizes[next++]);
                    const Typed item = typed(array.item(i));
                    if (item.kind == Kind::Array || item.kind == Kind::GLongArray)
                        writeArrayBody(item);
                }
                return;
        }
    }

    BitWriter& out;
    std::vector<std::uint64_t>& sizes;  // container bodies in the order they are written
    std::size_t next = 0;               // the next body's slot while writing
    bool refused = false;
};

}  // namespace

bool encodeValues(const ValueList& values, BitWriter& out, std::vector<std::uint64_t>& sizes) {
    Encoder encoder(out, sizes);
    return encoder.encode(values);
}

}  // namespace codec::detail
