#include "store/spooled_store.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../../sqlite/src/sqlite_db.h"
#include "log/log.h"
#include "spool_codec.h"

namespace store {
namespace {

using sqlite::Db;
using sqlite::Statement;

// The spool is written rarely (only while the database is away) and must outlive a crash:
// WAL with synchronous=FULL, as the embedded store.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS spool (pos INTEGER PRIMARY KEY AUTOINCREMENT, run INTEGER NOT "
    "NULL, seq INTEGER NOT NULL, event BLOB NOT NULL)";
constexpr std::int64_t kLogIntervalMs = 1000;
constexpr int kBusyTimeoutMs = 1000;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct SpooledStore::Impl {
    std::unique_ptr<EventStore> primary;
    SpoolOptions options;
    std::string path;

    mutable std::mutex lock;  // the spool file, and the order in which events reach the primary
    std::condition_variable wake;     // to the drain thread
    std::condition_variable drained;  // to waitDrained()
    Db db;
    Statement append;
    Statement head;
    Statement remove;
    SpoolStats stats;
    bool stopping = false;
    std::int64_t lastFullLogMs = 0;
    std::thread drainer;

    std::string openFile();
    Status spoolBatch(const std::vector<StoredEvent>& batch);
    void drain();
};

std::string SpooledStore::Impl::openFile() {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
        return "cannot open the spool: " + db.error();
    const std::string busy = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs);
    if (!db.exec(busy.c_str()) || !db.exec("PRAGMA journal_mode = WAL") ||
        !db.exec("PRAGMA synchronous = FULL") || !db.exec(kSchema))
        return "cannot prepare the spool: " + db.error();
    append = Statement(db.handle(), "INSERT INTO spool (run, seq, event) VALUES (?1, ?2, ?3)");
    head = Statement(db.handle(), "SELECT pos, run, seq, event FROM spool ORDER BY pos LIMIT ?1");
    remove = Statement(db.handle(), "DELETE FROM spool WHERE pos <= ?1");
    Statement count(db.handle(), "SELECT COUNT(*) FROM spool");
    if (!append.valid() || !head.valid() || !remove.valid() || !count.valid() ||
        count.step() != SQLITE_ROW)
        return "cannot prepare the spool: " + db.error();
    stats.held = static_cast<std::uint64_t>(count.integer(0));
    return {};
}

Status SpooledStore::Impl::spoolBatch(const std::vector<StoredEvent>& batch) {
    if (stats.held + batch.size() > options.limit) {
        stats.refused += batch.size();
        if (nowMs() - lastFullLogMs >= kLogIntervalMs) {
            lastFullLogMs = nowMs();
            slog::error("spool full; events wait in memory", {{"spool_held", stats.held},
                                                              {"spool_limit", options.limit},
                                                              {"spool_refused", stats.refused}});
        }
        return Status::failure("the spool is full");
    }
    if (!db.exec("BEGIN IMMEDIATE")) return Status::failure("spool: " + db.error());
    for (const StoredEvent& e : batch) {
        const std::string bytes = spool::encode(e.event);
        append.bind(1, static_cast<std::int64_t>(e.id.run))
            .bind(2, static_cast<std::int64_t>(e.id.seq))
            .bindBlob(3, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        const int rc = append.step();
        append.reset();
        if (rc != SQLITE_DONE) {
            Status st = Status::failure("spool: " + db.error());
            db.exec("ROLLBACK");
            return st;
        }
    }
    if (!db.exec("COMMIT")) {
        Status st = Status::failure("spool: " + db.error());
        db.exec("ROLLBACK");
        return st;
    }
    if (stats.held == 0)
        slog::warn("the database cannot take events; they go to the local spool", {});
    stats.held += batch.size();
    stats.spooled += batch.size();
    wake.notify_one();
    return Status::success();
}

void SpooledStore::Impl::drain() {
    std::unique_lock<std::mutex> lk(lock);
    while (!stopping) {
        wake.wait(lk, [&] { return stopping || stats.held > 0; });
        if (stopping) break;
        std::vector<StoredEvent> chunk;
        std::int64_t lastPos = 0;
        std::uint64_t unreadable = 0;
        head.bind(1, static_cast<std::int64_t>(options.drainChunk));
        while (head.step() == SQLITE_ROW) {
            lastPos = head.integer(0);
            const std::string bytes = head.text(3);
            if (auto event = spool::decode(bytes)) {
                chunk.push_back(StoredEvent{EventId{static_cast<std::uint64_t>(head.integer(1)),
                                                    static_cast<std::uint64_t>(head.integer(2))},
                                            std::move(*event)});
            } else {
                ++unreadable;  // written by a different build, or damaged: cannot be sent
            }
        }
        head.reset();
        // The database is reached while the lock is held: new batches queue behind the spool.
        Status st = chunk.empty() ? Status::success() : primary->writeBatch(chunk);
        if (st) {
            remove.bind(1, lastPos);
            const int rc = remove.step();
            remove.reset();
            if (rc == SQLITE_DONE) {
                const std::uint64_t n = chunk.size() + unreadable;
                stats.held = n >= stats.held ? 0 : stats.held - n;
                stats.drained += chunk.size();
                if (unreadable)
                    slog::error("spooled events that cannot be read were dropped",
                                {{"dropped", unreadable}});
                if (stats.held == 0) {
                    slog::info("spool drained", {{"drained", stats.drained}});
                    drained.notify_all();
                }
                continue;
            }
            slog::error("cannot remove drained events from the spool", {{"error", db.error()}});
        }
        // Away still: try again later (a repeat of this chunk is stored once, by its ids).
        wake.wait_for(lk, std::chrono::milliseconds(options.retryMs), [&] { return stopping; });
    }
}

SpooledStore::SpooledStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SpooledStore::~SpooledStore() {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->stopping = true;
        impl_->wake.notify_all();
    }
    if (impl_->drainer.joinable()) impl_->drainer.join();
    if (impl_->stats.held > 0)
        slog::warn("events stay in the spool for the next start",
                   {{"spool_held", impl_->stats.held}});
}

Result<std::unique_ptr<SpooledStore>> SpooledStore::open(std::unique_ptr<EventStore> primary,
                                                         const std::string& path,
                                                         SpoolOptions options) {
    using R = Result<std::unique_ptr<SpooledStore>>;
    auto impl = std::make_unique<Impl>();
    impl->primary = std::move(primary);
    impl->options = options;
    impl->path = path;
    if (std::string why = impl->openFile(); !why.empty()) return R::failure(path + ": " + why);
    if (impl->stats.held > 0)
        slog::info("the spool holds events of an earlier run; draining",
                   {{"spool_held", impl->stats.held}});
    Impl* raw = impl.get();
    std::unique_ptr<SpooledStore> store(new SpooledStore(std::move(impl)));
    raw->drainer = std::thread([raw] { raw->drain(); });
    return R::of(std::move(store));
}

Status SpooledStore::writeBatch(const std::vector<StoredEvent>& batch) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    // Straight to the database only when nothing older waits in the spool, so order holds.
    if (impl_->stats.held == 0) {
        Status st = impl_->primary->writeBatch(batch);
        if (st) return st;
    }
    return impl_->spoolBatch(batch);
}

