// zenk-server as the operator runs it: real processes, a real database in a temporary folder.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "action_names.h"
#include "store/event_store.h"

namespace {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zenk-cli-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        config_ = write("zenk.json", R"({"data_dir": "data",
            "settings": {"installer.fileUrl": "/z.exe", "stat.user.action": "act"}})");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }

    Outcome run(std::vector<std::string> args) {
        const auto out = dir_ / "stdout", err = dir_ / "stderr";
        pid_t pid = ::fork();
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(ZENK_SERVER_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(ZENK_SERVER_PATH, argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        Outcome r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Every line on standard error is one JSON object with a level and a message.
    static void expectJsonLog(const std::string& err) {
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(j.is_object()) << line;
            EXPECT_TRUE(j.contains("ts") && j.contains("level") && j.contains("msg")) << line;
        }
    }

    std::filesystem::path dir_;
    std::string config_;
};

// The MD5 and SHA-256 of "hello\n".
constexpr const char* kHelloMd5 = "b1946ac92492d2347c6235b4d2611184";
constexpr const char* kHelloSha =
    "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

TEST_F(CommandLine, ReleaseAddListRevokeRoundTrip) {
    std::string file = write("zenk_setup.exe", "hello\n");
    Outcome add = run({"release", "add", "--config", config_, file});
    ASSERT_EQ(add.code, 0) << add.err;
    EXPECT_EQ(add.out, std::string(R"({"id":1,"md5":")") + kHelloMd5 + R"(","sha256":")" +
                           kHelloSha + R"(","size":6,"channel":"stable","name":"zenk_setup.exe"})" +
                           "\n");
    Outcome beta = run(
        {"release", "add", "--config", config_, file, "--channel", "beta", "--name", "Zenk 2.4"});
    ASSERT_EQ(beta.code, 0) << beta.err;
    EXPECT_NE(beta.out.find(R"("id":2)"), std::string::npos);
    EXPECT_NE(beta.out.find(R"("channel":"beta","name":"Zenk 2.4")"), std::string::npos);

    Outcome twice = run({"release", "add", "--config", config_, file});
    EXPECT_EQ(twice.code, 1);
    EXPECT_NE(twice.err.find("already published as release 1"), std::string::npos) << twice.err;

    Outcome revoke = run({"release", "revoke", "--config", config_, "1"});
    ASSERT_EQ(revoke.code, 0) << revoke.err;
    Outcome again = run({"release", "revoke", "--config", config_, "1"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("release 1 is already revoked"), std::string::npos) << again.err;
    Outcome unknown = run({"release", "revoke", "--config", config_, "7"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("no release with id 7"), std::string::npos) << unknown.err;
    expectJsonLog(again.err + unknown.err + twice.err);

    Outcome list = run({"release", "list", "--config", config_, "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    auto all = nlohmann::json::parse(list.out);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["md5"], kHelloMd5);
    EXPECT_EQ(all[0]["sha256"], kHelloSha);
    EXPECT_FALSE(all[0]["revoked"].is_null());
    EXPECT_TRUE(all[1]["revoked"].is_null());
    Outcome table = run({"release", "list", "--config", config_});
    EXPECT_EQ(table.code, 0);
    EXPECT_NE(table.out.find("Zenk 2.4"), std::string::npos);
}

TEST_F(CommandLine, ExitCodesAndReasons) {
    write("bad.json", R"({"data_dir": "data", "payload_limit": 70000})");
    write("blocked.json", R"({"data_dir": "blocker/data"})");
    write("blocker", "a file where the data folder's parent should be");
    write("pg.json", R"({"data_dir": "data", "database": "postgresql://db/zenk"})");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* inErr;
    };
    const std::string bad = (dir_ / "bad.json").string();
    const std::string blocked = (dir_ / "blocked.json").string();
    const std::string pg = (dir_ / "pg.json").string();
    const Case cases[] = {
        {{}, 2, "usage: zenk-server"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"report", "--config", config_, "--colour"}, 2, "unknown option --colour"},
        {{"report", "--config"}, 2, "option --config needs a value"},
        {{"report"}, 2, "--config FILE is required"},
        {{"report", "--config", config_, "--since", "2027-13-01"}, 2, "--since takes a day"},
        {{"report", "--config", bad}, 2, "bad.json: payload_limit: must be from 1 to 60000"},
        {{"release", "add", "--config", bad, "x"}, 2, "payload_limit"},
        {{"release", "revoke", "--config", config_, "one"}, 2, "a release id is a positive number"},
        {{"release", "add", "--config", config_, "x", "--channel", "a b"}, 2, "--channel"},
        {{"release", "add", "--config", config_, (dir_ / "missing.exe").string()},
         1,
         "not a regular file"},
        {{"release", "list", "--config", config_}, 1, "cannot open the database"},
        {{"report", "--config", config_}, 1, "cannot open the database"},
        {{"release", "add", "--config", blocked, config_}, 1, "cannot open the database"},
        {{"report", "--config", pg}, 1, "cannot connect"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        std::string line;
        for (auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << line << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << line;
        if (!c.args.empty()) expectJsonLog(r.err);
    }
}

TEST_F(CommandLine, HelpForEveryCommand) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                          {"serve", "--help"},
                                          {"release", "--help"},
                                          {"report", "--help"},
                                          {"check-config", "--help"}}) {
        Outcome r = run(args);
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_EQ(r.out.rfind("usage: zenk-server", 0), 0u) << args[0] << ": " << r.out;
    }
}

TEST_F(CommandLine, CheckConfigSaysOkOrTheFault) {
    Outcome ok = run({"check-config", "--config", config_});
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.out, "ok\n");
    std::string bad = write("bad.json", R"({"data_dir": "d", "rules": [{"priority": 1.5}]})");
    Outcome fault = run({"check-config", bad});
    EXPECT_EQ(fault.code, 2);
    EXPECT_EQ(fault.out, bad +
                             ": rules[0].priority: must be an integer, not a number with a "
                             "fraction\n");
    Outcome sample = run({"check-config", ZENK_SOURCE_DIR "/server/zenk-server.sample.json"});
    EXPECT_EQ(sample.out, "ok\n");
}

