#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "server_process.h"

namespace {

using statserver::testing::runServer;
using statserver::testing::ServerProcess;

TEST(ServerOptions, HelpExplainsTheOptionsAndExitsZero) {
    std::string out, err;
    EXPECT_EQ(runServer({"--help"}, &out, &err), 0) << err;
    EXPECT_EQ(out.rfind("Usage: zenk-statserver", 0), 0u);
    for (const char* option :
         {"--port", "--cipher", "--settings", "--setup-file", "--reject-checks", "--no-answer",
          "--error-answer", "--close-after-handshake", "--garbage", "--oversized", "--delay",
          "--http-port", "--serve", "--log"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
    EXPECT_TRUE(err.empty());
}

TEST(ServerOptions, BadOptionsGetAMessageAndExitTwo) {
    const std::string badJson = statserver::testing::uniqueTempPath("bad.json");
    std::ofstream(badJson) << "[1, 2";
    const std::string nested = statserver::testing::uniqueTempPath("nested.json");
    std::ofstream(nested) << R"({"a": {"b": 1}})";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--port"}, "needs a value"},
        {{"--port", "abc"}, "not a number"},
        {{"--port", "70000"}, "not a number from 0 to 65535"},
        {{"--cipher", "3"}, "--cipher"},
        {{"--serve", "/nonexistent/zenk_setup.exe"}, "cannot read"},
        {{"--setup-file", "/nonexistent/x"}, "cannot read"},
        {{"--http-port", "0"}, "needs --serve"},
        {{"--no-stat"}, "needs --http-port"},
        {{"--resource", "1.2.3:80"}, "IPV4-ADDRESS:PORT"},
        {{"--resource", "1.2.3.4:0"}, "IPV4-ADDRESS:PORT"},
        {{"--url-path", "relative"}, "starting with '/'"},
        {{"--port", "0", "--settings", badJson}, "not a JSON object"},
        {{"--port", "0", "--settings", nested}, "is not a text, number or boolean"},
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(runServer(c.args, &out, &err), 2) << c.args[0] << ": " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.args[0] << ": " << err;
        EXPECT_NE(err.find("--help"), std::string::npos);
    }
    std::remove(badJson.c_str());
    std::remove(nested.c_str());
}

TEST(ServerOptions, StopsCleanlyOnSigterm) {
    ServerProcess server;
    ASSERT_TRUE(server.start({}));
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.stop(), 0);
    auto stops = server.events("stop");
    EXPECT_EQ(stops.size(), 1u);
    auto ready = server.events("ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["port"], server.port());
    EXPECT_EQ(ready[0]["cipher"], 2);
}

}  // namespace
