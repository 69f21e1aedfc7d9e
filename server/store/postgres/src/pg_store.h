#pragma once
// The shared backend: PostgreSQL through libpq, for several front ends on one database. One
// connection writes (the Writer's batches, releases), one reads (reports, release lists); each
// is opened again after a failure, so an outage ends as soon as the database is back.

#include <memory>
#include <mutex>
#include <string>

#include "store/event_store.h"
#include "store/postgres/pg_conn.h"

namespace store::postgres {

class PgStore : public EventStore {
  public:
    PgStore(std::string connection, StoreOptions options);
    ~PgStore() override;

    static Result<std::unique_ptr<EventStore>> open(const std::string& connection,
                                                    StoreOptions options, OpenMode mode);

    Status writeBatch(const std::vector<StoredEvent>& batch) override;
    Result<registry::Release> addRelease(const NewRelease& release) override;
    Result<std::vector<registry::Release>> listReleases() override;
    Result<registry::Release> revokeRelease(std::int64_t id, std::int64_t atMs) override;
    Result<Report> report(const ReportQuery& query) override;
    Status writable() override;
    Result<std::optional<std::string>> sharedSettings() override;
    Status putSharedSettings(const std::optional<std::string>& document,
                             std::int64_t atMs) override;
    std::unique_ptr<ChangeWatch> watchReleases(std::function<void()> onChange) override;

  private:
    std::string openWriter();  // under writeLock_; empty on success
    std::string openReader();  // under readLock_; empty on success
    Status writeEvents(const std::vector<StoredEvent>& batch);

    const std::string connection_;
    const StoreOptions options_;
    bool migrated_ = false;  // under writeLock_

    std::mutex writeLock_;
    Conn write_;
    std::mutex readLock_;
    Conn read_;
};

}  // namespace store::postgres
