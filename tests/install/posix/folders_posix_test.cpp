#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../env_home.h"
#include "../temp_folder.h"
#include "install/events.h"
#include "install/installer_files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/sysinfo.h"

namespace {

namespace fs = std::filesystem;
using namespace install;

// A fresh account: HOME with nothing in it, no XDG overrides, a private TMPDIR.
struct FreshHome : ::testing::Test {
    testutil::TempFolder home;
    testutil::TempFolder tmp;
    testutil::ScopedEnv env;
    FreshHome() {
        env.set("HOME", home.str());
        env.unset("XDG_DATA_HOME");
        env.unset("XDG_CONFIG_HOME");
        env.set("TMPDIR", tmp.str());
    }
};

TEST_F(FreshHome, FoldersFollowHomeAndTheFirstRunCountsInThem) {
    EXPECT_EQ(home.str() + "/.local/share", platform::appDataFolder());
    EXPECT_EQ(home.str() + "/.config", platform::configFolder());
    EXPECT_EQ(tmp.str() + "/", platform::tempFolder());

    InstallerFolder folder;  // the platform's folders, as the product uses them
    fs::path zenk = home / ".local/share/Zenk";
    EXPECT_EQ(zenk.string(), folder.folderPath());
    EXPECT_EQ("1", testutil::readAll(zenk / "CountRun.dat"));

    std::string target = loadTargetPath();
    EXPECT_EQ(fs::path(tmp.str()), fs::path(target).parent_path());
    EXPECT_EQ(target, testutil::readAll(zenk / "instPath.dat"));
    deleteInstPathFile();
    EXPECT_FALSE(fs::exists(zenk / "instPath.dat"));
}

TEST_F(FreshHome, XdgFoldersWinOverHome) {
    testutil::TempFolder data;
    env.set("XDG_DATA_HOME", data.str() + "/");
    EXPECT_EQ(data.str(), platform::appDataFolder());
}

TEST_F(FreshHome, RegistryIsAFileTreeUnderTheConfigurationFolder) {
    auto key =
        platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, "Software\\Zenk Test");
    ASSERT_NE(nullptr, key);
    ASSERT_TRUE(key->setString("Value", "data"));
    EXPECT_EQ("data", testutil::readAll(home / ".config/zenk-registry/hkey_current_user/software/"
                                               "zenk test/=value"));
    // Levels that would leave the tree are refused.
    EXPECT_EQ(nullptr, platform::RegistryKey::create(platform::RegistryRoot::CurrentUser,
                                                     "Software\\..\\..\\escape"));
    EXPECT_FALSE(key->setString("a/b", "x"));
}

TEST_F(FreshHome, ShellOpenStartsTheFileMadeExecutable) {
    fs::path marker = tmp / "started";
    fs::path script = tmp / "MRV1.exe";
    testutil::writeAll(script, "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_GT(platform::shellOpen(script.string()), 32);
    EXPECT_TRUE((fs::status(script).permissions() & fs::perms::owner_exec) != fs::perms::none);
    bool ran = false;
    for (int i = 0; i < 5000 && !ran; ++i) {
        ran = fs::exists(marker) && testutil::readAll(marker) == "ran\n";
        if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ran);
}

TEST_F(FreshHome, ShellOpenFailuresUseTheShellCodes) {
    fs::path notProgram = tmp / "MRV2.exe";
    testutil::writeAll(notProgram, std::string("MZ\x90\x00\x03", 5));
    EXPECT_EQ(platform::kShellFileNotFound, platform::shellOpen((tmp / "missing.exe").string()));
    EXPECT_EQ(platform::kShellBadFormat, platform::shellOpen(notProgram.string()));
    EXPECT_EQ(platform::kShellAccessDenied, platform::shellOpen(tmp.str()));
}

TEST_F(FreshHome, ShellOpenRefusesALinkAndLeavesItsTargetAlone) {
    fs::path script = home / "own-script";
    testutil::writeAll(script, "#!/bin/sh\nexit 0\n");
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
    fs::path link = tmp / "MRV3.exe";
    fs::create_symlink(script, link);
    EXPECT_EQ(platform::kShellAccessDenied, platform::shellOpen(link.string()));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(script).permissions() & fs::perms::all)
        << "no rights were given to what the link points to";
}

TEST(SystemFacts, LinuxIsNoWindowsVersion) {
    platform::OsVersionFacts facts = platform::osVersion();
    EXPECT_EQ(0u, facts.platformId);
    EXPECT_GT(facts.major, 0u);
    EXPECT_EQ("win undefine", osVersionName());
}

}  // namespace
