#pragma once
// What a reader says when a database does not hold the schema this server reads, in the same
// words on every backend.

#include <string>

namespace store {

// Empty when version is expected. A version below 0 means the database could not be read
// (readError says why); 0 that it has no schema yet.
std::string schemaVersionFault(int version, int expected, const std::string& readError);

}  // namespace store
