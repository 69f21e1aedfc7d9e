// The downloader against hosts that misbehave: bodies without end, bodies that trickle, cuts
// at the same byte again and again, parts that start elsewhere, sizes past 32 bits. The
// minute-long bounds are shortened here; the clock counts the recorded pauses as time.
#include <gtest/gtest.h>

#include <chrono>

#include "download_fixture.h"

namespace download::testing {
namespace {

using platform::testing::HttpTestHost;
using platform::testing::HttpTestReply;
using platform::testing::HttpTestRequest;
using Reports = std::vector<Report>;

class HostileHostTest : public DownloadFixture {
  protected:
    // Bytes the downloader handed to the file service, whatever stayed on disk.
    std::uint64_t bytesWritten() const { return writtenBefore - files.budget; }
    void countWrites() { files.budget = writtenBefore; }
    static constexpr std::int64_t writtenBefore = std::int64_t{1} << 40;
};

TEST_F(HostileHostTest, ABodyWithoutLengthIsRefusedAtTheSizeLimit) {
    limits.maxSize = 64 * 1024;
    countWrites();
    HttpTestHost host([&](const HttpTestRequest&, int) {
        HttpTestReply reply;
        reply.body = patternBytes(4 << 20);  // "endless" as far as the limit goes
        reply.framing = HttpTestReply::Framing::Chunked;
        reply.chunkBytes = 16384;
        return reply;
    });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(reporter.all(), Reports{record("install.error.toolarge")});
    EXPECT_LE(bytesWritten(), 64u * 1024) << "nothing past the limit reached the file";
    EXPECT_FALSE(localExists()) << "the refused file is deleted";
    EXPECT_EQ(host.requests().size(), 1u) << "refused, not retried";
}

TEST_F(HostileHostTest, AnAnnouncedLengthPastTheLimitOrPastThirtyTwoBitsIsRefusedUnread) {
    const std::uint64_t tooLong[] = {64 * 1024 + 1, (std::uint64_t{1} << 32) + 100};
    for (std::uint64_t announced : tooLong) {
        SCOPED_TRACE(announced);
        writeLocal("");
        reporter.reports.clear();
        limits.maxSize = announced > (1u << 20) ? 0x7FFFFFFF : 64 * 1024;
        countWrites();
        HttpTestHost host([&](const HttpTestRequest&, int) {
            HttpTestReply reply;
            reply.body = patternBytes(1000);
            reply.announcedLength = announced;
            reply.cutAfter = 1000;
            return reply;
        });
        auto d = make(host.hostPort());
        EXPECT_EQ(d->run(), GaveUp);
        EXPECT_EQ(reporter.all(), Reports{record("install.error.toolarge")});
        EXPECT_EQ(bytesWritten(), 0u);
        EXPECT_TRUE(d->progressOffsets.empty()) << "never shown as a share of a wrapped size";
        EXPECT_EQ(d->reads(), 0);
    }
}

TEST_F(HostileHostTest, TheFileStopsAtTheAnnouncedLength) {
    const std::string content = patternBytes(30000);
    HttpTestHost host([&](const HttpTestRequest&, int) {
        HttpTestReply reply;
        reply.body = content;
        reply.announcedLength = 20000;
        reply.closeAfter = true;
        return reply;
    });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content.substr(0, 20000));
    EXPECT_EQ(d->progressOffsets.back(), 20000u);
    EXPECT_EQ(reporter.all(), Reports{});
}

TEST_F(HostileHostTest, ATricklingBodyIsAFailedReadResumedAndCountedAgainstTheReadLimit) {
    bounds.slowWindowMs = 400;
    bounds.slowFloorBytes = 1000;  // the host brings about 8 bytes in a window
    limits.read = 2;
    const std::string content = patternBytes(5000);
    HttpTestHost host([&](const HttpTestRequest& r, int) {
        auto reply = HttpTestReply::file(content, r);
        reply.chunkBytes = 1;
        reply.chunkDelayMs = 50;
        return reply;
    });
    writeLocal(content.substr(0, 100));
    const auto started = std::chrono::steady_clock::now();
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(10)) << "each slow read ends after its window";
    EXPECT_EQ(d->reads(), 3);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Every attempt resumes from what the slow one brought.
    EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=100-");
    EXPECT_NE(requests[1].header("Range").value_or(""), "bytes=100-");
    EXPECT_EQ(reporter.all(), (Reports{record("install.error.readfile12002"), command(8),
                                       record("install.error.ReadFile.1000")}));
}

