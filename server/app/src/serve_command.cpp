// zenk-server serve: the statistics server itself. Loads the configuration, opens the store,
// listens, and then waits for signals: SIGHUP reloads the configuration (a bad file is refused
// and the running one stays), SIGTERM and SIGINT stop accepting, close every session and write
// everything received before exiting.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "action_names.h"
#include "admin/admin_server.h"
#include "admin/pg_read_queries.h"
#include "admin/sqlite_read_queries.h"
#include "commands.h"
#include "config/config.h"
#include "live_figures.h"
#include "log/log.h"
#include "net/server.h"
#include "options.h"
#include "registry/registry.h"
#include "registry_loader.h"
#include "session_factory.h"
#include "store/event_store.h"
#include "store/spooled_store.h"
#include "store/writer.h"
#include "usage.h"

namespace app {

namespace {

// The local spool of a front end on a shared database, in its data_dir.
constexpr const char* kSpoolFile = "zenk-spool.db";
// How long the stop may take to write what is still held before it gives up and says so.
constexpr std::int64_t kStopFlushMs = 10000;
// The main thread wakes this often to say what the network side refused (at most once a tick);
// the writer says its own failures and drops as often.
constexpr std::int64_t kTickMs = 1000;

class WriterSink final : public net::EventSink {
  public:
    explicit WriterSink(store::Writer& w) : writer(w) {}
    bool submit(events::Event event) override { return writer.submit(std::move(event)); }

  private:
    store::Writer& writer;
};

net::Limits limitsOf(const config::Config& c) {
    net::Limits limits;
    limits.helloTimeoutMs = c.helloTimeoutMs;
    limits.idleTimeoutMs = c.idleTimeoutMs;
    limits.maxConnections = c.maxConnections;
    limits.maxOutputBytes = c.maxOutputBytes;
    limits.ioThreads = c.ioThreadCount();
    limits.peerAddress = c.storePeerAddress;
    return limits;
}

DialogueSettings dialogueOf(const config::Config& c, std::int32_t revision) {
    return DialogueSettings{c.cipher, c.payloadLimit, revision};
}

// The keys a running server cannot take over without a restart, where they changed.
std::vector<std::string> needRestart(const config::Config& was, const config::Config& now) {
    std::vector<std::string> keys;
    auto check = [&keys](bool changed, const char* key) {
        if (changed) keys.emplace_back(key);
    };
    check(was.listen.host != now.listen.host || was.listen.port != now.listen.port, "listen");
    check(was.dataDir != now.dataDir, "data_dir");
    check(was.database != now.database, "database");
    check(was.helloTimeoutMs != now.helloTimeoutMs, "hello_timeout_ms");
    check(was.idleTimeoutMs != now.idleTimeoutMs, "idle_timeout_ms");
    check(was.maxConnections != now.maxConnections, "max_connections");
    check(was.maxOutputBytes != now.maxOutputBytes, "max_output_bytes");
    check(was.ioThreadCount() != now.ioThreadCount(), "io_threads");
    check(was.commitIntervalMs != now.commitIntervalMs, "commit_interval_ms");
    check(was.queueLimit != now.queueLimit, "queue_limit");
    check(was.spoolLimit != now.spoolLimit, "spool_limit");
    check(was.storePeerAddress != now.storePeerAddress, "store_peer_address");
    auto adminText = [](const config::Config& c) {
        return c.adminListen ? c.adminListen->host + ":" + std::to_string(c.adminListen->port)
                             : std::string();
    };
    check(adminText(was) != adminText(now), "admin_listen");
    check(was.adminToken != now.adminToken, "admin_token");
    return keys;
}

// Written whole or not at all, so a script never reads half a port number.
bool writeReadyFile(const std::string& path, std::uint16_t port) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "port=" << port << "\n";
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

class Serve {
  public:
    Serve(std::string path, config::Config c)
        : configPath(std::move(path)), running(std::move(c)) {}
    int run(const std::string& readyFile);

  private:
    void reload();
    void refreshReleases();  // another front end changed them

