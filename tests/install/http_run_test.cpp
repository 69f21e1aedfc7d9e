#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "install/install_controller.h"
#include "install/install_settings.h"
#include "install/installer_context.h"
#include "install/installer_parts.h"
#include "install_doubles.h"
#include "platform/testing/http_test_host.h"
#include "platform/testing/virtual_loop.h"
#include "temp_folder.h"

namespace {

using namespace install;
using platform::testing::HttpTestHost;
using platform::testing::HttpTestReply;
using platform::testing::HttpTestRequest;
namespace fs = std::filesystem;

struct Owner : DownloadOwner {
    std::mutex lock;
    std::vector<int> percents;
    bool noInternet = false;
    void setPercent(std::int32_t p) override {
        std::lock_guard<std::mutex> hold(lock);
        percents.push_back(p);
    }
    void setNoInternet() override { noInternet = true; }
};

struct Sink : RecordSink {
    std::mutex lock;
    std::vector<std::string> lines;
    void pushRecord(const std::string& n, const std::string& v) override {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(n + " " + v);
    }
    void pushCommand(std::int32_t code, std::int32_t) override {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back("command " + std::to_string(code));
    }
};

std::string content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

struct HttpRun : ::testing::Test {
    testutil::TempFolder dir;
    InstallSettings settings;
    HttpRun() {
#ifndef _WIN32
        setenv("no_proxy", "127.0.0.1", 1);  // loopback is reached directly
#endif
    }
    std::string emptyTarget() {
        std::string path = (dir / "MRV1.exe").string();
        testutil::writeAll(path, "");
        return path;
    }
};

TEST_F(HttpRun, ProductDownloaderFillsTheFileAndReportsPercentToItsOwner) {
    const std::string body = content(100000);
    HttpTestHost host([&](const HttpTestRequest& r, int) {
        HttpTestReply reply = HttpTestReply::file(body, r);
        reply.chunkBytes = 16384;
        return reply;
    });
    ASSERT_TRUE(host.started());
    Owner owner;
    Sink sink;
    std::string target = emptyTarget();
    std::int32_t result = makeHttpDownloadRunner(&settings)(
        {host.hostPort(), "/bt/_win_int/zenk_setup.exe", target}, owner, sink);
    EXPECT_EQ(0, result);
    EXPECT_EQ(body, testutil::readAll(target));
    ASSERT_FALSE(owner.percents.empty());
    EXPECT_EQ(100, owner.percents.back());
    EXPECT_TRUE(std::is_sorted(owner.percents.begin(), owner.percents.end()));
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(HttpRun, ProductDownloaderReportsThroughTheSinkAndHonoursTheSettings) {
    HttpTestHost host([](const HttpTestRequest&, int) {
        HttpTestReply reply;
        reply.status = 404;
        return reply;
    });
    Owner owner;
    Sink sink;
    std::string target = emptyTarget();
    EXPECT_EQ(18, makeHttpDownloadRunner(&settings)({host.hostPort(), "/missing.exe", target},
                                                    owner, sink));
    EXPECT_EQ(std::vector<std::string>({"stat.user.action install.error.notfound", "command 17"}),
              sink.lines);
    EXPECT_FALSE(fs::exists(target));

    // One refused connection is the limit the server set: the run gives up at once.
    settings.onSetting("installer.tryConnectCount", "1");
    std::string host2 = "127.0.0.1:" + std::to_string(HttpTestHost::refusedPort());
    EXPECT_EQ(23, makeHttpDownloadRunner(&settings)({host2, "/x.exe", emptyTarget()}, owner, sink));
}

TEST_F(HttpRun, TheServersFileSizeLimitRefusesALargerFile) {
    const std::string body = content(100000);
    HttpTestHost host([&](const HttpTestRequest& r, int) { return HttpTestReply::file(body, r); });
    struct Row {
        const char* limit;
        std::int32_t result;
    };
    // 0 or less is no limit of its own: the built-in one applies.
    for (const Row& row : {Row{"99999", 23}, Row{"100000", 0}, Row{"0", 0}}) {
        SCOPED_TRACE(row.limit);
        Owner owner;
        Sink sink;
        settings.onSetting("installer.maxFileSize", row.limit);
        std::string target = emptyTarget();
        EXPECT_EQ(row.result, makeHttpDownloadRunner(&settings)({host.hostPort(), "/f.exe", target},
                                                                owner, sink));
        if (row.result == 0) {
            EXPECT_EQ(body, testutil::readAll(target));
            EXPECT_TRUE(sink.lines.empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{"stat.user.action install.error.toolarge"},
                      sink.lines);
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST_F(HttpRun, WholeRunOverLoopbackHttpChecksTheRealFile) {
    platform::testing::ScopedVirtualLoop loop;
    testutil::TempFolder appData;
    testutil::Journal journal;
    testutil::RecordingView view(journal);
    std::atomic<int> alive{0};
    std::atomic<int> spans{0};
    HttpTestHost host([](const HttpTestRequest& r, int) { return HttpTestReply::file("abc", r); });

    auto parts = std::make_unique<InstallerParts>();
    auto client = std::make_unique<testutil::RecordingClient>(journal, alive, spans);
    testutil::RecordingClient* recording = client.get();
    parts->client = std::move(client);
    parts->settings = &settings;
    parts->runDownload = makeHttpDownloadRunner(&settings);
    std::vector<std::string> launched;
    parts->launch = [&](const std::string& path) {
        launched.push_back(path);
        return 42;
    };
    parts->appData = appData.str();
    parts->tempFolder = dir.str();
    parts->downloadHost = "127.0.0.1:" + std::to_string(HttpTestHost::refusedPort());
    parts->osName = "Windows 7";
    parts->launchPauseMs = 0;

    // The server's first push names the download host before the first download starts.
    settings.onSetting("installer.serverName", host.hostPort());
    InstallerContext context(&view, std::move(parts));
    context.onSettingsReceived();
    recording->stopWatchdog();
    InstallController& controller = *context.controller();
    ASSERT_TRUE(testutil::eventually([&] { return controller.pendingResults() > 0; }));
    loop->advance(1000);
    EXPECT_EQ(100, view.lastPercent);
    EXPECT_EQ(1, journal.count("check [900150983cd24fb0d6963f7d28e17f72] zenk_setup.exe"));
    recording->answer([](FileCheckTarget* t) { t->onCheckVerdict(true); });
    ASSERT_TRUE(testutil::eventually([&] { return controller.launchFinished(); }));
    loop->advance(300);
    ASSERT_EQ(1u, launched.size());
    EXPECT_EQ("abc", testutil::readAll(launched[0]));
    EXPECT_EQ(1, journal.count("record stat.user.action install.runBigInstaller"));
    ASSERT_EQ(1u, host.requests().size());
    EXPECT_EQ("/bt/_win_int/zenk_setup.exe", host.requests()[0].target);
}

}  // namespace
