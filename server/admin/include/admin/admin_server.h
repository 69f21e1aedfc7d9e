#pragma once
// The operator's admin endpoint: the dashboard page, its JSON API over the store, Prometheus
// metrics and the health probes, on an HTTP server of its own (never the statistics port).
// Bound to loopback it is open to whoever can reach the machine's loopback (the token is not
// asked for there); bound anywhere else every request but the page's static files must carry
// "Authorization: Bearer <token>".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "admin/read_queries.h"
#include "metrics/live_metrics.h"

namespace admin {

inline constexpr std::string_view kDefaultAdminListen = "127.0.0.1:9180";

struct AdminOptions {
    std::string host = "127.0.0.1";
    int port = 9180;    // 0 picks a free port
    std::string token;  // required, and asked for, when host is not a loopback address
};

// "host:port", "[v6]:port"; false for anything else (or a port outside 0…65535).
bool parseListenAddress(std::string_view text, std::string& host, int& port);

bool isLoopbackHost(std::string_view host);

// The live figures as they are now; called from the endpoint's threads.
using LiveSource = std::function<metrics::LiveSnapshot()>;

class AdminServer {
  public:
    AdminServer(AdminOptions options, ReadQueries& queries, LiveSource live);
    AdminServer(AdminOptions options, ReadQueries& queries, const metrics::LiveMetrics& live);
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    // Binds and serves on threads of its own; false with a reason (never the token) when the
    // options are unsafe or the address cannot be bound.
    bool start(std::string& error);
    void stop();
    int port() const;  // the bound port once started

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace admin
