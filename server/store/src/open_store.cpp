#include <filesystem>

#include "../sqlite/src/sqlite_store.h"
#include "store/event_store.h"

namespace store {

std::filesystem::path sqliteFile(const config::Config& config) {
    return config.dataDir / sqlite::kDatabaseFile;
}

Result<std::unique_ptr<EventStore>> openStore(const config::Config& config, OpenMode mode) {
    if (!config.databaseIsSqlite()) {
        return Result<std::unique_ptr<EventStore>>::failure(
            "database: this build has no PostgreSQL backend yet; use \"sqlite\"");
    }
    StoreOptions options;
    options.storePeerAddress = config.storePeerAddress;
    std::string path = sqliteFile(config).string();
    return sqlite::SqliteStore::open(path, options, mode);
}

}  // namespace store
