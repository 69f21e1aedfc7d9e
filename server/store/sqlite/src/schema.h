#pragma once
// The database's layout and its migrations. PRAGMA user_version holds the schema version; each
// step from one version to the next runs in one transaction at start.

#include <string>

#include "sqlite_db.h"

namespace store::sqlite {

inline constexpr int kSchemaVersion = 1;

// Brings a writable database to kSchemaVersion; empty on success, else the fault.
std::string migrate(Db& db);

// The version a database is at (for a read-only open), or -1 when it cannot be read.
int schemaVersion(Db& db);

}  // namespace store::sqlite
