#pragma once
// The bit-packed type-length-value codec of the statistics protocol. Each value is a header
// byte (2 bits of length-field size, 4 bits of type tag), a body length in bits, and the body;
// values follow one another with no alignment.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/value_codec.h"

namespace codec {

class AsnCodec : public ValueCodec {
  public:
    // Longest body a three-byte length field can state, in bits.
    static constexpr std::uint32_t kMaxBodyBits = 0xFFFFFF;
    // Containers nested deeper than this in an arriving message make it an error: real
    // messages nest four levels, and unbounded depth would let a peer exhaust the stack.
    static constexpr int kMaxDecodeDepth = 100;

    AsnCodec();
    ~AsnCodec() override;

    // Empty when the message cannot be written: a body longer than kMaxBodyBits, or an Array
    // with an item of another type than its first (both reported with a diagnostic).
    common::ByteVector encode(const ValueList& values) override;
    ValueList decode(const common::ByteVector& bytes) override;
    void setErrorListener(CodecErrorListener* listener) override { errorListener = listener; }

    // The same decode over bytes the caller keeps alive, without copying them.
    ValueList decode(const std::uint8_t* data, std::size_t size);
    // Bits written by the last encode (0 when it was refused).
    std::uint64_t lastBitCount() const { return writer.bitTotal(); }

  private:
    BitWriter writer;                      // the last encode's, kept until the next
    std::vector<std::uint64_t> bodySizes;  // container bodies measured before an encode writes
    bool errorFlag = false;
    CodecErrorListener* errorListener = nullptr;
};

}  // namespace codec
