#pragma once
// What a channel holds to turn messages into bytes and back, without knowing the scheme.

#include "codec/value.h"
#include "common/bytes.h"

namespace codec {

// Told once at the end of a decode that found an error in the message (the channel's framed
// connection, which then closes).
class CodecErrorListener {
  public:
    virtual ~CodecErrorListener();
    virtual void close() = 0;
};

// Slot order matters here: the destructor comes last.
class ValueCodec {
  public:
    // The values stay with the caller.
    virtual common::ByteVector encode(const ValueList& values) = 0;
    // New values owned by the caller; empty after an error in the message.
    virtual ValueList decode(const common::ByteVector& bytes) = 0;
    // Not owned; null for none.
    virtual void setErrorListener(CodecErrorListener* listener) = 0;
    virtual ~ValueCodec();
};

}  // namespace codec
