#pragma once
// The database's layout on PostgreSQL: the same tables, columns and keys as the SQLite backend,
// so the report reads the same figures from either. Table schema_version holds the version;
// the steps run in one transaction under an advisory lock, so front ends starting together
// migrate once.

#include <string>

#include "store/postgres/pg_conn.h"

namespace store::postgres {

inline constexpr int kSchemaVersion = 1;

// Brings the database to kSchemaVersion; empty on success, else the fault.
std::string migrate(Conn& db);

// The version the database is at; 0 when it has no schema yet, -1 when it cannot be read.
int schemaVersion(Conn& db, std::string& error);

}  // namespace store::postgres
