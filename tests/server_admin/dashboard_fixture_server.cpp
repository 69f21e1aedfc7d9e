// The admin endpoint over the known runs (day B = today, so the page's default range shows
// them) and fixed live figures, for the browser test: prints "port <n>" once it serves, and
// stops when its standard input closes.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "admin/admin_server.h"
#include "admin/sqlite_read_queries.h"
#include "store_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: dashboard_fixture_server <new data folder>\n";
        return 2;
    }
    const std::filesystem::path dataDir = argv[1];
    std::error_code ignored;
    std::filesystem::remove_all(dataDir, ignored);
    std::filesystem::create_directories(dataDir);
    admin_test::writeKnownRuns(dataDir, admin_test::todayStartMs());

    metrics::LiveMetrics live;
    for (int i = 0; i < 3; ++i) live.connectionOpened();
    live.messageReceived(metrics::MessageKind::Hello);
    live.messageReceived(metrics::MessageKind::FileCheck);
    live.verdict(true);
    live.verdict(false);
    live.setQueueDepth(4);
    live.dropped(1);
    live.committed(2500);

    admin::SqliteReadQueries queries(admin_test::storeFile(dataDir),
                                     {admin_test::kKnownRunsAction});
    admin::AdminServer server({"127.0.0.1", 0, ""}, queries, live);
    std::string error;
    if (!server.start(error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << "port " << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}
