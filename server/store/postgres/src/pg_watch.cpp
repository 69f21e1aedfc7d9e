#include "pg_watch.h"

#include <poll.h>

#include <chrono>

#include "log/log.h"
#include "store/postgres/pg_conn.h"

namespace store::postgres {
namespace {

// The longest the thread sleeps before it looks at its stop flag.
constexpr int kPollMs = 200;
// Between two tries to reach a database that is away.
constexpr auto kRetryDelay = std::chrono::milliseconds(1000);

}  // namespace

ReleaseWatch::ReleaseWatch(std::string connection, std::function<void()> onChange)
    : connection_(std::move(connection)), onChange_(std::move(onChange)) {
    thread_ = std::thread([this] { run(); });
}

ReleaseWatch::~ReleaseWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ReleaseWatch::run() {
    Conn db;
    bool lost = false;  // the feed was down: a change may have been missed
    while (!stop_) {
        if (!db.isOpen()) {
            std::string error;
            if (!db.open(connection_).empty() || !db.command("LISTEN zenk_releases", error)) {
                db.close();
                if (!lost) slog::warn("release changes from other front ends are not heard", {});
                lost = true;
                for (auto until = std::chrono::steady_clock::now() + kRetryDelay;
                     !stop_ && std::chrono::steady_clock::now() < until;)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            if (lost) {
                slog::info("release changes from other front ends are heard again", {});
                onChange_();
            }
            lost = false;
        }
        pollfd fd{PQsocket(db.handle()), POLLIN, 0};
        if (poll(&fd, 1, kPollMs) < 0) continue;
        if (PQconsumeInput(db.handle()) == 0 || PQstatus(db.handle()) != CONNECTION_OK) {
            db.close();
            lost = true;
            continue;
        }
        bool changed = false;
        while (PGnotify* n = PQnotifies(db.handle())) {
            changed = true;
            PQfreemem(n);
        }
        if (changed) onChange_();
    }
}

}  // namespace store::postgres
