#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace {

config::LoadResult parse(const std::string& text) {
    return config::parseText(text, "cfg.json");
}

TEST(ServerConfig, DefaultsFillEverythingButTheDataFolder) {
    auto r = parse(R"({"data_dir": "/var/lib/z"})");
    ASSERT_TRUE(r) << r.error;
    const config::Config& c = *r.config;
    EXPECT_EQ(c.listen.host, "0.0.0.0");
    EXPECT_EQ(c.listen.port, 9080);
    EXPECT_EQ(c.cipher, 2);
    EXPECT_EQ(c.helloTimeoutMs, 10000);
    EXPECT_EQ(c.payloadLimit, 60000u);
    EXPECT_EQ(c.commitIntervalMs, 100);
    EXPECT_FALSE(c.storePeerAddress);
    EXPECT_EQ(c.database, "sqlite");
    EXPECT_GE(c.ioThreadCount(), 1u);
    EXPECT_TRUE(c.settings.empty());
}

TEST(ServerConfig, EveryKeyIsRead) {
    auto r = parse(R"({
        "listen": "[::1]:9000", "data_dir": "d", "cipher": 0,
        "settings": {"b": "2", "a": "1"},
        "rules": [{"match": {"client_type": 296, "version": [2, 4]}, "priority": -3,
                   "settings": {"a": "9"}}],
        "hello_timeout_ms": 5, "idle_timeout_ms": 6, "payload_limit": 7, "max_connections": 8,
        "max_output_bytes": 70000, "io_threads": 3, "commit_interval_ms": 20, "queue_limit": 50,
        "store_peer_address": true, "admin_listen": "127.0.0.1:9090",
        "admin_token": "0123456789abcdef", "database": "postgresql://z@db/zenk"})");
    ASSERT_TRUE(r) << r.error;
    const config::Config& c = *r.config;
    EXPECT_EQ(c.listen.host, "::1");
    EXPECT_EQ(c.listen.port, 9000);
    EXPECT_EQ(c.settings, (config::SettingList{{"b", "2"}, {"a", "1"}}));
    ASSERT_EQ(c.rules.size(), 1u);
    EXPECT_EQ(c.rules[0].clientType, 296);
    EXPECT_EQ(c.rules[0].version, (std::vector<std::uint8_t>{2, 4}));
    EXPECT_EQ(c.rules[0].priority, -3);
    EXPECT_EQ(c.maxOutputBytes, 70000u);
    EXPECT_EQ(c.ioThreadCount(), 3u);
    EXPECT_EQ(c.queueLimit, 50u);
    EXPECT_TRUE(c.storePeerAddress);
    ASSERT_TRUE(c.adminListen);
    EXPECT_EQ(c.adminListen->port, 9090);
    EXPECT_FALSE(c.databaseIsSqlite());
}

// Each fault is refused with a message that names the file, the key and what is wrong.
TEST(ServerConfig, FaultsNameTheFileAndTheKey) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"data_dir": "d", "colour": 1})", "cfg.json: colour: unknown key"},
        {R"({})", "cfg.json: data_dir: missing"},
        {R"({"data_dir": ""})", "cfg.json: data_dir: must not be empty"},
        {R"({"data_dir": 5})", "cfg.json: data_dir: must be a string, not an integer"},
        {R"({"data_dir": "d", "listen": "9080"})", "cfg.json: listen: must be \"HOST:PORT\""},
        {R"({"data_dir": "d", "listen": "h:65536"})", "cfg.json: listen: must be \"HOST:PORT\""},
        {R"({"data_dir": "d", "listen": 9080})", "cfg.json: listen: must be a string"},
        {R"({"data_dir": "d", "cipher": 3})", "cfg.json: cipher: must be from 0 to 2"},
        {R"({"data_dir": "d", "cipher": "2"})",
         "cfg.json: cipher: must be an integer, not a string"},
        {R"({"data_dir": "d", "payload_limit": 60001})",
         "cfg.json: payload_limit: must be from 1 to 60000"},
        {R"({"data_dir": "d", "hello_timeout_ms": 0})",
         "cfg.json: hello_timeout_ms: must be from 1"},
        {R"({"data_dir": "d", "idle_timeout_ms": 1.5})",
         "cfg.json: idle_timeout_ms: must be an integer, not a number with a fraction"},
        {R"({"data_dir": "d", "max_connections": -1})",
         "cfg.json: max_connections: must be from 1"},
        {R"({"data_dir": "d", "max_output_bytes": 100})",
         "cfg.json: max_output_bytes: must be from 60002"},
        {R"({"data_dir": "d", "io_threads": 18446744073709551615})",
         "cfg.json: io_threads: must be from 0 to 1024"},
        {R"({"data_dir": "d", "commit_interval_ms": 0})",
         "cfg.json: commit_interval_ms: must be from 1"},
        {R"({"data_dir": "d", "queue_limit": 0})", "cfg.json: queue_limit: must be from 1"},
        {R"({"data_dir": "d", "store_peer_address": 1})",
         "cfg.json: store_peer_address: must be true or false"},
        {R"({"data_dir": "d", "settings": []})", "cfg.json: settings: must be an object of texts"},
        {R"({"data_dir": "d", "settings": {"a": 1}})", "cfg.json: settings.a: must be a string"},
        {R"({"data_dir": "d", "settings": {"": "x"}})", "cfg.json: settings: a setting's key"},
        {R"({"data_dir": "d", "settings": {"a": "1", "a": "2"}})",
         "cfg.json: settings.a: key given twice"},
        {R"({"data_dir": "d", "rules": {}})", "cfg.json: rules: must be a list of rules"},
        {R"({"data_dir": "d", "rules": [{"when": 1}]})", "cfg.json: rules[0].when: unknown key"},
        {R"({"data_dir": "d", "rules": [{}, {"priority": "high"}]})",
         "cfg.json: rules[1].priority: must be an integer"},
        {R"({"data_dir": "d", "rules": [{"match": {"version": [1, 2, 3, 4]}}]})",
         "cfg.json: rules[0].match.version: must be a list of 1 to 3 bytes"},
        {R"({"data_dir": "d", "rules": [{"match": {"version": [256]}}]})",
         "cfg.json: rules[0].match.version[0]: must be from 0 to 255"},
        {R"({"data_dir": "d", "rules": [{"match": {"client_type": 70000}}]})",
         "cfg.json: rules[0].match.client_type: must be from 0 to 65535"},
        {R"({"data_dir": "d", "rules": [{"settings": {"k": true}}]})",
         "cfg.json: rules[0].settings.k: must be a string"},
        {R"({"data_dir": "d", "admin_listen": "127.0.0.1:9090"})",
         "cfg.json: admin_token: missing (required with admin_listen)"},
        {R"({"data_dir": "d", "admin_token": "short"})",
         "cfg.json: admin_token: must be at least 16 characters"},
        {R"({"data_dir": "d", "database": "mysql://x"})",
         "cfg.json: database: must be \"sqlite\" or a postgresql://"},
        {R"([1, 2])", "cfg.json: (top): must be an object, not a list"},
        {R"({"data_dir": "d",})", "cfg.json: [json.exception.parse_error"},
        {"", "cfg.json: [json.exception.parse_error"},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        EXPECT_FALSE(r) << c.text;
        EXPECT_EQ(r.error.rfind(c.message, 0), 0u) << c.text << "\n  gave: " << r.error;
    }
}

