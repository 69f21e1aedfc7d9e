#include "admin/admin_server.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "api_json.h"
#include "assets.h"
#include "auth.h"
#include "message_rate.h"
#include "prometheus.h"
#include "request_filter.h"

namespace admin {

namespace {

// Longer query strings are refused before any parsing: the API's parameters need a few
// dozen characters.
constexpr std::size_t kMaxQueryLength = 1024;
constexpr int kHandlerThreads = 4;
constexpr int kReadTimeoutSeconds = 5;
constexpr int kKeepAliveMaxCount = 100;
// An idle keep-alive connection (a browser between refreshes) holds a handler thread this
// long; it also bounds how long stopping waits for such a thread.
constexpr int kKeepAliveSeconds = 2;

constexpr const char* kJson = "application/json";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The page, its files and the favicon carry no data, so they are served without a token.
bool isPublicPath(const std::string& path) {
    return path == "/" || path.rfind("/assets/", 0) == 0 || path == "/favicon.ico";
}

void sendJson(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, kJson);
}

}  // namespace

struct AdminServer::Impl {
    AdminOptions options;
    ReadQueries& queries;
    LiveSource live;
    httplib::Server http;
    std::unique_ptr<MessageRate> rate;
    std::thread thread;
    int port = 0;

    Impl(AdminOptions o, ReadQueries& q, LiveSource l)
        : options(std::move(o)), queries(q), live(std::move(l)) {}

    bool authRequired() const { return !isLoopbackHost(options.host); }

    httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
        auto query = req.target.find('?');
        if (query != std::string::npos && req.target.size() - query - 1 > kMaxQueryLength) {
            sendJson(res, 414, errorJson("the query string is longer than 1024 characters"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (authRequired() && !isPublicPath(req.path) &&
            !bearerMatches(req.get_header_value("Authorization"), options.token)) {
            res.set_header("WWW-Authenticate", "Bearer realm=\"zenk-server\"");
            sendJson(res, 401, errorJson("this address needs the admin token as a bearer header"));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // A store query endpoint: parse the filter, ask the store, render.
    template <typename Result>
    void storeRoute(const char* path, bool (ReadQueries::*query)(const Filter&, Result&),
                    std::string (*render)(const Result&)) {
        http.Get(path, [this, query, render](const httplib::Request& req, httplib::Response& res) {
            Filter filter;
            if (auto error = parseFilter(req.params, filter)) {
                sendJson(res, 400, errorJson(*error));
                return;
            }
            Result result{};
            if (!(queries.*query)(filter, result)) {
                sendJson(res, 503, errorJson("the store could not be read"));
                return;
            }
            sendJson(res, 200, render(result));
        });
    }

    void routes() {
        http.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return gate(req, res); });
        http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; "
                           "frame-ancestors 'none'");
        });
        http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) {
                sendJson(res, res.status,
                         errorJson(res.status == 404 ? "not found"
                                                     : "request refused (HTTP " +
                                                           std::to_string(res.status) + ")"));
            }
        });

        storeRoute<Report>("/api/report", &ReadQueries::report, &reportJson);
        storeRoute<std::vector<DayFunnel>>("/api/funnel", &ReadQueries::funnelByDay, &funnelJson);
        storeRoute<std::vector<DayFailures>>("/api/failures", &ReadQueries::failuresByDay,
                                             &failuresJson);
        storeRoute<std::vector<TimingRow>>("/api/timings", &ReadQueries::timings, &timingsJson);
        storeRoute<Releases>("/api/releases", &ReadQueries::releases, &releasesJson);
        storeRoute<std::vector<OsCount>>("/api/os", &ReadQueries::osVersions, &osVersionsJson);

        http.Get("/api/live", [this](const httplib::Request& req, httplib::Response& res) {
            if (!req.params.empty()) {
                sendJson(res, 400, errorJson("/api/live takes no parameters"));
                return;
            }
            sendJson(res, 200, liveJson(live(), rate->perSecond()));
        });
        http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(prometheusText(live()), kMetricsType);
        });
        http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("up\n", "text/plain");
        });
        http.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
            bool ready = queries.writable();
            res.status = ready ? 200 : 503;
            res.set_content(ready ? "ready\n" : "the store is not writable\n", "text/plain");
        });
        // Browsers ask for it on their own; there is none, and a 404 would be logged as an error.
        http.Get("/favicon.ico",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        http.Get(R"(/|/assets/[A-Za-z0-9._-]+)",
                 [](const httplib::Request& req, httplib::Response& res) {
                     const Asset* asset = findAsset(req.path);
                     if (!asset) {
                         res.status = 404;
                         return;
                     }
                     res.set_content(reinterpret_cast<const char*>(asset->data), asset->size,
                                     std::string(asset->contentType).c_str());
                 });
    }
};

AdminServer::AdminServer(AdminOptions options, ReadQueries& queries, LiveSource live)
    : impl_(std::make_unique<Impl>(std::move(options), queries, std::move(live))) {}

AdminServer::AdminServer(AdminOptions options, ReadQueries& queries,
                         const metrics::LiveMetrics& live)
    : AdminServer(std::move(options), queries, [&live] { return live.snapshot(); }) {}

AdminServer::~AdminServer() {
    stop();
}

bool AdminServer::start(std::string& error) {
    Impl& s = *impl_;
    if (!isLoopbackHost(s.options.host) && s.options.token.empty()) {
        error = "admin_listen " + s.options.host +
                " is not a loopback address: it needs an admin_token";
        return false;
    }
    s.http.new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
    s.http.set_read_timeout(kReadTimeoutSeconds, 0);
    s.http.set_keep_alive_max_count(kKeepAliveMaxCount);
    s.http.set_keep_alive_timeout(kKeepAliveSeconds);
    s.http.set_payload_max_length(0);  // every endpoint is a GET without a body
    s.routes();
    if (s.options.port == 0) {
        s.port = s.http.bind_to_any_port(s.options.host);
        if (s.port < 0) s.port = 0;
    } else if (s.http.bind_to_port(s.options.host, s.options.port)) {
        s.port = s.options.port;
    }
    if (s.port == 0) {
        error = "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port);
        return false;
    }
    s.rate = std::make_unique<MessageRate>(s.live);
    s.thread = std::thread([&s] { s.http.listen_after_bind(); });
    return true;
}

void AdminServer::stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    s.http.stop();
    s.thread.join();
    s.rate.reset();
}

int AdminServer::port() const {
    return impl_->port;
}

}  // namespace admin
