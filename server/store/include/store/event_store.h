#pragma once
// The store behind the server: one implementation a database kind (SQLite now). Events are
// written in batches by the Writer's one thread; releases and reads may come from any thread.
// All SQL lives in the backends, with bound parameters only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "registry/release.h"
#include "store/report.h"
#include "store/result.h"
#include "store/stored_event.h"

namespace store {

struct NewRelease {
    std::string md5;
    std::string sha256;
    std::int64_t size = 0;
    std::string channel;
    std::string name;
    std::int64_t addedMs = 0;
};

// Held while another process's changes to the releases should reach this one; ends on destruction.
class ChangeWatch {
  public:
    virtual ~ChangeWatch() = default;
};

struct StoreOptions {
    bool storePeerAddress = false;  // otherwise a session's peer is never written
};

class EventStore {
  public:
    virtual ~EventStore() = default;

    // All of the batch or none of it. An event id already stored is skipped, so a batch may be
    // written again after a failure whose outcome was unknown.
    virtual Status writeBatch(const std::vector<StoredEvent>& batch) = 0;

    // Releases. Add refuses a live release with the same SHA-256 on the same channel; revoke
    // refuses an unknown id and a release already revoked.
    virtual Result<registry::Release> addRelease(const NewRelease& release) = 0;
    virtual Result<std::vector<registry::Release>> listReleases() = 0;
    virtual Result<registry::Release> revokeRelease(std::int64_t id, std::int64_t atMs) = 0;

    virtual Result<Report> report(const ReportQuery& query) = 0;

    // Whether events can be written now (readiness), and why not.
    virtual Status writable() = 0;

    // The settings and rules an operator stored in a shared database for every front end on it
    // (a JSON object with "settings" and "rules", as in the configuration file); they take the
    // place of each front end's own. Nothing where the database has one user only.
    virtual Result<std::optional<std::string>> sharedSettings() {
        return Result<std::optional<std::string>>::of(std::nullopt);
    }
    // Stores the document (nullopt: removes it, and the files' settings apply again).
    virtual Status putSharedSettings(const std::optional<std::string>& document,
                                     std::int64_t atMs) {
        (void)document;
        (void)atMs;
        return Status::failure(
            "this database is not shared; settings live in the configuration file");
    }

    // Calls onChange, from a thread of its own, whenever the releases or the shared settings
    // may have been changed by another process on the same database: another front end, or the
    // release commands beside a running serve (and once after a lost feed is back). Null where
    // nothing can change them.
    virtual std::unique_ptr<ChangeWatch> watchReleases(std::function<void()> onChange) {
        (void)onChange;
        return nullptr;
    }
};

enum class OpenMode {
    ReadWrite,        // the database must be writable now (release commands)
    ReadWriteOrWait,  // readable now; the writer retries until it is writable (serve)
    ReadOnly,         // reads only (report)
};

// The SQLite backend's file in the configured data_dir (readers of their own open it too).
std::filesystem::path sqliteFile(const config::Config& config);

// Opens the configured database in the configured data_dir, creating and migrating the schema
// when writable. Fails when the database cannot be read at all or is of a newer schema.
Result<std::unique_ptr<EventStore>> openStore(const config::Config& config, OpenMode mode);

}  // namespace store
