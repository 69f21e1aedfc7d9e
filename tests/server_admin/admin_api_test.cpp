// The admin endpoint over a real store file and a real HTTP client: the figures of a known set
// of runs, the day and channel filters, the token rule and the refusal of bad requests.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "admin/admin_server.h"
#include "admin/sqlite_read_queries.h"
#include "api_json.h"
#include "config/config.h"
#include "store/event_store.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// 2027-01-01 00:00 UTC: a fixed day B so the expected day names are fixed too.
constexpr std::int64_t kDayB = 1798761600000;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zenk-admin-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

class AdminApi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        runs_ = admin_test::writeKnownRuns(dir_.path(), kDayB);
        queries_ = std::make_unique<admin::SqliteReadQueries>(
            admin_test::storeFile(dir_.path()),
            std::vector<std::string>{admin_test::kKnownRunsAction});
    }

    // Starts the endpoint; every test gets a fresh one on a free port.
    void serve(admin::AdminOptions options = {"127.0.0.1", 0, ""}) {
        server_ = std::make_unique<admin::AdminServer>(options, *queries_, live_);
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    }

    httplib::Result get(const std::string& target, const httplib::Headers& headers = {}) {
        return client_->Get(target.c_str(), headers);
    }

    json getJson(const std::string& target) {
        auto res = get(target);
        EXPECT_TRUE(res) << target;
        if (!res) return {};
        EXPECT_EQ(res->status, 200) << target << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        return json::parse(res->body);
    }

    TempDir dir_;
    admin_test::KnownRuns runs_;
    std::unique_ptr<admin::SqliteReadQueries> queries_;
    metrics::LiveMetrics live_;
    std::unique_ptr<admin::AdminServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(AdminApi, ReportHasEveryFigureOfTheKnownRuns) {
    serve();
    json expected = json::parse(R"({
      "sessions": 6,
      "commands": {"0": 6, "1": 3, "3": 3, "10": 3, "17": 2, "19": 1, "23": 6},
      "file_checks": {"confirmed": 2, "rejected": 4},
      "timings": [
        {"name": "action", "phase": "install.downloadOk", "count": 3, "total_ms": 0, "failures": 0},
        {"name": "action", "phase": "install.error.notfound", "count": 2, "total_ms": 0, "failures": 0},
        {"name": "action", "phase": "install.error.server", "count": 2, "total_ms": 0, "failures": 0},
        {"name": "action", "phase": "install.error_getexe.Windows 7", "count": 2, "total_ms": 0, "failures": 0},
        {"name": "action", "phase": "install.error_getexe.Windows XP ", "count": 1, "total_ms": 0, "failures": 0},
        {"name": "action", "phase": "install.resultMD5.0", "count": 4, "total_ms": 0, "failures": 0},
        {"name": "action", "phase": "install.resultMD5.1", "count": 2, "total_ms": 0, "failures": 0},
        {"name": "action", "phase": "install.run", "count": 6, "total_ms": 0, "failures": 0},
        {"name": "action", "phase": "install.runBigInstaller", "count": 3, "total_ms": 0, "failures": 0},
        {"name": "stat.connection", "phase": "handshake", "count": 8, "total_ms": 80, "failures": 1},
        {"name": "stat.other", "phase": "install.run", "count": 1, "total_ms": 0, "failures": 0}
      ],
      "funnel": {"started": 6, "downloaded": 3, "confirmed": 2, "launched": 3}
    })");
    EXPECT_EQ(getJson("/api/report"), expected);

    // The report command's own sums over the same file agree, key order included.
    config::Config cfg;
    cfg.dataDir = dir_.path();
    auto opened = store::openStore(cfg, store::OpenMode::ReadOnly);
    ASSERT_TRUE(opened) << opened.error;
    auto report = (*opened.value)->report({std::nullopt, {admin_test::kKnownRunsAction}});
    ASSERT_TRUE(report) << report.error;
    EXPECT_EQ(get("/api/report")->body, admin::reportJson(*report.value));
    EXPECT_EQ(getJson("/api/report?from=" + runs_.dayB)["sessions"], 4);
}