Result<registry::Release> SpooledStore::addRelease(const NewRelease& release) {
    return impl_->primary->addRelease(release);
}

Result<std::vector<registry::Release>> SpooledStore::listReleases() {
    return impl_->primary->listReleases();
}

Result<registry::Release> SpooledStore::revokeRelease(std::int64_t id, std::int64_t atMs) {
    return impl_->primary->revokeRelease(id, atMs);
}

Result<Report> SpooledStore::report(const ReportQuery& query) {
    return impl_->primary->report(query);
}

Status SpooledStore::writable() {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        if (impl_->stats.held < impl_->options.limit) return Status::success();
    }
    return impl_->primary->writable();
}

Result<std::optional<std::string>> SpooledStore::sharedSettings() {
    return impl_->primary->sharedSettings();
}

Status SpooledStore::putSharedSettings(const std::optional<std::string>& document,
                                       std::int64_t atMs) {
    return impl_->primary->putSharedSettings(document, atMs);
}

std::unique_ptr<ChangeWatch> SpooledStore::watchReleases(std::function<void()> onChange) {
    return impl_->primary->watchReleases(std::move(onChange));
}

SpoolStats SpooledStore::stats() const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->stats;
}

bool SpooledStore::waitDrained(std::int64_t timeoutMs) {
    std::unique_lock<std::mutex> lk(impl_->lock);
    return impl_->drained.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                   [&] { return impl_->stats.held == 0; });
}

}  // namespace store
