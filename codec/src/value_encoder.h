#pragma once
// Writing a message: one pass measures every container body (its length comes before it), a
// second writes the values.

#include <cstdint>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/value.h"

namespace codec::detail {

// Writes values into out, which is cleared first. False, with out left empty, when the format
// cannot express the message (a body past the length field's reach, an array of mixed types);
// every diagnostic is printed in message order either way. sizes is scratch whose storage is
// kept from message to message.
bool encodeValues(const ValueList& values, BitWriter& out, std::vector<std::uint64_t>& sizes);

}  // namespace codec::detail
