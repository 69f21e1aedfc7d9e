#pragma once
// Reading a message back, field by field, bounded by its input.

#include <cstddef>
#include <cstdint>

#include "codec/value.h"

namespace codec::detail {

// The top-level values of the message, owned by the caller. errorFlag is set when the message
// is in error (an unknown tag, an unknown element tag, nesting past the limit); the values read
// up to there are still returned.
ValueList decodeValues(const std::uint8_t* data, std::size_t size, bool& errorFlag);

}  // namespace codec::detail
