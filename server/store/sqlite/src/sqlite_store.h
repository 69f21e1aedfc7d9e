#pragma once
// The embedded backend: one SQLite file in data_dir, in WAL mode so reports read while the
// writer commits. synchronous=FULL: a commit is on disk when it returns, and with one commit
// a commit interval that costs a few syncs a second, so a crash or a power cut loses at most
// what had not been committed yet.

#include <memory>
#include <mutex>
#include <string>

#include "release_watch.h"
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
    // Another process on the file (the release commands) changing the releases.
    std::unique_ptr<ChangeWatch> watchReleases(std::function<void()> onChange) override;

  private:
    struct Writable;  // the write connection and its prepared inserts

    std::string openWritable();  // under writeLock_; empty on success
    std::string openReadable();  // under readLock_; empty on success
    Status writeEvent(const StoredEvent& e);
    std::optional<ReleaseFingerprint> releasesFingerprint();  // through the reader
    void dropWritableAfter(int errorCode);

    const std::string path_;
    const StoreOptions options_;

    std::mutex writeLock_;
    std::unique_ptr<Writable> w_;  // null while the database is not writable

    std::mutex readLock_;          // taken after writeLock_ where both are held
    Db read_;                      // closed whenever a write connection is opened
    bool readUnchanging_ = false;  // read_ reads the file as immutable (no WAL index)
};

}  // namespace store::sqlite
