// A real refusal of the kernel to store more: the process's file size limit makes a write past
// it fail as a full disk does (both are ERROR_DISK_FULL to the downloader).
#include <gtest/gtest.h>

#include "download_fixture.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>

namespace download::testing {
namespace {

using platform::testing::HttpTestHost;
using platform::testing::HttpTestReply;
using platform::testing::HttpTestRequest;

class DiskFullTest : public DownloadFixture {
  protected:
    static constexpr rlim_t kRoom = 20000;
    void TearDown() override {
        if (limited) ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, SIG_DFL);
        DownloadFixture::TearDown();
    }
    bool limitFileSizes() {
        if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return false;
        // The write fails instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit room{kRoom, saved.rlim_max};
        limited = ::setrlimit(RLIMIT_FSIZE, &room) == 0;
        return limited;
    }
    rlimit saved{};
    bool limited = false;
};

TEST_F(DiskFullTest, TheFirstFailingWriteOnAFullDiskEndsTheRunAndDeletesTheFile) {
    const std::string content = patternBytes(50000);
    HttpTestHost host(
        [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
    DownloadServices s = services();
    s.files = nullptr;  // the system's files
    RecordingDownloader d(host.hostPort().c_str(), "/f", target.c_str(), s);
    ASSERT_TRUE(limitFileSizes());
    EXPECT_EQ(d.run(), DiskFull);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    limited = false;
    EXPECT_EQ(reporter.all(),
              (std::vector<Report>{record("install.error.writefile112"), command(9)}));
    EXPECT_EQ(d.progressOffsets, (std::vector<std::uint32_t>{8192, 16384}))
        << "the blocks that fitted";
    EXPECT_FALSE(localExists()) << "the partial file is deleted";
    EXPECT_TRUE(waits().empty());
}

}  // namespace
}  // namespace download::testing

#endif
