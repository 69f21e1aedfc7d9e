// The platform HTTP and file services on their own: the meaning that the downloader relies on,
// the same on WinINet and on libcurl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/http.h"
#include "platform/localfile.h"
#include "platform/testing/http_test_host.h"
#include "platform/testing/pattern_bytes.h"

namespace platform::testing {
namespace {

namespace http = platform::http;

class HttpServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef _WIN32
        ::setenv("no_proxy", "127.0.0.1", 1);
#endif
        session = svc.open("probe", http::kOpenTypePreconfig, nullptr, nullptr, 0);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        if (session) svc.closeHandle(session);
    }
    http::Handle request(std::uint16_t port, const char* path) {
        connection =
            svc.connect(session, "127.0.0.1", port, nullptr, nullptr, http::kServiceHttp, 0, 0);
        EXPECT_NE(connection, nullptr);
        return svc.openRequest(connection, nullptr, path, nullptr, nullptr, nullptr,
                               http::kFlagReload | http::kFlagKeepConnection, 0);
    }
    std::string query(http::Handle r, std::uint32_t level, bool* ok = nullptr) {
        char text[256] = {};
        std::uint32_t length = sizeof text;
        bool got = svc.queryInfo(r, level, text, &length, nullptr);
        if (ok) *ok = got;
        return got ? std::string(text, length) : std::string();
    }
    std::string readAll(http::Handle r) {
        std::string out;
        char block[http::kReadBlock];
        for (;;) {
            std::uint32_t n = 0;
            if (!svc.readFile(r, block, sizeof block, &n)) {
                readError = svc.lastError();
                break;
            }
            if (n == 0) break;
            out.append(block, n);
        }
        return out;
    }
    void closeAll(http::Handle r) {
        if (r) svc.closeHandle(r);
        if (connection) svc.closeHandle(connection);
        connection = nullptr;
    }

    http::HttpService& svc = http::systemHttp();
    http::Handle session = nullptr;
    http::Handle connection = nullptr;
    std::uint32_t readError = 0;
};

TEST_F(HttpServiceTest, ConnectingDoesNotTouchTheNetworkAndSendingToNobodyFails12029) {
    const std::uint16_t port = HttpTestHost::refusedPort();
    http::Handle r = request(port, "/x");
    ASSERT_NE(connection, nullptr) << "nobody listens, yet the connection handle is made";
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(svc.lastError(), http::kErrorCannotConnect);
    closeAll(r);
}

TEST_F(HttpServiceTest, StatusLengthRangeAndBodyOfTheFinalAnswer) {
    const std::string content = patternBytes(20000);
    HttpTestHost host([&](const HttpTestRequest& q, int) {
        if (q.target == "/old") {
            HttpTestReply moved;
            moved.status = 301;
            moved.headers.emplace_back("Location", "/new");
            moved.body = "moved";
            return moved;
        }
        return HttpTestReply::file(content, q);
    });
    http::Handle r = request(host.port(), "/old");
    ASSERT_NE(r, nullptr);
    const char* range = "Range: bytes=100-";
    ASSERT_TRUE(svc.addRequestHeaders(r, range, static_cast<std::uint32_t>(std::strlen(range)),
                                      http::kAddHeaderIfNew));
    ASSERT_TRUE(svc.sendRequest(r, nullptr, 0, nullptr, 0)) << svc.lastError();
    EXPECT_EQ(query(r, http::kQueryStatusCode), "206");
    EXPECT_EQ(query(r, http::kQueryContentLength), "19900");
    EXPECT_EQ(query(r, http::kQueryContentRange), "bytes 100-19999/20000");
    EXPECT_TRUE(readAll(r) == content.substr(100));
    EXPECT_EQ(readError, 0u);
    closeAll(r);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/new");
    EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=100-");
    EXPECT_EQ(requests[1].header("User-Agent").value_or(""), "probe");
}

