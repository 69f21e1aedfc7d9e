// Downloads from nginx, an HTTP server that nobody here wrote, on loopback.
#include <gtest/gtest.h>

#include <cstdio>

#include "../download_fixture.h"
#include "nginx_server.h"
#include "platform/md5.h"

namespace download::testing {
namespace {

std::string md5Of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    platform::Md5 md5;
    std::vector<char> block(1 << 16);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        md5.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    platform::Md5Digest digest{};
    if (!md5.finish(digest)) return "no digest";
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

void writeFile(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    const std::string chunk = patternBytes(1 << 20, static_cast<unsigned>(size));
    for (std::size_t done = 0; done < size; done += chunk.size())
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
}

class NginxDownloadTest : public DownloadFixture {
  protected:
    void SetUp() override {
        if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
        DownloadFixture::SetUp();
        server = std::make_unique<NginxServer>(dir / "nginx");
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server.reset();
        DownloadFixture::TearDown();
    }
    std::unique_ptr<NginxServer> server;
};

TEST_F(NginxDownloadTest, ALargeFileArrivesWhole) {
    writeFile(server->www() / "setup.bin", 48u << 20);
    DownloadServices s = services();
    s.http = nullptr;  // the system's client and files, straight
    s.files = nullptr;
    RecordingDownloader d(server->hostPort().c_str(), "/setup.bin", target.c_str(), s);
    EXPECT_EQ(d.run(), Ok);
    EXPECT_EQ(std::filesystem::file_size(target), 48u << 20);
    EXPECT_EQ(md5Of(target), md5Of(server->www() / "setup.bin"));
    EXPECT_EQ(d.currentTotal(), 48u << 20);
    EXPECT_EQ(reporter.all(), std::vector<Report>{});
}

TEST_F(NginxDownloadTest, ADownloadKilledMidBodyResumesInTheNextProcess) {
    const std::size_t size = 8u << 20;
    writeFile(server->www() / "setup.bin", size);
    std::filesystem::remove(target);
    const std::string pidFile = (dir / "fetch.pid").string();
    const std::string fetch =
        std::string(ZENK_FETCH) + " --quiet " + server->hostPort() + " /slow/setup.bin " + target;
    ASSERT_EQ(std::system((fetch + " & echo $! > " + pidFile).c_str()), 0);
    std::string pid;
    for (int i = 0; i < 100 && pid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(pidFile);
        in >> pid;
    }
    ASSERT_FALSE(pid.empty());
    // Let it get a good part of the way (the slow location serves 4 MB/s), then kill it.
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (std::filesystem::file_size(target, ec) >= (1u << 20) && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(std::system(("kill -9 " + pid).c_str()), 0);
    for (int i = 0; i < 200 && std::system(("kill -0 " + pid + " 2>/dev/null").c_str()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto held = std::filesystem::file_size(target);
    ASSERT_GE(held, 1u << 20);
    ASSERT_LT(held, size) << "killed before the end";

    // The next process finds the same file and asks for the rest.
    EXPECT_EQ(std::system((std::string(ZENK_FETCH) + " --quiet " + server->hostPort() +
                           " /slow/setup.bin " + target)
                              .c_str()),
              0);
    EXPECT_EQ(std::filesystem::file_size(target), size);
    EXPECT_EQ(md5Of(target), md5Of(server->www() / "setup.bin"));
    const std::string log = server->accessLog();
    EXPECT_NE(log.find("/slow/setup.bin 206 \"bytes=" + std::to_string(held) + "-\" " +
                       std::to_string(size - held)),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace download::testing
