#include "codec/asn_codec.h"

#include "value_decoder.h"
#include "value_encoder.h"

namespace codec {

AsnCodec::AsnCodec() = default;
AsnCodec::~AsnCodec() = default;

common::ByteVector AsnCodec::encode(const ValueList& values) {
    if (!detail::encodeValues(values, writer, bodySizes)) return {};
    return writer.toBytes();
}

ValueList AsnCodec::decode(const common::ByteVector& bytes) {
    return decode(bytes.data(), bytes.size());
}

ValueList AsnCodec::decode(const std::uint8_t* data, std::size_t size) {
    ValueList values = detail::decodeValues(data, size, errorFlag);
    if (errorFlag) {
        errorFlag = false;
        if (errorListener) errorListener->close();
        deleteValues(values);
    }
    return values;
}

}  // namespace codec
