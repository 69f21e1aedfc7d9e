#pragma once
// The usual way to decode: one pass over a message that is read wholly within its bytes and
// needs no diagnostic. Anything else (a read past the end, an unknown tag, a length the types
// do not allow, nesting past the limit) makes it give up without a trace, and the careful
// decoder, which prints every diagnostic, reads the message instead.

#include <cstddef>
#include <cstdint>

#include "codec/value.h"

namespace codec::detail {

// True with the top-level values in out; false with out untouched and everything built so
// far freed. stack is scratch whose storage is reused from message to message.
bool decodeStraight(const std::uint8_t* data, std::size_t size, ValueList& stack, ValueList& out);

}  // namespace codec::detail
