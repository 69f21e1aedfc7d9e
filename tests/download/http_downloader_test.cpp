// The downloader against a loopback test host, on the system's HTTP client (WinINet under
// Wine, libcurl natively).
#include <gtest/gtest.h>

#include "download_fixture.h"

namespace download::testing {
namespace {

using platform::testing::HttpTestHost;
using platform::testing::HttpTestReply;
using platform::testing::HttpTestRequest;
using Reports = std::vector<Report>;

class HttpDownloaderTest : public DownloadFixture {};

TEST_F(HttpDownloaderTest, DownloadsTheWholeFileWithoutAnyReport) {
    const std::string content = patternBytes(100000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    ASSERT_TRUE(host.started());
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    EXPECT_EQ(reporter.all(), Reports{});
    EXPECT_EQ(d->currentTotal(), content.size());
    // Progress follows every written block, after offset has grown.
    ASSERT_FALSE(d->progressOffsets.empty());
    EXPECT_EQ(d->progressOffsets.back(), content.size());
    for (std::size_t i = 1; i < d->progressOffsets.size(); ++i)
        EXPECT_GT(d->progressOffsets[i], d->progressOffsets[i - 1]);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/bt/_win_int/zenk_setup.exe");
    EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "NSIS_InetLoad (Mozilla)");
    EXPECT_FALSE(requests[0].header("Range")) << "an empty local file asks for everything";
    EXPECT_FALSE(requests[0].header("Accept")) << "no accept types are given";
    EXPECT_EQ(waits(), std::vector<std::uint32_t>{});
    EXPECT_EQ(sleeps, std::vector<std::uint32_t>{300});
}

// One answer status per row; a retried status is answered once, then the file is served.
struct StatusRow {
    int status;
    DownloadState result;
    Reports reports;
    std::int32_t refusals;
};

class StatusClassificationTest : public DownloadFixture,
                                 public ::testing::WithParamInterface<StatusRow> {};

TEST_P(StatusClassificationTest, SetsStateReportsAndCounts) {
    const StatusRow& row = GetParam();
    const std::string content = patternBytes(20000);
    HttpTestHost host([&](const HttpTestRequest& r, int index) {
        if (index > 0) return HttpTestReply::file(content, r);
        HttpTestReply reply;
        reply.status = row.status;
        reply.body = "refused";
        return reply;
    });
    writeLocal(content.substr(0, 100));  // a partial file that a final failure must delete
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), row.result);
    EXPECT_EQ(reporter.all(), row.reports);
    EXPECT_EQ(d->refusals(), row.refusals);
    if (row.result == Ok && row.reports.empty()) {
        // No failure: the answer's body is the file (a whole body, so the partial bytes go).
        EXPECT_EQ(readLocal(), "refused");
        EXPECT_EQ(host.requests().size(), 1u);
    } else if (row.result == Ok) {
        EXPECT_TRUE(readLocal() == content);
        EXPECT_EQ(waits(), std::vector<std::uint32_t>{1000}) << "one pause before the new attempt";
        EXPECT_EQ(host.requests().size(), 2u);
    } else {
        EXPECT_FALSE(localExists()) << "a failed run deletes the partial file";
        EXPECT_EQ(host.requests().size(), 1u);
        EXPECT_EQ(d->reads(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusClassificationTest,
    ::testing::Values(StatusRow{401, Unauthorized, {record("install.error.auth"), command(15)}, 0},
                      StatusRow{403, Ok, {record("install.error.forbidden"), command(16)}, 1},
                      StatusRow{404, NotFound, {record("install.error.notfound"), command(17)}, 0},
                      StatusRow{
                          407, ProxyAuthRequired, {record("install.error.proxy"), command(20)}, 0},
                      StatusRow{416, Ok, {record("install.error.range416")}, 0},
                      StatusRow{400, Ok, {record("install.error.request"), command(18)}, 1},
                      StatusRow{410, Ok, {record("install.error.request"), command(18)}, 1},
                      StatusRow{499, Ok, {record("install.error.request"), command(18)}, 1},
                      StatusRow{500, GaveUp, {record("install.error.server"), command(19)}, 0},
                      StatusRow{503, GaveUp, {record("install.error.server"), command(19)}, 0},
                      StatusRow{599, GaveUp, {record("install.error.server"), command(19)}, 0},
                      StatusRow{200, Ok, {}, 0}, StatusRow{203, Ok, {}, 0}),
    [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(HttpDownloaderTest, FollowsRedirectsAsSuccess) {
    const std::string content = patternBytes(5000);
    HttpTestHost host([&](const HttpTestRequest& r, int) {
        if (r.target == "/moved") return HttpTestReply::file(content, r);
        HttpTestReply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", "/moved");
        return reply;
    });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    EXPECT_EQ(reporter.all(), Reports{});
}

TEST_F(HttpDownloaderTest, RefusalsBeyondTheSendLimitEndTheRunAtTheNextAttempt) {
    // 500 tolerated refusals by default: the 501st answer is counted, and the next attempt
    // gives up before it opens a request.
    HttpTestHost host([&](const HttpTestRequest&, int) {
        HttpTestReply reply;
        reply.status = 403;
        return reply;
    });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(d->refusals(), 501);
    EXPECT_EQ(host.requests().size(), 501u);
    auto reports = reporter.all();
    ASSERT_EQ(reports.size(), 501u * 2 + 1);
    EXPECT_EQ(reports[0], record("install.error.forbidden"));
    EXPECT_EQ(reports[1], command(16));
    EXPECT_EQ(reports.back(), record("install.error.HttpQueryInfo.500"));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, TheSendLimitIsReadAtEachComparison) {
    // A limit that the server lowers during the run applies from the next attempt on, and
    // the record text does not follow the limit.
    HttpTestHost host([&](const HttpTestRequest&, int index) {
        if (index == 1) limits.send = 2;
        HttpTestReply reply;
        reply.status = index % 2 ? 403 : 405;
        return reply;
    });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(host.requests().size(), 3u);
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.request"), command(18),
                                       record("install.error.forbidden"), command(16),
                                       record("install.error.request"), command(18),
                                       record("install.error.HttpQueryInfo.500")}));
}

TEST_F(HttpDownloaderTest, ResumesFromTheBytesAlreadyHeld) {
    const std::string content = patternBytes(50000);
    const std::size_t held = 12345;
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    writeLocal(content.substr(0, held));
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range").value_or("none"), "bytes=12345-");
    // Content-Length of the 206 answer plus what the file held.
    EXPECT_EQ(d->currentTotal(), content.size());
    ASSERT_FALSE(d->progressTotals.empty());
    EXPECT_EQ(d->progressTotals.front(), content.size());
    EXPECT_GT(d->progressOffsets.front(), held);
    EXPECT_EQ(reporter.all(), Reports{});
}

TEST_F(HttpDownloaderTest, AWholeFileAnswerToARangedRequestStartsTheFileOver) {
    const std::string content = patternBytes(30000);
    HttpTestHost host([&](const HttpTestRequest& r, int) {
        return HttpTestReply::file(content, r, /*honourRange=*/false);
    });
    writeLocal(content.substr(0, 7000));
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_EQ(host.requests().at(0).header("Range").value_or(""), "bytes=7000-");
    EXPECT_TRUE(readLocal() == content) << "the whole body replaces the local bytes";
    EXPECT_EQ(d->currentTotal(), content.size());
    EXPECT_EQ(d->progressOffsets.back(), content.size());
}

TEST_F(HttpDownloaderTest, ARangeBeyondACompleteFileEndsOkAndKeepsIt) {
    const std::string content = patternBytes(9000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    writeLocal(content);
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    EXPECT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(reporter.all(), Reports{});
    EXPECT_EQ(d->currentTotal(), content.size());
    EXPECT_EQ(d->progressOffsets, std::vector<std::uint32_t>{9000}) << "shown as complete";
}

TEST_F(HttpDownloaderTest, ARangeAnswerThatNeverFitsEndsAfterTheAttemptBound) {
    // The local file is longer than the server's: every answer is 416 with another total.
    const std::string content = patternBytes(1000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    writeLocal(patternBytes(1500));
    limits.connect = 4;
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(host.requests().size(), 4u);
    EXPECT_EQ(reporter.all(),
              (Reports{record("install.error.range416"), record("install.error.range416"),
                       record("install.error.range416"), record("install.error.range416"),
                       record("install.error.connect"), command(4)}));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, WithoutContentLengthTheSizeIsUnknownAndTheRunStillEndsOk) {
    const std::string content = patternBytes(40000);
    for (auto framing : {HttpTestReply::Framing::None, HttpTestReply::Framing::Chunked}) {
        SCOPED_TRACE(static_cast<int>(framing));
        writeLocal("");
        HttpTestHost host([&](const HttpTestRequest&, int) {
            HttpTestReply reply;
            reply.body = content;
            reply.framing = framing;
            reply.chunkBytes = 3000;
            return reply;
        });
        auto d = make(host.hostPort());
        EXPECT_EQ(d->run(), Ok);
        EXPECT_EQ(d->currentTotal(), 0xFFFFFFFFu);
        EXPECT_TRUE(readLocal() == content);
        EXPECT_EQ(reporter.all(), Reports{});
    }
}

TEST_F(HttpDownloaderTest, AnEmptyBodyKeepsTheEmptyFileWithoutProgress) {
    HttpTestHost host([&](const HttpTestRequest&, int) { return HttpTestReply{}; });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(localExists());
    EXPECT_EQ(readLocal(), "");
    EXPECT_TRUE(d->progressOffsets.empty());
    EXPECT_EQ(d->currentTotal(), 0u);
    EXPECT_EQ(reporter.all(), Reports{});
}

TEST_F(HttpDownloaderTest, ASlowBodyIsReadToItsEnd) {
    const std::string content = patternBytes(24000);
    HttpTestHost host([&](const HttpTestRequest& r, int) {
        auto reply = HttpTestReply::file(content, r);
        reply.chunkBytes = 4000;
        reply.chunkDelayMs = 40;
        return reply;
    });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    // A read waits for a whole block (or the end), however the body trickles in.
    EXPECT_EQ(d->progressOffsets, (std::vector<std::uint32_t>{8192, 16384, 24000}));
}

TEST_F(HttpDownloaderTest, ABodyCutShortIsAReadFailureReportedOnceAndResumed) {
    const std::string content = patternBytes(60000);
    HttpTestHost host([&](const HttpTestRequest& r, int index) {
        auto reply = HttpTestReply::file(content, r);
        if (index < 2) reply.cutAfter = 10000;  // twice, the connection drops mid-body
        return reply;
    });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=10000-");
    EXPECT_EQ(requests[2].header("Range").value_or(""), "bytes=20000-");
    auto reports = reporter.all();
    ASSERT_EQ(reports.size(), 2u) << "one report per run";
    EXPECT_EQ(reports[0].value.rfind("install.error.readfile", 0), 0u) << reports[0];
    EXPECT_EQ(reports[1], command(8));
    EXPECT_EQ(d->reads(), 3);
}

TEST_F(HttpDownloaderTest, BodyReadsBeyondTheReadLimitGiveUp) {
    const std::string content = patternBytes(30000);
    HttpTestHost host([&](const HttpTestRequest& r, int) {
        auto reply = HttpTestReply::file(content, r);
        reply.cutAfter = 1000;
        return reply;
    });
    limits.read = 3;
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(d->reads(), 4);
    EXPECT_EQ(host.requests().size(), 4u) << "the fourth answer is not read";
    auto reports = reporter.all();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1], command(8));
    EXPECT_EQ(reports[2], record("install.error.ReadFile.1000"));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, FailingSendsAreReportedOnceAndBoundedByTheConnectLimit) {
    // Nobody listens: every send fails to connect (WinINet's 12029 on both backends).
    const std::uint16_t port = HttpTestHost::refusedPort();
    limits.connect = 5;
    auto d = make("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.sendrequest12029"), command(7),
                                       record("install.error.connect"), command(4)}));
    EXPECT_EQ(waits(), std::vector<std::uint32_t>(4, 1000));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, AConnectionClosedWithoutAnswerIsAFailedSendNotAnEmptyFile) {
    HttpTestHost host([&](const HttpTestRequest&, int) {
        HttpTestReply reply;
        reply.dropRequest = true;
        return reply;
    });
    writeLocal("partial");
    limits.connect = 3;
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(host.requests().size(), 3u);
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.sendrequest12152"), command(7),
                                       record("install.error.connect"), command(4)}));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, ConnectFailuresWaitLongerFromTheSecondAndEndAtTheLimit) {
    http.failConnect = -1;
    limits.connect = 3;
    auto d = make("127.0.0.1:1");
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(http.connectHosts.size(), 3u);
    EXPECT_EQ(waits(), (std::vector<std::uint32_t>{1000, 3000, 1000, 3000}));
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.connect"), command(4)}));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, ConnectFailuresThatNoLimitEndsAreBounded) {
    for (int limit : {0, -5}) {
        SCOPED_TRACE(limit);
        writeLocal("");
        reporter.reports.clear();
        http.connectHosts.clear();
        http.failConnect = -1;
        limits.connect = limit;
        auto d = make("127.0.0.1:1");
        EXPECT_EQ(d->run(), GaveUp);
        EXPECT_EQ(http.connectHosts.size(), 100u);
        EXPECT_EQ(reporter.all(), (Reports{record("install.error.connect"), command(4)}));
    }
}

