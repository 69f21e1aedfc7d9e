#include <filesystem>

#include "../postgres/src/pg_store.h"
#include "../sqlite/src/sqlite_store.h"
#include "store/event_store.h"

namespace store {

Result<std::unique_ptr<EventStore>> openStore(const config::Config& config, OpenMode mode) {
    StoreOptions options;
    options.storePeerAddress = config.storePeerAddress;
    if (!config.databaseIsSqlite()) return postgres::PgStore::open(config.database, options, mode);
    std::string path = (config.dataDir / sqlite::kDatabaseFile).string();
    return sqlite::SqliteStore::open(path, options, mode);
}

}  // namespace store
