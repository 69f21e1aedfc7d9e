// A real full disk: the local file is a link to /dev/full, which takes no byte.
#include <gtest/gtest.h>

#include "download_fixture.h"

#ifndef _WIN32

namespace download::testing {
namespace {

using platform::testing::HttpTestHost;
using platform::testing::HttpTestReply;
using platform::testing::HttpTestRequest;

class DiskFullTest : public DownloadFixture {};

TEST_F(DiskFullTest, TheFirstFailingWriteOnAFullDiskEndsTheRunAndDeletesTheFile) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::filesystem::remove(target);
    // Deleting the "partial file" removes the link, never the device.
    std::filesystem::create_symlink("/dev/full", target);
    const std::string content = patternBytes(50000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    DownloadServices s = services();
    s.files = nullptr;  // the system's files
    RecordingDownloader d(host.hostPort().c_str(), "/f", target.c_str(), s);
    EXPECT_EQ(d.run(), DiskFull);
    EXPECT_EQ(reporter.all(),
              (std::vector<Report>{record("install.error.writefile112"), command(9)}));
    EXPECT_TRUE(d.progressOffsets.empty());
    EXPECT_FALSE(std::filesystem::is_symlink(target)) << "the partial file is deleted";
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    EXPECT_TRUE(waits().empty());
}

}  // namespace
}  // namespace download::testing

#endif