TEST_F(HttpDownloaderTest, ARecoveredConnectionDownloads) {
    const std::string content = patternBytes(3000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    http.failConnect = 2;
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    EXPECT_EQ(waits(), (std::vector<std::uint32_t>{1000, 3000, 1000}));
    EXPECT_EQ(reporter.all(), Reports{});
}

TEST_F(HttpDownloaderTest, AFailedRequestOpenIsReportedOnceAndRetried) {
    const std::string content = patternBytes(3000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    http.failOpenRequest = 2;
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.openrequest"), command(14)}));
    EXPECT_EQ(waits(), (std::vector<std::uint32_t>{1000, 1000}));
}

TEST_F(HttpDownloaderTest, AFailedSessionOpenReportsThenNotifiesAndKeepsTheFile) {
    http.failOpen = 1;
    writeLocal("partial");
    std::size_t reportsAtNotice = 99;
    struct Probe final : HttpDownloader {
        using HttpDownloader::HttpDownloader;
        std::function<void()> notice;
        void onProgress(std::uint32_t) override {}
        void onInternetOpenFailed() override { notice(); }
    } d("127.0.0.1", "/f", target.c_str(), services());
    d.notice = [&] { reportsAtNotice = reporter.all().size(); };
    EXPECT_EQ(d.run(), InternetOpenFailed);
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.inetopen"), command(6)}));
    EXPECT_EQ(reportsAtNotice, 2u) << "the notice follows the reports";
    EXPECT_EQ(readLocal(), "partial");
    EXPECT_TRUE(sleeps.empty()) << "the local file is not even tried";
}

TEST_F(HttpDownloaderTest, AFileThatCannotBeOpenedIsTriedAHundredAndTwentyTimes) {
    target = (dir / "gone" / "setup.exe").string();
    auto d = make("127.0.0.1:1");
    EXPECT_EQ(d->run(), OpenFileFailed);
    EXPECT_EQ(sleeps, std::vector<std::uint32_t>(120, 300));
    Reports expected;
    for (int n = 10; n <= 120; n += 10)
        expected.push_back(record("install.tryOpenFile." + std::to_string(n)));
    const std::string place = reporter.classifyPath(target.c_str());
    expected.push_back(record("install.error.openfile3"));
    expected.push_back(record("errInst.3." + place));
    expected.push_back(command(5));
    EXPECT_EQ(reporter.all(), expected);
    EXPECT_TRUE(http.connectHosts.empty());
}

TEST_F(HttpDownloaderTest, AMissingFileIsNotCreated) {
    std::filesystem::remove(target);
    auto d = make("127.0.0.1:1");
    EXPECT_EQ(d->run(), OpenFileFailed);
    auto reports = reporter.all();
    ASSERT_EQ(reports.size(), 15u);
    EXPECT_EQ(reports[12], record("install.error.openfile2"));
    EXPECT_EQ(reports[13], record("errInst.2." + reporter.classifyPath(target.c_str())));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, AWriteFailureIsReportedOnceAndTheNextAttemptResumesFromTheRealSize) {
    const std::string content = patternBytes(40000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    files.budget = 8192 + 1000;  // fails in the middle of the second block
    files.codes = {5};
    auto s = services();
    s.sleep = [&](std::uint32_t ms) {
        sleeps.push_back(ms);
        if (ms == 1000) files.budget = -1;  // the disk takes writes again by the next attempt
    };
    RecordingDownloader d(host.hostPort().c_str(), "/f", target.c_str(), s);
    EXPECT_EQ(d.run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    EXPECT_EQ(d.currentOffset(), content.size());
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=9192-")
        << "the bytes of the cut block that reached the file count";
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.writefile5"), command(9)}));
}

TEST_F(HttpDownloaderTest, AWriteFailureAfterAnEarlierOneIsNotReportedEvenWhenTheDiskIsFull) {
    const std::string content = patternBytes(20000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    files.budget = 5000;
    files.codes = {5, 112};
    limits.read = 2;
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(files.failures, 2);
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.writefile5"), command(9),
                                       record("install.error.ReadFile.1000")}));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, AFullDiskOnTheFirstFailingWriteEndsAtOnce) {
    const std::string content = patternBytes(50000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    files.budget = 20000;
    files.codes = {112};
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), DiskFull);
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.writefile112"), command(9)}));
    EXPECT_EQ(host.requests().size(), 1u);
    EXPECT_TRUE(waits().empty());
    EXPECT_FALSE(localExists());
}

TEST_F(HttpDownloaderTest, APlainHostUsesPortEightyAndAPortCanBeGiven) {
    http.failConnect = -1;
    limits.connect = 1;
    for (auto [host, name, port] :
         {std::tuple{"example.invalid", "example.invalid", 80},
          std::tuple{"127.0.0.1:8080", "127.0.0.1", 8080},
          std::tuple{"dl.example.invalid:", "dl.example.invalid:", 80},
          std::tuple{"dl.example.invalid:99999", "dl.example.invalid:99999", 80}}) {
        SCOPED_TRACE(host);
        writeLocal("");
        http.connectHosts.clear();
        http.connectPorts.clear();
        auto d = make(host);
        EXPECT_EQ(d->run(), GaveUp);
        ASSERT_EQ(http.connectHosts.size(), 1u);
        EXPECT_EQ(http.connectHosts[0], name);
        EXPECT_EQ(http.connectPorts[0], port);
    }
}

TEST_F(HttpDownloaderTest, SessionOptionsLeaveOfflineModeAndSetTheConnectTimeout) {
    http.failConnect = -1;
    limits.connect = 1;
    {
        auto d = make("127.0.0.1:1");
        d->run();
        EXPECT_EQ(http.optionsSet,
                  std::vector<std::uint32_t>{platform::http::kOptionConnectTimeout});
    }
    http.optionsSet.clear();
    http.connectedOffline = true;
    writeLocal("");
    auto d = make("127.0.0.1:1");
    d->run();
    EXPECT_EQ(http.optionsSet, (std::vector<std::uint32_t>{platform::http::kOptionConnectedState,
                                                           platform::http::kOptionConnectTimeout}));
}

TEST_F(HttpDownloaderTest, AFailedCanonicalizationShowsUpAsAFailedConnection) {
    http.failCanonicalize = 1;  // the host
    limits.connect = 2;
    auto d = make("127.0.0.1:1");
    EXPECT_EQ(d->run(), GaveUp);
    ASSERT_FALSE(http.connectHosts.empty());
    EXPECT_EQ(http.connectHosts[0], "");
    auto reports = reporter.all();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2], record("install.error.connect"));
    EXPECT_EQ(reports.back(), command(4));
}

}  // namespace
}  // namespace download::testing