// The report's JSON, byte for byte, over a known set of stored events; --since cuts by day.
TEST_F(CommandLine, ReportJsonIsExact) {
    using events::TimingEntry;
    constexpr std::int64_t kJan1 = 1798761600000;  // 2027-01-01T00:00:00Z
    constexpr std::int64_t kDay = 86400000;
    {
        config::Config cfg;
        cfg.dataDir = dir_ / "data";
        auto s = store::openStore(cfg, store::OpenMode::ReadWrite);
        ASSERT_TRUE(s) << s.error;
        auto at = [](std::uint64_t seq, std::int64_t ms, events::Payload p) {
            return store::StoredEvent{{1, seq}, events::Event{seq, ms, std::move(p)}};
        };
        events::SessionOpened hello;
        std::vector<store::StoredEvent> batch = {
            at(1, kJan1, hello),
            at(2, kJan1 + kDay, hello),
            at(3, kJan1, events::Command{"u", 17, 0}),
            at(4, kJan1 + kDay, events::Command{"u", 2, 0}),
            at(5, kJan1 + kDay, events::Command{"u", 10, 0}),
            at(6, kJan1 + kDay, events::Command{"u", 10, 0}),
            at(7, kJan1, events::FileCheck{"m", "zenk_setup.exe", false, std::nullopt}),
            at(8, kJan1 + kDay, events::FileCheck{"m", "zenk_setup.exe", true, 1}),
            at(9, kJan1,
               events::Timings{{TimingEntry{"act", "install.run", 2, 0, 0},
                                TimingEntry{"connection", "connect", 1, 12, 1}}}),
            at(10, kJan1 + kDay,
               events::Timings{{TimingEntry{"act", "install.run", 1, 0, 0},
                                TimingEntry{"act", "install.downloadOk", 1, 3, 0},
                                TimingEntry{"act", "install.runBigInstaller", 1, 0, 0},
                                TimingEntry{"user.action", "install.run", 5, 0, 0}}}),
        };
        ASSERT_TRUE((*s.value)->writeBatch(batch));
    }
    Outcome all = run({"report", "--config", config_, "--json"});
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(
        all.out,
        R"({"sessions":2,"commands":{"2":1,"10":2,"17":1},)"
        R"("file_checks":{"confirmed":1,"rejected":1},"timings":[)"
        R"({"name":"act","phase":"install.downloadOk","count":1,"total_ms":3,"failures":0},)"
        R"({"name":"act","phase":"install.run","count":3,"total_ms":0,"failures":0},)"
        R"({"name":"act","phase":"install.runBigInstaller","count":1,"total_ms":0,"failures":0},)"
        R"({"name":"connection","phase":"connect","count":1,"total_ms":12,"failures":1},)"
        R"({"name":"user.action","phase":"install.run","count":5,"total_ms":0,"failures":0}],)"
        R"("funnel":{"started":3,"downloaded":1,"confirmed":1,"launched":1}})"
        "\n");
    Outcome since = run({"report", "--config", config_, "--json", "--since", "2027-01-02"});
    ASSERT_EQ(since.code, 0) << since.err;
    auto j = nlohmann::json::parse(since.out);
    EXPECT_EQ(j["sessions"], 1);
    EXPECT_EQ(j["commands"], nlohmann::json::parse(R"({"2":1,"10":2})"));
    EXPECT_EQ(j["file_checks"], nlohmann::json::parse(R"({"confirmed":1,"rejected":0})"));
    EXPECT_EQ(j["funnel"]["started"], 1);
    EXPECT_EQ(j["timings"].size(), 4u);
    Outcome later = run({"report", "--config", config_, "--json", "--since", "2027-01-03"});
    EXPECT_EQ(later.out,
              R"({"sessions":0,"commands":{},"file_checks":{"confirmed":0,"rejected":0},)"
              R"("timings":[],"funnel":{"started":0,"downloaded":0,"confirmed":0,"launched":0}})"
              "\n");
    Outcome text = run({"report", "--config", config_});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("install.runBigInstaller"), std::string::npos);
}

// The funnel counts the action statistic under the name the configuration pushes for it, and
// the names rules push; without any, under the key itself.
TEST(ActionNames, FromSettingsRulesOrTheKey) {
    auto cfg = [](const std::string& text) { return *config::parseText(text, "t").config; };
    EXPECT_EQ(app::actionStatisticNames(cfg(R"({"data_dir": "d"})")),
              (std::vector<std::string>{"stat.user.action"}));
    EXPECT_EQ(app::actionStatisticNames(cfg(R"({"data_dir": "d",
        "settings": {"stat.user.action": "act"},
        "rules": [{"settings": {"stat.user.action": "act2"}},
                  {"settings": {"stat.user.action": "act"}}]})")),
              (std::vector<std::string>{"act", "act2"}));
}

}  // namespace