TEST_F(HostileHostTest, AHostThatCutsAtTheSameByteEveryTimeIsGivenUpOn) {
    // A too-long Content-Length, the whole file again from its start, and the cut at its end:
    // every attempt brings the same bytes and never the rest.
    const std::string content = patternBytes(20000);
    HttpTestHost host([&](const HttpTestRequest& r, int) {
        auto reply = HttpTestReply::file(content, r, /*honourRange=*/false);
        reply.announcedLength = content.size() + 100;
        reply.cutAfter = content.size();
        return reply;
    });
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), GaveUp);
    EXPECT_EQ(d->reads(), bounds.stalledReads + 1) << "the first read made progress";
    auto reports = reporter.all();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1], command(8));
    EXPECT_EQ(reports[2], record("install.error.ReadFile.1000"));
    EXPECT_FALSE(localExists());
}

TEST_F(HostileHostTest, TheWholeRunIsBounded) {
    bounds.runLimitMs = 20000;
    limits.connect = 1000;
    http.failConnect = -1;
    auto d = make("127.0.0.1:1");
    EXPECT_EQ(d->run(), GaveUp);
    // 1000 ms after the first failure, 4000 ms after each further one: the seventh attempt
    // would start at 21 s.
    EXPECT_EQ(http.connectHosts.size(), 6u);
    EXPECT_EQ(reporter.all(), Reports{record("install.error.timelimit")});
    EXPECT_FALSE(localExists());
}

// A part that does not start where the local file ends is never appended to it.
struct PartRow {
    const char* what;
    std::size_t partStart;  // where the 206 answer's part starts
    std::size_t requests;   // answers the run takes
};

class MisplacedPartTest : public DownloadFixture, public ::testing::WithParamInterface<PartRow> {};

TEST_P(MisplacedPartTest, StartsTheFileAgain) {
    const PartRow& row = GetParam();
    const std::string content = patternBytes(30000);
    HttpTestHost host([&](const HttpTestRequest& r, int index) {
        if (index > 0) return HttpTestReply::file(content, r);
        HttpTestReply reply;
        reply.status = 206;
        reply.headers.emplace_back("Content-Range",
                                   "bytes " + std::to_string(row.partStart) + "-29999/30000");
        reply.body = content.substr(row.partStart);
        return reply;
    });
    writeLocal(content.substr(0, 7000));
    auto d = make(host.hostPort());
    EXPECT_EQ(d->run(), Ok);
    EXPECT_TRUE(readLocal() == content);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), row.requests);
    EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=7000-");
if (row.requests > 1) {
        EXPECT_FALSE(requests[1].header("Range")) << "asked again for all of it";
    }
    EXPECT_EQ(reporter.all(), Reports{});
}

INSTANTIATE_TEST_SUITE_P(Table, MisplacedPartTest,
                         ::testing::Values(PartRow{"before the held bytes", 5000, 2},
                                           PartRow{"after the held bytes", 9000, 2},
                                           PartRow{"the whole file as a part", 0, 1},
                                           PartRow{"where the file ends", 7000, 1}),
                         [](const auto& info) { return std::to_string(info.param.partStart); });

TEST_F(HostileHostTest, AHeldFileTooLargeForAnyDownloadStartsOverInsteadOfWrapping) {
    // Sparse files: their sizes are real, their bytes never written.
    const std::string content = patternBytes(3000);
    const std::uint64_t sizes[] = {(std::uint64_t{1} << 32) + 100, std::uint64_t{1} << 31};
    for (std::uint64_t held : sizes) {
        SCOPED_TRACE(held);
        writeLocal("");
        std::filesystem::resize_file(target, held);
        limits.maxSize = 0x7FFFFFFF;  // the largest a setting can give
        HttpTestHost host(
            [&](const HttpTestRequest& r, int) { return HttpTestReply::file(content, r); });
        auto d = make(host.hostPort());
        EXPECT_EQ(d->run(), Ok);
        ASSERT_EQ(host.requests().size(), 1u);
        EXPECT_FALSE(host.requests()[0].header("Range")) << "not resumed at a wrapped offset";
        EXPECT_EQ(std::filesystem::file_size(target), content.size());
        EXPECT_TRUE(readLocal() == content);
    }
}

}  // namespace
}  // namespace download::testing
