#include <filesystem>

#include "../postgres/src/pg_store.h"
#include "../sqlite/src/sqlite_store.h"
#include "store/event_store.h"

namespace store {

std::filesystem::path sqliteFile(const config::Config& config) {
    return config.dataDir / sqlite::kDatabaseFile;
}

Result<std::unique_ptr<EventStore>> openStore(const config::Config& config, OpenMode mode) {
    StoreOptions options;
    options.storePeerAddress = config.storePeerAddress;
    if (!config.databaseIsSqlite()) return postgres::PgStore::open(config.database, options, mode);
    std::string path = sqliteFile(config).string();
    return sqlite::SqliteStore::open(path, options, mode);
}

}  // namespace store