TEST(ServerConfig, EndpointsTakeNamesAddressesAndBracketedIpv6) {
    EXPECT_EQ(config::parseEndpoint("stats.example.org:80")->host, "stats.example.org");
    EXPECT_EQ(config::parseEndpoint("[::]:0")->host, "::");
    EXPECT_EQ(config::parseEndpoint("1.2.3.4:65535")->port, 65535);
    for (const char* bad : {"", ":80", "h:", "h:8x", "::1:80", "[::1]80", "h:-1"})
        EXPECT_FALSE(config::parseEndpoint(bad)) << bad;
}

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zenk-config-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& text) {
        auto path = dir_ / "zenk.json";
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigFile, RelativeDataFolderIsTakenFromTheFilesFolder) {
    auto path = write(R"({"data_dir": "data"})");
    auto r = config::loadFile(path);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.config->dataDir, dir_ / "data");
    EXPECT_EQ(r.config->source, path);
}

TEST_F(ConfigFile, AdminTokenNeedsAPrivateFile) {
    auto path = write(R"({"data_dir": "d", "admin_listen": "127.0.0.1:0",
                          "admin_token": "0123456789abcdef"})");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    EXPECT_EQ(config::loadFile(path).error,
              path.string() +
                  ": admin_token: the file must not be readable by group or others (chmod 600)");
    std::filesystem::permissions(path, std::filesystem::perms(0600));
    auto r = config::loadFile(path);
    EXPECT_TRUE(r) << r.error;
}

TEST_F(ConfigFile, MissingFileIsNamed) {
    auto r = config::loadFile(dir_ / "none.json");
    EXPECT_EQ(r.error, (dir_ / "none.json").string() + ": cannot be read");
}

// A large settings object keeps its file order (the tree is built by a SAX reader in linear
// time; an order-keeping object that searched its members on every insert would be quadratic).
TEST_F(ConfigFile, HundredThousandSettingsLoadInFileOrder) {
    constexpr int kKeys = 100000;
    std::string text = R"({"data_dir": "d", "settings": {)";
    for (int i = kKeys; i > 0; --i) {
        text += "\"key." + std::to_string(i) + "\": \"" + std::to_string(i) + "\"";
        if (i > 1) text += ",";
    }
    text += "}}";
    auto r = config::loadFile(write(text));
    ASSERT_TRUE(r) << r.error;
    ASSERT_EQ(r.config->settings.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(r.config->settings.front(),
              (std::pair<std::string, std::string>{"key.100000", "100000"}));
    EXPECT_EQ(r.config->settings.back(), (std::pair<std::string, std::string>{"key.1", "1"}));
}

TEST(ServerConfig, TheSampleLoads) {
    auto r = config::loadFile(ZENK_SOURCE_DIR "/server/zenk-server.sample.json");
    ASSERT_TRUE(r) << r.error;
    EXPECT_FALSE(r.config->settings.empty());
    EXPECT_FALSE(r.config->rules.empty());
}

}  // namespace
