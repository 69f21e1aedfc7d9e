#pragma once
// The decoding rules read literally, one field at a time through the bit reader's own reads
// (header by readByte, length bytes by readBytes, strings by readBytes, byte arrays by
// readInto): what the codec's decoder must give, value for value and diagnostic for diagnostic,
// whatever the bytes. The decoder's own bounds (an array stops when the input is used up,
// nothing is read once the message is in error, the nesting limit) are part of the rules.

#include <cstdint>
#include <string>

#include "codec/asn_codec.h"
#include "codec/bit_reader.h"
#include "codec/diagnostics.h"
#include "codec/value.h"

namespace codec::testing {

class ReferenceDecoder {
  public:
    // The top-level values (empty after an error, which also counts one close).
    ValueList decode(const std::uint8_t* data, std::size_t size) {
        BitReader in(data, size);
        reader = &in;
        error = false;
        depth = 0;
        Collection top;
        while (in.remaining() > 0 && !error)
            if (value(top) < 0) break;
        ValueList out = top.detachItems();
        if (error) {
            ++closes;
            deleteValues(out);
        }
        return out;
    }
    int closes = 0;

  private:
    std::int64_t length(int l) {
        std::int64_t n = 0;
        for (std::uint8_t b : reader->readBytes(l)) n = n << 8 | b;
        return n;
    }
    std::int64_t value(ValueContainer& into) {
        int h = reader->readByte();
        if (h < 0) h = 0xFF;
        const int l = h >> 6, tag = h & 15;
        if (tag == 0) {
            into.add(nullptr);
        } else if (tag == 2) {
            into.add(new Bool(reader->readBit() == 1));
            return 8 + 8 * l + 1;
        } else if (tag == 1 || (tag >= 3 && tag <= 5)) {
            const std::int64_t n = length(l);
            into.add(body(tag, n));
            return 8 + 8 * l + n;
        } else {
            printDiagnostic(std::string(20, ' ') + "ASN Unsupported value type ");
            error = true;
            return -1;
        }
        return 8 + 8 * l;
    }
    Value* body(int tag, std::int64_t n) {
        if (tag == 1) {
            if (n == 0) return new Long(0);
            return new Long(static_cast<std::int64_t>(reader->readBits(n > 64 ? 65 : int(n))));
        }
        if (tag == 3) {
            if (n % 8) {
                printDiagnostic(std::string(12, ' ') + "ASN Wrong value length");
                return new String("");
            }
            const common::ByteVector chars = reader->readBytes(static_cast<std::int32_t>(n / 8));
            return new String(std::string(chars.begin(), chars.end()));
        }
        if (tag == 4) return array(n);
        auto* c = new Collection();
        if (deeper())
            for (std::int64_t left = n; left > 0 && !error;) {
                const std::int64_t used = value(*c);
                if (used < 0) break;
                left -= used;
            }
        --depth;
        return c;
    }
    Value* array(std::int64_t n) {
        const int element = static_cast<int>(reader->readBits(4));
        if (element == 6) {
            common::ByteVector bytes(n > 4 ? static_cast<std::size_t>((n - 4) / 8) : 0);
            reader->readInto(bytes);
            return new ByteArray(bytes);
        }
        auto* a = new Array();
        if (deeper())
            for (std::int64_t left = n - 4; left > 0 && !error && reader->bitsLeft() > 0;) {
                if (element == 2) {
                    a->add(new Bool(reader->readBit() == 1));
                    left -= 1;
                    continue;
                }
                const int l = static_cast<int>(reader->readBits(2));
                const std::int64_t size = length(l);
                if (element == 1 || (element >= 3 && element <= 5)) {
                    a->add(body(element, size));
                } else {
                    printDiagnostic(std::string(12, ' ') + "ASN Wrong data type");
                    error = true;
                }
                left -= size + 8 * l + 2;
            }
        --depth;
        return a;
    }
    bool deeper() {
        if (++depth <= AsnCodec::kMaxDecodeDepth) return true;
        if (!error) printDiagnostic(std::string(12, ' ') + "ASN Nesting too deep");
        error = true;
        return false;
    }

    BitReader* reader = nullptr;
    bool error = false;
    int depth = 0;
};

}  // namespace codec::testing