TEST_F(AdminApi, FunnelPerDayFollowsTheDayRangeAndChannel) {
    serve();
    struct Case {
        std::string query;
        json days;  // [day, started, downloaded, confirmed, launched] per day
    };
    const std::string a = runs_.dayA;
    const std::string b = runs_.dayB;
    const Case cases[] = {
        {"", json::array({json{a, 2, 1, 1, 1}, json{b, 4, 2, 1, 2}})},
        {"?from=" + a + "&to=" + a, json::array({json{a, 2, 1, 1, 1}})},
        {"?from=" + b, json::array({json{b, 4, 2, 1, 2}})},
        {"?to=" + a, json::array({json{a, 2, 1, 1, 1}})},
        // Channels come from the releases the sessions' files matched: beta is s3 alone,
        // stable is s1 (day A) and s5, whose file was the revoked stable release.
        {"?channel=beta", json::array({json{b, 1, 1, 1, 1}})},
        {"?channel=stable", json::array({json{a, 1, 1, 1, 1}, json{b, 1, 0, 0, 0}})},
        {"?channel=stable&from=" + b + "&to=" + b, json::array({json{b, 1, 0, 0, 0}})},
        {"?channel=nobody", json::array()},
        {"?from=2026-06-01&to=2026-06-30", json::array()},
    };
    for (const Case& c : cases) {
        json body = getJson("/api/funnel" + c.query);
        json got = json::array();
        for (auto& d : body["days"]) {
            got.push_back(
                json{d["day"], d["started"], d["downloaded"], d["confirmed"], d["launched"]});
        }
        EXPECT_EQ(got, c.days) << c.query;
    }
}

TEST_F(AdminApi, FunnelConversionIsTheShareOfThePreviousStage) {
    serve();
    json total = getJson("/api/funnel")["total"];
    EXPECT_EQ(total["started"], 6);
    EXPECT_EQ(total["conversion"]["downloaded"], 50.0);  // 3 of 6
    EXPECT_EQ(total["conversion"]["confirmed"], 66.7);   // 2 of 3
    EXPECT_EQ(total["conversion"]["launched"], 150.0);   // s4 was launched unconfirmed
    EXPECT_EQ(total["conversion"]["overall"], 50.0);
    json empty = getJson("/api/funnel?channel=nobody")["total"];
    EXPECT_TRUE(empty["conversion"]["downloaded"].is_null());
}

TEST_F(AdminApi, FailuresAreCountedPerRecordPerDayAndSortedByCost) {
    serve();
    json body = getJson("/api/failures");
    json expectedDays = json::parse(R"([
      {"failures": {"install.error.notfound": 1, "install.error_getexe.Windows XP ": 1}},
      {"failures": {"install.error.notfound": 1, "install.error.server": 2,
                    "install.error_getexe.Windows 7": 2}}])");
    expectedDays[0]["day"] = runs_.dayA;
    expectedDays[1]["day"] = runs_.dayB;
    EXPECT_EQ(body["days"], expectedDays);
    json expectedTotal = json::parse(R"([
      {"name": "install.error.notfound", "count": 2, "http_status": "404"},
      {"name": "install.error.server", "count": 2, "http_status": "5xx"},
      {"name": "install.error_getexe.Windows 7", "count": 2},
      {"name": "install.error_getexe.Windows XP ", "count": 1}])");
    EXPECT_EQ(body["total"], expectedTotal);

    json stable = getJson("/api/failures?channel=stable&from=" + runs_.dayB);
    EXPECT_EQ(stable["total"], json::parse(R"([
      {"name": "install.error.server", "count": 2, "http_status": "5xx"},
      {"name": "install.error_getexe.Windows 7", "count": 1}])"));
    EXPECT_EQ(getJson("/api/failures?channel=beta")["total"], json::array());
}

TEST_F(AdminApi, TimingsGiveCountMeanAndFailuresPerStatisticAndPhase) {
    serve();
    json rows = getJson("/api/timings")["timings"];
    json handshake;
    for (auto& r : rows) {
        if (r["name"] == "stat.connection") handshake = r;
    }
    EXPECT_EQ(handshake, json::parse(R"({"name": "stat.connection", "phase": "handshake",
        "count": 8, "failures": 1, "total_ms": 80, "mean_ms": 10.0})"));
    json beta = getJson("/api/timings?from=" + runs_.dayB + "&channel=beta")["timings"];
    ASSERT_EQ(beta.size(), 5u);  // s3's four action records and its handshakes
    EXPECT_EQ(beta[4]["name"], "stat.connection");
    EXPECT_EQ(beta[4]["count"], 3);
    EXPECT_EQ(beta[4]["mean_ms"], 10.0);
}

