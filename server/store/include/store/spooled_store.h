#pragma once
// A front end's local spool in front of a shared database: while the database cannot take a
// batch, the batch goes to a SQLite file in data_dir instead, and a thread of the spool's own
// writes the spooled events to the database in their order once it is back. The events keep
// their ids, so a drain repeated after a crash stores nothing twice. The spool holds at most
// its limit; beyond it a batch is refused, so the Writer holds it in memory and, past its own
// limit, drops and counts it.

#include <cstdint>
#include <memory>
#include <string>

#include "store/event_store.h"

namespace store {

struct SpoolOptions {
    std::size_t limit = config::kDefaultSpoolLimit;  // events in the spool at most
    std::size_t drainChunk = 5000;                   // events a database transaction
    std::int64_t retryMs = 500;                      // between tries while the database is away
};

struct SpoolStats {
    std::uint64_t held = 0;     // events in the spool now
    std::uint64_t spooled = 0;  // events written to the spool since the start
    std::uint64_t drained = 0;  // events the drain has written to the database
    std::uint64_t refused = 0;  // events of batches refused because the spool was full
};

class SpooledStore final : public EventStore {
  public:
    // Opens (creating) the spool file; a spool left by an earlier run is drained first.
    static Result<std::unique_ptr<SpooledStore>> open(std::unique_ptr<EventStore> primary,
                                                      const std::string& path,
                                                      SpoolOptions options);
    ~SpooledStore() override;

    Status writeBatch(const std::vector<StoredEvent>& batch) override;
    Result<registry::Release> addRelease(const NewRelease& release) override;
    Result<std::vector<registry::Release>> listReleases() override;
    Result<registry::Release> revokeRelease(std::int64_t id, std::int64_t atMs) override;
    Result<Report> report(const ReportQuery& query) override;
    Status writable() override;  // the spool takes events even while the database is away
    Result<std::optional<std::string>> sharedSettings() override;
    Status putSharedSettings(const std::optional<std::string>& document,
                             std::int64_t atMs) override;
    std::unique_ptr<ChangeWatch> watchReleases(std::function<void()> onChange) override;

    SpoolStats stats() const;
    // Waits until the spool is empty (true) or timeoutMs passed (false).
    bool waitDrained(std::int64_t timeoutMs);

    struct Impl;

  private:
    explicit SpooledStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace store
