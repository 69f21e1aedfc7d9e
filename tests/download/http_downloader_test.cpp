// The downloader against a loopback test host, on the system's HTTP client.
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
    EXPECT_EQ(readLocal(), content);
    EXPECT_EQ(reporter.all(), Reports{});
    EXPECT_EQ(d->currentTotal(), content.size());
    ASSERT_FALSE(d->progressOffsets.empty());
    EXPECT_EQ(d->progressOffsets.back(), content.size());
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/bt/_win_int/zenk_setup.exe");
    EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "NSIS_InetLoad (Mozilla)");
    EXPECT_FALSE(requests[0].header("Range"));
}

}  // namespace
}  // namespace download::testing
