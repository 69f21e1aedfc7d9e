#pragma once
// The embedded backend: one SQLite file in data_dir, in WAL mode so reports read while the
// writer commits. synchronous=FULL: a commit is on disk when it returns, and with one commit
// a commit interval that costs a few syncs a second, so a crash or a power cut loses at most
// what had not been committed yet.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "sqlite_db.h"
#include "store/event_store.h"

namespace store::sqlite {

inline constexpr const char* kDatabaseFile = "zenk-server.db";

class SqliteStore : public EventStore {
  public:
    SqliteStore(std::string path, StoreOptions options);
    ~SqliteStore() override;

    static Result<std::unique_ptr<EventStore>> open(const std::string& path, StoreOptions options,
                                                    OpenMode mode);

    Status writeBatch(const std::vector<StoredEvent>& batch) override;
    Result<registry::Release> addRelease(const NewRelease& release) override;
    Result<std::vector<registry::Release>> listReleases() override;
    Result<registry::Release> revokeRelease(std::int64_t id, std::int64_t atMs) override;
    Result<Report> report(const ReportQuery& query) override;
    Status writable() override;

  private:
    struct Writable;  // the write connection and its prepared inserts

    std::string openWritable();  // under writeLock_; empty on success
    std::string openReadable();  // under readLock_; empty on success
    Status writeEvent(const StoredEvent& e);
    void dropWritableAfter(int errorCode);

    const std::string path_;
    const StoreOptions options_;

    std::mutex writeLock_;
    std::unique_ptr<Writable> w_;  // null while the database is not writable

    std::mutex readLock_;
    Db read_;
    std::atomic<bool> reopenReader_{false};  // set when the database became writable
};

}  // namespace store::sqlite