TEST_F(HttpServiceTest, OnlyTheRedirectsThatTheSystemClientFollowsAreFollowed) {
    // Any other 3xx answer is the final one, with its own body; the downloader treats it as
    // a success like WinINet does.
    struct Row {
        int status;
        bool followed;
        bool absolute;  // Location as a full URL rather than a path
    };
    for (Row row :
         {Row{301, true, false}, Row{302, true, true}, Row{303, true, false}, Row{307, true, false},
          Row{300, false, false}, Row{305, false, false}, Row{308, false, false}}) {
        SCOPED_TRACE(row.status);
        std::uint16_t port = 0;
        HttpTestHost host([&](const HttpTestRequest& q, int) {
            HttpTestReply reply;
            if (q.target == "/new") {
                reply.body = "new";
                return reply;
            }
            reply.status = row.status;
            reply.headers.emplace_back(
                "Location",
                row.absolute ? "http://127.0.0.1:" + std::to_string(port) + "/new" : "/new");
            reply.body = "old";
            return reply;
        });
        port = host.port();
        http::Handle r = request(host.port(), "/old");
        ASSERT_TRUE(svc.sendRequest(r, nullptr, 0, nullptr, 0)) << svc.lastError();
        EXPECT_EQ(query(r, http::kQueryStatusCode),
                  row.followed ? "200" : std::to_string(row.status));
        EXPECT_EQ(readAll(r), row.followed ? "new" : "old");
        closeAll(r);
        EXPECT_EQ(host.requests().size(), row.followed ? 2u : 1u);
    }
}

