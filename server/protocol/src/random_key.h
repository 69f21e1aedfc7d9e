#pragma once
// Key bytes from the system's entropy source (never a seeded generator): each connection's
// cipher key must be unguessable from any other.

#include <cstddef>

#include "common/bytes.h"

namespace protocol {

common::ByteVector randomKey(std::size_t size);

}  // namespace protocol