TEST_F(AdminApi, ReleasesCarryTheirConfirmedAndRejectedChecks) {
    serve();
    json body = getJson("/api/releases");
    ASSERT_EQ(body["releases"].size(), 3u);
    auto counts = [](const json& r) {
        return json{r["id"], r["channel"], r["confirmed"], r["rejected"],
                    r["revoked_ms"].is_null()};
    };
    EXPECT_EQ(counts(body["releases"][0]), (json{1, "stable", 1, 0, true}));
    EXPECT_EQ(counts(body["releases"][1]), (json{2, "beta", 1, 0, true}));
    EXPECT_EQ(counts(body["releases"][2]), (json{3, "stable", 0, 1, false}));
    EXPECT_EQ(body["unmatched_rejected"], 3);

    json beta = getJson("/api/releases?channel=beta");
    ASSERT_EQ(beta["releases"].size(), 1u);
    EXPECT_EQ(beta["releases"][0]["id"], 2);
    EXPECT_EQ(beta["unmatched_rejected"], 0);
    json dayA = getJson("/api/releases?to=" + runs_.dayA);
    EXPECT_EQ(dayA["releases"][0]["confirmed"], 1);
    EXPECT_EQ(dayA["releases"][2]["rejected"], 0);
}

TEST_F(AdminApi, OsVersionsComeFromTheFailedDownloadRecords) {
    serve();
    EXPECT_EQ(getJson("/api/os")["os_versions"], json::parse(R"([
      {"os": "Windows 7", "failed_downloads": 2}, {"os": "Windows XP ", "failed_downloads": 1}])"));
}

TEST_F(AdminApi, LiveFiguresAndMetricsShowWhatTheServerCounted) {
    live_.connectionOpened();
    live_.connectionOpened();
    live_.connectionOpened();
    live_.connectionClosed();
    live_.messageReceived(metrics::MessageKind::Hello);
    live_.messageReceived(metrics::MessageKind::Command);
    live_.messageReceived(metrics::MessageKind::Command);
    live_.verdict(true);
    live_.verdict(false);
    live_.verdict(true);
    live_.setQueueDepth(7);
    live_.dropped(2);
    live_.committed(1500);
    live_.committed(500);
    serve();

    json live = getJson("/api/live");
    EXPECT_EQ(live["open_connections"], 2);
    EXPECT_EQ(live["connections_total"], 3);
    EXPECT_EQ(live["messages_total"], 3);
    EXPECT_EQ(live["messages"]["command"], 2);
    EXPECT_EQ(live["verdicts"], (json{{"true", 2}, {"false", 1}}));
    EXPECT_EQ(live["queue_depth"], 7);
    EXPECT_EQ(live["drops"], 2);
    EXPECT_EQ(live["commit_ms_mean"], 1.0);
    EXPECT_EQ(live["commit_ms_max"], 1.5);

    auto res = get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line :
         {"zenk_connections_open 2\n", "zenk_messages_total{kind=\"hello\"} 1\n",
          "zenk_messages_total{kind=\"command\"} 2\n",
          "zenk_file_check_verdicts_total{verdict=\"true\"} 2\n",
          "zenk_file_check_verdicts_total{verdict=\"false\"} 1\n", "zenk_writer_queue_depth 7\n",
          "zenk_writer_drops_total 2\n", "zenk_store_commit_seconds_sum 0.002\n",
          "zenk_store_commit_seconds_count 2\n", "# TYPE zenk_store_commit_seconds summary\n"}) {
        EXPECT_NE(res->body.find(line), std::string::npos) << line;
    }
}

TEST_F(AdminApi, HealthIsUpAndReadinessNeedsAWritableStore) {
    serve();
    auto health = get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto ready = get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);

    admin::SqliteReadQueries missing(dir_.path() / "absent.db", {"action"});
    admin::AdminServer other({"127.0.0.1", 0, ""}, missing, live_);
    std::string error;
    ASSERT_TRUE(other.start(error)) << error;
    httplib::Client c("127.0.0.1", other.port());
    auto notReady = c.Get("/readyz");
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->status, 503);
    auto noStore = c.Get("/api/report");
    ASSERT_TRUE(noStore);
    EXPECT_EQ(noStore->status, 503);
    EXPECT_FALSE(fs::exists(dir_.path() / "absent.db"));  // reading never creates a store
}