    std::string configPath;
    config::Config running;
    std::int32_t revision = 1;
    std::unique_ptr<store::EventStore> eventStore;
    std::unique_ptr<registry::Registry> registry;
    std::unique_ptr<SessionFactory> factory;
    std::unique_ptr<store::Writer> writer;
    std::unique_ptr<admin::ReadQueries> adminQueries;
    std::unique_ptr<admin::AdminServer> adminServer;
    std::uint64_t refusedSeen = 0;
    std::chrono::steady_clock::time_point refusedSaidAt{};
    // Held across a rebuild of the registry, so a reload and a change heard from the database
    // never swap in their snapshots out of order, and `running` is read whole.
    std::mutex registryLock;
    std::unique_ptr<store::ChangeWatch> releaseWatch;  // last: it calls refreshReleases()
};

// The admin endpoint when admin_listen is configured; false when it was asked for and cannot
// serve (the operator would otherwise look at a dashboard that is not there).
bool startAdmin(const config::Config& c, admin::LiveSource live,
                std::unique_ptr<admin::ReadQueries>& queries,
                std::unique_ptr<admin::AdminServer>& server) {
    if (!c.adminListen) return true;
    if (c.databaseIsSqlite()) {
        queries = std::make_unique<admin::SqliteReadQueries>(store::sqliteFile(c),
                                                             actionStatisticNames(c));
    } else {
        queries = std::make_unique<admin::PgReadQueries>(c.database, actionStatisticNames(c));
    }
    server = std::make_unique<admin::AdminServer>(
        admin::AdminOptions{c.adminListen->host, c.adminListen->port, c.adminToken}, *queries,
        std::move(live));
    std::string error;
    if (!server->start(error)) {
        slog::error("cannot serve the admin endpoint", {{"error", error}});
        return false;
    }
    slog::info("admin endpoint listening",
               {{"host", c.adminListen->host}, {"port", server->port()}});
    return true;
}

int Serve::run(const std::string& readyFile) {
    auto opened = store::openStore(running, store::OpenMode::ReadWriteOrWait);
    if (!opened) {
        slog::error("cannot open the store",
                    {{"data_dir", running.dataDir.string()}, {"error", opened.error}});
        return kExitFailure;
    }
    eventStore = std::move(*opened.value);
    if (!running.databaseIsSqlite()) {
        // A shared database may be away while this front end keeps answering: its events
        // then wait in a local spool and reach the database in order once it is back.
        store::SpoolOptions spoolOptions;
        spoolOptions.limit = running.spoolLimit;
        const std::string spoolPath = (running.dataDir / kSpoolFile).string();
        auto spooled = store::SpooledStore::open(std::move(eventStore), spoolPath, spoolOptions);
        if (!spooled) {
            slog::error("cannot open the spool", {{"error", spooled.error}});
            return kExitFailure;
        }
        eventStore = std::move(*spooled.value);
    }
    RegistryLoad first = loadSnapshot(running, *eventStore);
    if (!first.snapshot) {
        slog::error("cannot start", {{"error", first.error}});
        return kExitFailure;
    }
    registry = std::make_unique<registry::Registry>(first.snapshot);
    factory = std::make_unique<SessionFactory>(*registry, dialogueOf(running, revision));
    releaseWatch = eventStore->watchReleases([this] { refreshReleases(); });

    store::WriterOptions writerOptions;
    writerOptions.commitIntervalMs = running.commitIntervalMs;
    writerOptions.queueLimit = running.queueLimit;
    writerOptions.stopTimeoutMs = kStopFlushMs;
    writer = std::make_unique<store::Writer>(*eventStore, writerOptions);
    WriterSink sink(*writer);
    metrics::LiveMetrics live;
    CountingSink counting(sink, live);

    net::Server server(limitsOf(running), *factory, counting, net::sessionKeyBase());
    std::string error;
    if (!server.listen(running.listen.host, running.listen.port, error)) {
        slog::error("cannot listen",
                    {{"listen", running.listen.host + ":" + std::to_string(running.listen.port)},
                     {"error", error}});
        writer->stop(kStopFlushMs);
        return kExitFailure;
    }
    server.start();
    slog::info("listening", {{"host", running.listen.host},
                             {"port", server.port()},
                             {"io_threads", running.ioThreadCount()},
                             {"data_dir", running.dataDir.string()},
                             {"releases", registry->current()->releases().size()}});
    auto liveNow = [this, &live, &server] {
        return liveSnapshot(live, server.stats(), writer->stats());
    };
    if (!startAdmin(running, liveNow, adminQueries, adminServer)) {
        server.stop();
        writer->stop(kStopFlushMs);
        return kExitFailure;
    }
    if (!readyFile.empty() && !writeReadyFile(readyFile, server.port()))
        slog::warn("cannot write the ready file", {{"file", readyFile}});

    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&wanted, s);
    for (;;) {
        timespec wait{kTickMs / 1000, (kTickMs % 1000) * 1000000};
        const int signal = sigtimedwait(&wanted, nullptr, &wait);
        if (signal == SIGHUP) {
            reload();
        } else if (signal == SIGTERM || signal == SIGINT) {
            slog::info("stopping", {{"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"}});
            break;
        }
        const net::Stats n = server.stats();
        const auto now = std::chrono::steady_clock::now();
        if (n.refused > refusedSeen && now - refusedSaidAt >= std::chrono::milliseconds(kTickMs)) {
            refusedSaidAt = now;
            slog::warn("connections over the cap were closed",
                       {{"refused", n.refused}, {"max_connections", running.maxConnections}});
            refusedSeen = n.refused;
        }
    }

