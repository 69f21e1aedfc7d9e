#include "store/schema_version.h"

namespace store {

std::string schemaVersionFault(int version, int expected, const std::string& readError) {
    if (version == expected) return {};
    if (version < 0) return "not a readable database: " + readError;
    if (version == 0) return "the database is empty (no schema yet)";
    return "the database's schema version " + std::to_string(version) + " is not this server's " +
           std::to_string(expected);
}

}  // namespace store
