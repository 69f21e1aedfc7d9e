#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "install/installer_files.h"
#include "platform/registry.h"
#include "platform/testing/registry_home.h"

namespace {

using namespace install;
using platform::RegistryKey;
using platform::RegistryRoot;

const char* const kRunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const char* const kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zenk.exe";

struct Sink : RecordSink {
    std::vector<std::string> lines;
    void pushRecord(const std::string& n, const std::string& v) override {
        lines.push_back(n + " " + v);
    }
    void pushCommand(std::int32_t, std::int32_t) override {}
};

// The test's keys and values are removed afterwards (the real registry on Windows).
struct Registry : ::testing::Test {
    platform::testing::ScopedRegistryHome home;
    Registry() { RegistryKey::removeKey(RegistryRoot::LocalMachine, kAppPaths); }
    ~Registry() override {
        if (auto key =
                RegistryKey::open(RegistryRoot::CurrentUser, kRunOnce, platform::kKeyAllAccess)) {
            key->deleteValue("zenk_setup");
            key->deleteValue("zenk_test_other");
        }
        RegistryKey::removeKey(RegistryRoot::LocalMachine, kAppPaths);
    }
};

TEST_F(Registry, RunOnceCleanUpDeletesOnlyTheSetupValue) {
    auto key = RegistryKey::create(RegistryRoot::CurrentUser, kRunOnce);
    ASSERT_NE(nullptr, key);
    ASSERT_TRUE(key->setString("zenk_setup", "C:\\x\\setup.exe"));
    ASSERT_TRUE(key->setString("zenk_test_other", "keep me"));
    key.reset();

    cleanUpRunOnce();
    auto after = RegistryKey::open(RegistryRoot::CurrentUser, kRunOnce, platform::kKeyRead);
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(std::nullopt, after->getString("zenk_setup"));
    EXPECT_EQ(std::optional<std::string>("keep me"), after->getString("zenk_test_other"));
    cleanUpRunOnce();  // the value is gone already: no error either
}

TEST_F(Registry, OverwriteReportedOnlyWithAnEarlierRunAndTheAppPathsKey) {
    struct Row {
        bool keyExists;
        const char* runCount;
        std::size_t records;
    };
    for (const Row& row : {Row{false, "5", 0}, Row{true, "5", 1}, Row{true, "1", 1},
                           Row{true, "0", 0}, Row{true, "-2", 0}}) {
        if (row.keyExists) {
            ASSERT_NE(nullptr, RegistryKey::create(RegistryRoot::LocalMachine, kAppPaths));
        } else {
            ASSERT_TRUE(RegistryKey::removeKey(RegistryRoot::LocalMachine, kAppPaths));
        }
        Sink sink;
        reportOverwrite(row.runCount, sink);
        ASSERT_EQ(row.records, sink.lines.size()) << row.keyExists << " " << row.runCount;
        if (row.records) {
            EXPECT_EQ("stat.user.action install.overwrite", sink.lines[0]);
        }
    }
}

}  // namespace