    adminServer.reset();  // it reads the network side's and the writer's figures
    server.stop();
    releaseWatch.reset();
    const net::Stats n = server.stats();
    // Every event is submitted once the network side has stopped; what the writer drops from
    // here on was received and is lost.
    const std::uint64_t droppedBefore = writer->stats().dropped;
    const bool written = writer->stop(kStopFlushMs) && writer->stats().dropped == droppedBefore;
    const store::WriterStats w = writer->stats();
    const slog::Fields summary{{"connections", n.accepted},
                               {"refused", n.refused},
                               {"hello_timeouts", n.helloTimeouts},
                               {"idle_timeouts", n.idleTimeouts},
                               {"output_overflows", n.outputOverflows},
                               {"events_written", w.written},
                               {"events_dropped", w.dropped},
                               {"events_unwritten", w.held}};
    if (!written) {
        slog::error("stopped with events the store did not take", summary);
        return kExitFailure;
    }
    slog::info("stopped", summary);
    return kExitOk;
}

void Serve::refreshReleases() {
    std::lock_guard<std::mutex> hold(registryLock);
    RegistryLoad loaded = loadSnapshot(running, *eventStore);
    if (!loaded.snapshot) {
        slog::warn(
            "releases or settings changed elsewhere but cannot be read; the cached ones stay",
            {{"error", loaded.error}});
        return;
    }
    registry->replace(loaded.snapshot);
    slog::info("releases or settings changed elsewhere; reloaded",
               {{"releases", loaded.snapshot->releases().size()}});
}

void Serve::reload() {
    std::lock_guard<std::mutex> hold(registryLock);
    // A bad file or an unreadable store leaves everything as it was (and is said there).
    RegistryLoad loaded = reloadRegistry(*registry, configPath, *eventStore);
    if (!loaded.snapshot) return;
    const config::Config& next = *loaded.config;
    factory->replace(dialogueOf(next, ++revision));
    const std::vector<std::string> pending = needRestart(running, next);
    if (!pending.empty())
        slog::warn("these keys take effect at the next start only", {{"keys", pending}});
    // The keys that need a restart keep describing the running server.
    config::Config kept = running;
    kept.settings = next.settings;
    kept.rules = next.rules;
    kept.cipher = next.cipher;
    kept.payloadLimit = next.payloadLimit;
    running = std::move(kept);
    slog::info("configuration reloaded", {{"file", configPath},
                                          {"revision", revision},
                                          {"cipher", running.cipher},
                                          {"payload_limit", running.payloadLimit}});
}

}  // namespace

int serveCommand(const std::vector<std::string>& args) {
    const ParsedOptions options = parseOptions(args, {"--config", "--ready-file"}, {});
    if (!options.error.empty()) {
        logUsageError("serve", options.error);
        return kExitUsage;
    }
    if (options.has("--help")) {
        std::fputs(kServeUsage, stdout);
        return kExitOk;
    }
    const auto path = options.value("--config");
    if (!path) {
        logUsageError("serve", "--config FILE is required");
        return kExitUsage;
    }
    // Signals are taken by the main thread alone: blocked here, before any thread starts, so
    // every thread inherits the mask and none is interrupted by them.
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&handled, s);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a peer gone mid-write is a write error, not the process's end

    std::optional<config::Config> loaded = loadConfigOrLog(*path);
    if (!loaded) return kExitUsage;
    Serve serve(*path, std::move(*loaded));
    return serve.run(options.value("--ready-file").value_or(""));
}

}  // namespace app
