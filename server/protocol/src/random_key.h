#pragma once
// Key bytes from the operating system's cryptographic source (never a seeded generator): each
// connection's cipher key must be unguessable from any other.

#include <cstddef>

#include "common/bytes.h"

namespace protocol {

// Empty when the system gave no random bytes.
common::ByteVector randomKey(std::size_t size);

}  // namespace protocol