TEST_F(HttpServiceTest, AMissingHeaderIsNotFound) {
    HttpTestHost host([&](const HttpTestRequest&, int) {
        HttpTestReply reply;
        reply.body = "abc";
        reply.framing = HttpTestReply::Framing::Chunked;
        return reply;
    });
    http::Handle r = request(host.port(), "/");
    ASSERT_TRUE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    bool ok = true;
    query(r, http::kQueryContentLength, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(svc.lastError(), http::kErrorHeaderNotFound);
    EXPECT_EQ(readAll(r), "abc");
    closeAll(r);
}

TEST_F(HttpServiceTest, AnAnswerThatNeverComesBackFailsTheSend) {
    HttpTestHost host([&](const HttpTestRequest&, int) {
        HttpTestReply reply;
        reply.dropRequest = true;
        return reply;
    });
    http::Handle r = request(host.port(), "/");
    EXPECT_FALSE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(svc.lastError(), http::kErrorInvalidServerResponse);
    closeAll(r);
}

TEST_F(HttpServiceTest, ACutBodyHandsOutWhatArrived) {
    const std::string content = patternBytes(30000);
    HttpTestHost host([&](const HttpTestRequest& q, int) {
        auto reply = HttpTestReply::file(content, q);
        reply.cutAfter = 10000;
        return reply;
    });
    http::Handle r = request(host.port(), "/");
    ASSERT_TRUE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    std::string got = readAll(r);
    EXPECT_TRUE(got == content.substr(0, 10000));
#ifdef _WIN32
    // WinINet ends such a body with a successful empty read; the downloader tells it by the
    // announced length.
    EXPECT_THAT(readError, ::testing::AnyOf(0u, http::kErrorConnectionAborted));
#else
    EXPECT_EQ(readError, http::kErrorConnectionAborted);
#endif
    closeAll(r);
}

TEST_F(HttpServiceTest, ASmallBufferIsRefusedWithTheSizeNeeded) {
    HttpTestHost host([&](const HttpTestRequest&, int) { return HttpTestReply{}; });
    http::Handle r = request(host.port(), "/");
    ASSERT_TRUE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    char text[2];
    std::uint32_t length = sizeof text;
    EXPECT_FALSE(svc.queryInfo(r, http::kQueryStatusCode, text, &length, nullptr));
    EXPECT_EQ(svc.lastError(), http::kErrorInsufficientBuffer);
    EXPECT_GE(length, 4u);
    closeAll(r);
}

TEST_F(HttpServiceTest, AReadWaitsForAWholeBlockOrTheEnd) {
    const std::string content = patternBytes(10000);
    HttpTestHost host([&](const HttpTestRequest& q, int) {
        auto reply = HttpTestReply::file(content, q);
        reply.chunkBytes = 1000;
        reply.chunkDelayMs = 10;
        return reply;
    });
    http::Handle r = request(host.port(), "/");
    ASSERT_TRUE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    char block[http::kReadBlock];
    std::uint32_t n = 0;
    ASSERT_TRUE(svc.readFile(r, block, sizeof block, &n));
    EXPECT_EQ(n, 8192u);
    ASSERT_TRUE(svc.readFile(r, block, sizeof block, &n));
    EXPECT_EQ(n, 10000u - 8192u);
    ASSERT_TRUE(svc.readFile(r, block, sizeof block, &n));
    EXPECT_EQ(n, 0u);
    closeAll(r);
}

TEST_F(HttpServiceTest, AnAnswerThatNeverComesTimesOut) {
    HttpTestHost host([&](const HttpTestRequest&, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return HttpTestReply{};
    });
    std::uint32_t timeout = 500;
    http::Handle r = request(host.port(), "/");
    ASSERT_TRUE(svc.setOption(r, http::kOptionReceiveTimeout, &timeout, sizeof timeout));
    EXPECT_FALSE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
#ifdef _WIN32
    // Wine's WinINet reports the abandoned receive as an aborted connection.
    EXPECT_THAT(svc.lastError(),
                ::testing::AnyOf(http::kErrorTimeout, http::kErrorConnectionAborted));
#else
    EXPECT_EQ(svc.lastError(), http::kErrorTimeout);
#endif
    closeAll(r);
}

TEST_F(HttpServiceTest, CanonicalPathsKeepPlainTextAndEscapeTheRest) {
    struct Row {
        const char* in;
        const char* out;
    };
    for (Row row : {Row{"/bt/_win_int/zenk_setup.exe", "/bt/_win_int/zenk_setup.exe"},
                    Row{"127.0.0.1", "127.0.0.1"}, Row{"/a b/c", "/a%20b/c"},
                    Row{"/a/./b/../c", "/a/c"}, Row{"/f?x=a b", "/f?x=a b"}}) {
        SCOPED_TRACE(row.in);
        char out[256] = {};
        std::uint32_t length = sizeof out;
        ASSERT_TRUE(svc.canonicalizeUrl(row.in, out, &length, http::kCanonicalizeBrowserMode));
        EXPECT_STREQ(out, row.out);
        EXPECT_EQ(length, std::strlen(row.out));
    }
    char small[4];
    std::uint32_t length = sizeof small;
    EXPECT_FALSE(svc.canonicalizeUrl("/long/path", small, &length, http::kCanonicalizeBrowserMode));
    EXPECT_EQ(svc.lastError(), http::kErrorInsufficientBuffer);
}

TEST_F(HttpServiceTest, AHeaderAddedOnlyIfNewIsNotAddedTwice) {
    HttpTestHost host([&](const HttpTestRequest&, int) { return HttpTestReply{}; });
    http::Handle r = request(host.port(), "/");
    const char* range = "Range: bytes=5-";
    ASSERT_TRUE(svc.addRequestHeaders(r, range, 15, http::kAddHeaderIfNew));
    EXPECT_FALSE(svc.addRequestHeaders(r, "Range: bytes=9-", 15, http::kAddHeaderIfNew));
    ASSERT_TRUE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    closeAll(r);
    EXPECT_EQ(host.requests().at(0).header("Range").value_or(""), "bytes=5-");
}

#ifndef _WIN32
TEST_F(HttpServiceTest, TheConnectTimeoutEndsAConnectThatNeverCompletes) {
    // A listener whose queue is full drops further connection attempts: the connect hangs
    // until the session's connect time-out (the receive time-out would take a minute).
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::uint32_t timeout = 300;
    ASSERT_TRUE(svc.setOption(session, http::kOptionConnectTimeout, &timeout, sizeof timeout));
    http::Handle r = request(ntohs(address.sin_port), "/");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(svc.lastError(), http::kErrorTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    closeAll(r);
    for (int s : queued) ::close(s);
    ::close(listener);
}

TEST_F(HttpServiceTest, ARedirectLoopFailsTheSend) {
    HttpTestHost host([&](const HttpTestRequest&, int) {
        HttpTestReply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", "/again");
        return reply;
    });
    http::Handle r = request(host.port(), "/");
    EXPECT_FALSE(svc.sendRequest(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(svc.lastError(), http::kErrorRedirectFailed);
    closeAll(r);
    EXPECT_EQ(host.requests().size(), 11u) << "the request and ten redirects";
}

TEST_F(HttpServiceTest, TheEnvironmentsProxyIsTheSystemConfiguration) {
    // The proxy gets the request for the named host; the name is never resolved here.
    HttpTestHost proxy([&](const HttpTestRequest&, int) { return HttpTestReply{}; });
    ::setenv("http_proxy", ("http://" + proxy.hostPort()).c_str(), 1);
    ::setenv("no_proxy", "", 1);
    http::Handle s = svc.open("probe", http::kOpenTypePreconfig, nullptr, nullptr, 0);
    http::Handle c =
        svc.connect(s, "dl.zenk.invalid", 80, nullptr, nullptr, http::kServiceHttp, 0, 0);
    http::Handle r = svc.openRequest(c, nullptr, "/f.exe", nullptr, nullptr, nullptr, 0, 0);
    bool sent = svc.sendRequest(r, nullptr, 0, nullptr, 0);
    ::unsetenv("http_proxy");
    ::setenv("no_proxy", "127.0.0.1", 1);
    EXPECT_TRUE(sent) << svc.lastError();
    svc.closeHandle(r);
    svc.closeHandle(c);
    svc.closeHandle(s);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://dl.zenk.invalid/f.exe");
}
#endif

// A temp folder with an empty file in it, the target of the file service's calls.
class LocalFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir = std::filesystem::temp_directory_path() /
              ("zenk-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + std::to_string(counter++) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        target = (dir / "setup.exe").string();
        writeLocal("");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void writeLocal(const std::string& content) {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string readLocal() const {
        std::ifstream in(target, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool localExists() const { return std::filesystem::exists(target); }

    std::filesystem::path dir;
    std::string target;
};

TEST_F(LocalFileTest, OpensOnlyExistingFilesAndKeepsOthersAbleToReadAndWrite) {
    auto& files = platform::systemFiles();
    writeLocal("12345");
    platform::LocalFileHandle f = files.openExistingForWrite(target.c_str());
    ASSERT_NE(f, nullptr);
    platform::LocalFileHandle second = files.openExistingForWrite(target.c_str());
    EXPECT_NE(second, nullptr) << "shared for writing";
    if (second) files.close(second);
    EXPECT_EQ(files.size(f), 5u);
    ASSERT_TRUE(files.seek(f, 5));
    std::uint32_t written = 0;
    ASSERT_TRUE(files.write(f, "678", 3, &written));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(readLocal(), "12345678") << "readable while open";
    ASSERT_TRUE(files.truncate(f));
    ASSERT_TRUE(files.write(f, "ab", 2, &written));
    ASSERT_TRUE(files.close(f));
    EXPECT_EQ(readLocal(), "ab");
    ASSERT_TRUE(files.remove(target.c_str()));
    EXPECT_FALSE(localExists());
    EXPECT_EQ(files.openExistingForWrite(target.c_str()), nullptr);
    EXPECT_EQ(files.lastError(), platform::kErrorFileNotFoundCode);
    EXPECT_FALSE(localExists()) << "never created";
    EXPECT_FALSE(files.remove(target.c_str()));
    EXPECT_EQ(files.lastError(), platform::kErrorFileNotFoundCode);
    EXPECT_EQ(files.openExistingForWrite((dir / "no" / "x").string().c_str()), nullptr);
    EXPECT_EQ(files.lastError(), platform::kErrorPathNotFound);
    EXPECT_EQ(files.openExistingForWrite(dir.string().c_str()), nullptr) << "a folder";
    EXPECT_EQ(files.lastError(), platform::kErrorAccessDenied);
}

TEST_F(LocalFileTest, ALinkIsRefusedNotFollowed) {
    auto& files = platform::systemFiles();
    const auto precious = dir / "precious";
    {
        std::ofstream out(precious, std::ios::binary);
        out << "keep";
    }
    int made = 0;
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        std::filesystem::remove(target);
        std::error_code ec;
        if (hard)
            std::filesystem::create_hard_link(precious, target, ec);
        else
            std::filesystem::create_symlink(precious, target, ec);
        if (ec) continue;
        ++made;
        EXPECT_EQ(files.openExistingForWrite(target.c_str()), nullptr);
        EXPECT_EQ(files.lastError(), platform::kErrorCantResolveFilename);
        EXPECT_EQ(readLocal(), "keep") << "read through the link: untouched";
    }
    if (made == 0) GTEST_SKIP() << "no links can be made here";
}

TEST_F(LocalFileTest, TheSizeOfAFilePastFourGibibytesIsWhole) {
    const std::uint64_t size = (std::uint64_t{1} << 32) + 100;
    std::filesystem::resize_file(target, size);  // sparse: nothing is written
    auto& files = platform::systemFiles();
    platform::LocalFileHandle f = files.openExistingForWrite(target.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(files.size(f), size);
    files.close(f);
}

}  // namespace
}  // namespace platform::testing
