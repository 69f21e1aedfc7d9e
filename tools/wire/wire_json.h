#pragma once
// The JSON form of a value list: a list whose items are null or an object with exactly one key,
// the type name. Strings are 8-bit texts shown as Latin-1 (each byte is the code point of the
// same number); byte arrays are lower-case hex.

#include <string>

#include <nlohmann/json.hpp>

#include "codec/value.h"

namespace wire {

nlohmann::json toJson(const codec::ValueList& values);

// Builds the values of a JSON list; on failure returns false and names the position (a path
// such as $[2].Collection[0]) in error. The caller owns the values either way.
bool fromJson(const nlohmann::json& document, codec::ValueList& values, std::string& error);

// Hex digits with optional white space between bytes; on failure names the character position.
bool parseHex(const std::string& text, common::ByteVector& bytes, std::string& error);
std::string toHex(const common::ByteVector& bytes);

}  // namespace wire
