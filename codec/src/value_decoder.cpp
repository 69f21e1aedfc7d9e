#include "value_decoder.h"

#include "codec/asn_codec.h"
#include "codec/bit_reader.h"
#include "codec/diagnostics.h"
#include "wire_tags.h"

namespace codec::detail {

namespace {

constexpr const char* kUnsupportedValueType = "                    ASN Unsupported value type ";
constexpr const char* kWrongValueLength = "            ASN Wrong value length";
constexpr const char* kWrongDataType = "            ASN Wrong data type";
// Our own refusal, in the same style.
constexpr const char* kNestingTooDeep = "            ASN Nesting too deep";

constexpr std::int32_t kElementTagBits = 4;
constexpr std::int32_t kPrefixBits = 2;
constexpr std::int32_t kLongestLong = 64;
// What an exhausted input reads as for a header byte: an unknown tag, so the message ends.
constexpr std::int32_t kMissingHeader = 0xFF;

// Every loop is bounded by the input: an array stops when the input is used up, and once the
// message is known to be in error nothing more is read.
class Decoder {
  public:
    Decoder(BitReader& in, bool& errorFlag, ValueList& pending)
        : in(in), errorFlag(errorFlag), pending(pending) {}

    // Reads one value onto the pending stack; the bits it accounts for, or -1 when its type
    // tag is unknown.
    std::int64_t decodeValue() {
        std::int32_t h = in.readByte();
        if (h < 0) h = kMissingHeader;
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
                const std::int64_t n = readLength(l);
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
    // l length bytes, or as many of them as are queued.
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
        // Wider than 64 bits: the bit reader refuses it with its own diagnostic.
        const auto bits = n > kLongestLong ? kLongestLong + 1 : static_cast<std::int32_t>(n);
        return new Long(static_cast<std::int64_t>(in.readBits(bits)));
    }

    Value* decodeString(std::int64_t n) {
        if (n % 8 != 0) {
            printDiagnostic(kWrongValueLength);
            return new String(nullptr, 0);
        }
        const auto wanted = static_cast<std::size_t>(n / 8);
        const auto queued = static_cast<std::size_t>(in.remaining());
        std::string chars(wanted < queued ? wanted : queued, '\0');
        in.readBytesInto(reinterpret_cast<std::uint8_t*>(chars.data()), chars.size());
        return new String(std::move(chars));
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
        const auto element = static_cast<std::int32_t>(in.readBits(kElementTagBits));
        if (element == kTagBytes) {
            // The claimed size is at most about 2 MB; bytes the input lacks stay zero.
            const std::int64_t count = (n - kElementTagBits) / 8;
            common::ByteVector bytes(static_cast<std::size_t>(count > 0 ? count : 0));
            in.readInto(bytes);
            return new ByteArray(std::move(bytes));
        }
        const std::size_t first = pending.size();
        if (enter()) {
            std::int64_t left = n - kElementTagBits;
            while (left > 0 && !errorFlag && in.bitsLeft() > 0) left -= decodeElement(element);
        }
        --depth;
        return collect(new Array(), first);
    }

    std::int64_t decodeElement(std::int32_t element) {
        if (element == kTagBool) {
            pending.push_back(new Bool(in.readBit() == 1));
            return 1;
        }
        const auto l = static_cast<std::int32_t>(in.readBits(kPrefixBits));
        const std::int64_t n = readLength(l);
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
        return n + 8 * l + kPrefixBits;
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
        return collect(new Collection(), first);
    }

    // A container's items gather on the stack while it is read, then move into it with one
    // allocation of the right size.
    ValueContainer* collect(ValueContainer* container, std::size_t first) {
        container->adoptItems(pending.data() + first, pending.size() - first);
        pending.resize(first);
        return container;
    }

    BitReader& in;
    bool& errorFlag;
    ValueList& pending;  // values read but not yet in their container
    int depth = 0;
};

}  // namespace

ValueList decodeValues(const std::uint8_t* data, std::size_t size, bool& errorFlag) {
    BitReader reader(data, size);
    ValueList values;
    Decoder decoder(reader, errorFlag, values);
    while (reader.remaining() > 0 && !errorFlag) {
        if (decoder.decodeValue() < 0) break;
    }
    return values;
}

}  // namespace codec::detail