TEST_F(AdminApi, BadRequestsAreRefusedWithAClearStatus) {
    serve();
    struct Case {
        std::string target;
        int status;
        std::string error;  // part of the JSON error text
    };
    const Case cases[] = {
        {"/api/nothing", 404, "not found"},
        {"/etc/passwd", 404, "not found"},
        {"/assets/missing.js", 404, "not found"},
        {"/api/funnel?from=2027-02-30", 400, "from: expected a date as YYYY-MM-DD"},
        {"/api/funnel?to=2027-1-01", 400, "to: expected a date"},
        {"/api/failures?from=yesterday", 400, "from: expected a date"},
        {"/api/report?from=2027-01-02&to=2027-01-01", 400, "from is after to"},
        {"/api/report?form=2027-01-01", 400, "unknown parameter 'form'"},
        {"/api/report?from=2027-01-01&from=2027-01-02", 400, "more than once"},
        {"/api/releases?channel=a%27%20OR%201%3D1", 400, "channel: only letters"},
        {"/api/live?x=1", 400, "no parameters"},
        {"/api/report?channel=" + std::string(2000, 'a'), 414, "longer than 1024"},
    };
    for (const Case& c : cases) {
        auto res = get(c.target);
        ASSERT_TRUE(res) << c.target;
        EXPECT_EQ(res->status, c.status) << c.target;
        EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find(c.error),
                  std::string::npos)
            << c.target << ": " << res->body;
    }
}

TEST_F(AdminApi, OffLoopbackEveryDataPathNeedsTheBearerToken) {
    const std::string token = "s3cret-admin-token";
    serve({"0.0.0.0", 0, token});
    const httplib::Headers none;
    const httplib::Headers wrong{{"Authorization", "Bearer s3cret-admin-tokem"}};
    const httplib::Headers prefix{{"Authorization", "Bearer s3cret"}};
    const httplib::Headers basic{{"Authorization", "Basic " + token}};
    const httplib::Headers right{{"Authorization", "Bearer " + token}};
    for (const char* path : {"/api/report", "/api/funnel", "/api/live", "/metrics", "/readyz",
                             "/healthz", "/api/nothing"}) {
        for (const auto* headers : {&none, &wrong, &prefix, &basic}) {
            auto res = get(path, *headers);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 401) << path;
            EXPECT_EQ(res->body.find(token), std::string::npos);
        }
    }
    auto ok = get("/api/report", right);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(json::parse(ok->body)["sessions"], 6);
    auto page = get("/", none);  // the page holds no data; it asks for the token itself
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST_F(AdminApi, OnLoopbackTheTokenIsNotAskedFor) {
    serve({"127.0.0.1", 0, "s3cret-admin-token"});
    auto res = get("/api/report");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(AdminApi, ANonLoopbackAddressWithoutATokenDoesNotStart) {
    admin::AdminServer server({"0.0.0.0", 0, ""}, *queries_, live_);
    std::string error;
    EXPECT_FALSE(server.start(error));
    EXPECT_NE(error.find("admin_token"), std::string::npos);
}

TEST_F(AdminApi, ThePageAndTheChartLibraryAreServedFromTheProgram) {
    serve();
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<canvas id=\"funnel-chart\""), std::string::npos);
    EXPECT_EQ(page->body.find("http"), std::string::npos);  // nothing from elsewhere
    auto chart = get("/assets/chart.umd.js");
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->status, 200);
    EXPECT_NE(chart->body.find("Chart.js v4"), std::string::npos);
}

TEST(ListenAddress, HostAndPortAreParsedAndBadFormsRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:9180", true, "127.0.0.1", 9180},
        {"[::1]:0", true, "::1", 0},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"localhost:80", true, "localhost", 80},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {":9180", false, "", 0},
        {"::1:9180", false, "", 0},
        {"127.0.0.1:9x", false, "", 0},
        {"[::1]9180", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = -1;
        EXPECT_EQ(admin::parseListenAddress(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    EXPECT_TRUE(admin::isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(admin::isLoopbackHost("127.8.0.1"));
    EXPECT_TRUE(admin::isLoopbackHost("::1"));
    EXPECT_FALSE(admin::isLoopbackHost("0.0.0.0"));
    EXPECT_FALSE(admin::isLoopbackHost("::"));
    EXPECT_FALSE(admin::isLoopbackHost("10.0.0.1"));
}

}  // namespace
