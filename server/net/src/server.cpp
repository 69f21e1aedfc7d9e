#include "net/server.h"

#include <chrono>

#include "connection.h"
#include "log/log.h"
#include "shared.h"

namespace net {

namespace {

using asio::ip::tcp;

constexpr int kListenBacklog = 4096;
// After a failed accept (out of descriptors, say) the acceptor pauses instead of spinning.
constexpr std::chrono::milliseconds kAcceptPause{50};
// Session keys: the start time in milliseconds above this many bits of count.
constexpr int kKeyCountBits = 20;

void acceptNext(Server::Shared& shared);

void onAccepted(Server::Shared& shared, Worker& worker, const asio::error_code& error,
                tcp::socket socket) {
    if (shared.stopping.load()) return;
    if (error) {
        if (error == asio::error::operation_aborted) return;
        slog::warn("accept failed", {{"error", error.message()}});
        shared.acceptRetry->expires_after(kAcceptPause);
        shared.acceptRetry->async_wait([&shared](const asio::error_code& e) {
            if (!e) acceptNext(shared);
        });
        return;
    }
    shared.accepted.fetch_add(1, std::memory_order_relaxed);
    // Over the cap the connection is closed here and now: the kernel's backlog is the only
    // queue, and it stays short because the acceptor keeps taking from it.
    // A place is taken here, not when the connection's thread gets to it, so a burst of
    // accepts cannot overshoot the cap.
    if (shared.open.fetch_add(1, std::memory_order_relaxed) >= shared.limits.maxConnections) {
        shared.open.fetch_sub(1, std::memory_order_relaxed);
        shared.refused.fetch_add(1, std::memory_order_relaxed);
        asio::error_code ignored;
        socket.close(ignored);
    } else {
        asio::post(worker.io, [&shared, &worker, s = std::move(socket)]() mutable {
            if (shared.stopping.load()) {
                shared.open.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            auto connection = std::make_shared<Connection>(worker, shared, std::move(s));
            worker.live.insert(connection);
            connection->start();
        });
    }
    acceptNext(shared);
}

void acceptNext(Server::Shared& shared) {
    Worker& worker = *shared.workers[shared.nextWorker];
    shared.nextWorker = (shared.nextWorker + 1) % shared.workers.size();
    shared.acceptor->async_accept(
        worker.io, [&shared, &worker](const asio::error_code& error, tcp::socket socket) {
            onAccepted(shared, worker, error, std::move(socket));
        });
}

}  // namespace

Server::Server(Limits limits, DialogueFactory& factory, EventSink& sink,
               std::uint64_t firstSessionKey)
    : shared(std::make_unique<Shared>(limits, factory, sink, firstSessionKey)) {
    const unsigned count = limits.ioThreads == 0 ? 1 : limits.ioThreads;
    for (unsigned i = 0; i < count; ++i) shared->workers.push_back(std::make_unique<Worker>());
    shared->acceptRetry.emplace(shared->workers.front()->io);
}

Server::~Server() {
    stop();
}

bool Server::listen(const std::string& host, std::uint16_t port, std::string& error) {
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
        error = "listen address " + host + " is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(shared->workers.front()->io);
    const std::string where =
        (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        error = "cannot open a socket for " + where + ": " + ec.message();
        return false;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
        error = "cannot bind " + where + ": " + ec.message();
        return false;
    }
    acceptor.listen(kListenBacklog, ec);
    if (ec) {
        error = "cannot listen on " + where + ": " + ec.message();
        return false;
    }
    shared->acceptor.emplace(std::move(acceptor));
    return true;
}

std::uint16_t Server::port() const {
    asio::error_code ec;
    return shared->acceptor ? shared->acceptor->local_endpoint(ec).port() : 0;
}

void Server::start() {
    if (started || !shared->acceptor) return;
    started = true;
    asio::post(shared->workers.front()->io, [s = shared.get()] { acceptNext(*s); });
    for (auto& worker : shared->workers) threads.emplace_back([w = worker.get()] { w->io.run(); });
}

void Server::stop() {
    if (!started) return;
    started = false;
    shared->stopping.store(true);
    asio::post(shared->workers.front()->io, [s = shared.get()] {
        asio::error_code ignored;
        s->acceptor->close(ignored);
        s->acceptRetry->cancel();
    });
    for (auto& worker : shared->workers) {
        asio::post(worker->io, [w = worker.get()] {
            // Closing takes a connection out of the set.
            auto all = w->live;
            for (auto& connection : all) connection->close("server stopping");
            w->keepRunning.reset();
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();
}

Stats Server::stats() const {
    Stats s;
    s.accepted = shared->accepted.load();
    s.refused = shared->refused.load();
    s.open = shared->open.load();
    s.helloTimeouts = shared->helloTimeouts.load();
    s.idleTimeouts = shared->idleTimeouts.load();
    s.outputOverflows = shared->outputOverflows.load();
    s.eventsDropped = shared->eventsDropped.load();
    return s;
}

std::uint64_t sessionKeyBase() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(ms) << kKeyCountBits;
}

}  // namespace net
