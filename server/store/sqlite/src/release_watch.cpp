#include "release_watch.h"

#include <optional>
#include <tuple>

#include "sqlite_db.h"

namespace store::sqlite {

namespace {

// Rows are only ever added or revoked, so their number, the newest id and the number revoked
// together change with every change there is.
using Fingerprint = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

std::optional<Fingerprint> readFingerprint(Db& db, const std::string& path) {
    if (!db.isOpen() && !db.open(path, SQLITE_OPEN_READONLY)) return std::nullopt;
    Statement s(db.handle(),
                "SELECT count(*), coalesce(max(id), 0), count(revoked_ms) FROM releases");
    if (!s.valid() || s.step() != SQLITE_ROW) {
        db.close();  // a file replaced or not yet migrated: open afresh next time
        return std::nullopt;
    }
    return Fingerprint{s.integer(0), s.integer(1), s.integer(2)};
}

}  // namespace

ReleaseWatch::ReleaseWatch(std::string path, std::function<void()> onChange)
    : path_(std::move(path)), onChange_(std::move(onChange)), thread_([this] { run(); }) {}

ReleaseWatch::~ReleaseWatch() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ReleaseWatch::run() {
    Db db;
    std::optional<Fingerprint> seen = readFingerprint(db, path_);
    std::unique_lock<std::mutex> guard(lock_);
    while (!wake_.wait_for(guard, kPollPeriod, [this] { return stopping_; })) {
        guard.unlock();
        const std::optional<Fingerprint> now = readFingerprint(db, path_);
        if (now && now != seen) {
            // The first reading after an unreadable spell counts as a change: something may
            // have happened meanwhile.
            seen = now;
            onChange_();
        }
        guard.lock();
    }
}

}  // namespace store::sqlite
