#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "server_process.h"

namespace {

using statserver::testing::ServerProcess;

struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

// One request over a fresh connection; the server closes after the answer.
HttpAnswer get(std::uint16_t port, const std::string& request) {
    HttpAnswer answer;
    platform::Socket s = platform::openStreamSocket();
    if (!s || platform::connectSocket(s, platform::parseAddress("127.0.0.1"), port, 5000) != 0)
        return answer;
    platform::sendSome(s, reinterpret_cast<const std::uint8_t*>(request.data()),
                       static_cast<int>(request.size()), 5000);
    std::string all;
    std::uint8_t buffer[8192];
    while (platform::waitReadable(s, 5000)) {
        int n = platform::receiveSome(s, buffer, sizeof buffer);
        if (n <= 0) break;
        all.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
    }
    platform::closeSocket(s);
    const auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    answer.head = all.substr(0, end);
    answer.body = all.substr(end + 4);
    std::sscanf(answer.head.c_str(), "HTTP/1.1 %d", &answer.status);
    return answer;
}

std::string request(const std::string& method, const std::string& path, const std::string& range) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!range.empty()) r += "Range: " + range + "\r\n";
    return r + "\r\n";
}

class HttpHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::socketStartup();
        for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
        std::ofstream(file, std::ios::binary) << content;
    }
    void TearDown() override {
        std::remove(file.c_str());
        platform::socketCleanup();
    }
    const std::string file = statserver::testing::uniqueTempPath("http.bin");
    const std::string path = "/bt/_win_int/zenk_setup.exe";
    std::string content;
};

TEST_F(HttpHostTest, ServesTheFileWithRanges) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--no-stat", "--http-port", "0", "--serve", file}));
    struct Case {
        const char* method;
        std::string path;
        const char* range;
        int status;
        std::size_t first, count;  // expected body: content.substr(first, count)
        const char* contentRange;  // expected header value, "" for none
    };
    const Case cases[] = {
        {"GET", path, "", 200, 0, 1000, ""},
        {"GET", path, "bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
        {"GET", path, "bytes=10-", 206, 10, 990, "bytes 10-999/1000"},
        {"GET", path, "bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
        {"GET", path, "bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
        {"GET", path, "bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
        {"GET", path, "bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"GET", path, "lines=1-2", 200, 0, 1000, ""},  // unreadable: ignored
        {"GET", path + "?x=1", "", 200, 0, 1000, ""},
        {"HEAD", path, "", 200, 0, 0, ""},
        {"GET", "/other.exe", "", 404, 0, 0, ""},
        {"POST", path, "", 405, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.range);
        HttpAnswer a = get(server.httpPort(), request(c.method, c.path, c.range));
        EXPECT_EQ(a.status, c.status);
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(a.body, content.substr(c.first, c.count));
            const std::string length =
                "Content-Length: " +
                std::to_string(std::string(c.method) == "HEAD" ? 1000 : c.count);
            EXPECT_NE(a.head.find(length), std::string::npos) << a.head;
        }
        if (*c.contentRange)
            EXPECT_NE(a.head.find(std::string("Content-Range: ") + c.contentRange),
                      std::string::npos)
                << a.head;
        else
            EXPECT_EQ(a.head.find("Content-Range"), std::string::npos) << a.head;
    }
    server.stop();
    auto logged = server.events("http");
    ASSERT_EQ(logged.size(), std::size(cases));
    EXPECT_EQ(logged[2]["range"], "bytes=10-");
    EXPECT_EQ(logged[2]["status"], 206);
    EXPECT_EQ(logged[2]["bytes"], 990);
    EXPECT_TRUE(logged[0]["range"].is_null());
}

TEST_F(HttpHostTest, NotFoundModeAnswersEveryRequestWith404) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--no-stat", "--http-port", "0", "--serve", file, "--http-404"}));
    EXPECT_EQ(get(server.httpPort(), request("GET", path, "")).status, 404);
}

TEST_F(HttpHostTest, RateLimitStretchesTheBody) {
    ServerProcess server;
    ASSERT_TRUE(
        server.start({"--no-stat", "--http-port", "0", "--serve", file, "--http-rate", "2000"}));
    const auto started = std::chrono::steady_clock::now();
    HttpAnswer a = get(server.httpPort(), request("GET", path, ""));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(a.body, content);
    // 1000 bytes at 2000 bytes/s cannot arrive in much less than half a second.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 400);
    server.stop();
    auto logged = server.events("http");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0]["complete"].get<bool>());
}

}  // namespace
