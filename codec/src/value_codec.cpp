#include "codec/value_codec.h"

namespace codec {

CodecErrorListener::~CodecErrorListener() = default;
ValueCodec::~ValueCodec() = default;

}  // namespace codec
