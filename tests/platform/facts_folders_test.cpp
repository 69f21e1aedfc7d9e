#include <gtest/gtest.h>

#include "platform/shell.h"
#include "platform/sysinfo.h"

namespace {

TEST(PlatformFacts, Sse2OnThisProcessor) {
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_TRUE(platform::hasSse2());
#else
    GTEST_SKIP() << "not an x86 processor";
#endif
}

#ifdef _WIN32
TEST(PlatformFacts, WindowsReportsAnNtVersion) {
    platform::OsVersionFacts facts = platform::osVersion();
    EXPECT_EQ(2u, facts.platformId);
    EXPECT_GE(facts.major, 5u);
}
#endif

TEST(PlatformFacts, ShellOpenOfAMissingFileIsFileNotFound) {
    EXPECT_EQ(platform::kShellFileNotFound,
              platform::shellOpen("zenk-no-such-folder/zenk-no-such-setup.exe"));
}

}  // namespace

#include <filesystem>

#include "install/temp_folder.h"
#include "platform/folders.h"

namespace {

TEST(PlatformFolders, SystemFoldersAndUniqueNames) {
    std::string appData = platform::appDataFolder();
    ASSERT_FALSE(appData.empty());
    EXPECT_TRUE(std::filesystem::is_directory(appData));
    std::string tmp = platform::tempFolder();
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(platform::pathSeparator(), tmp.back());

    testutil::TempFolder dir;
    std::string a = platform::uniqueTempName(dir.str(), "MRVL");
    std::string b = platform::uniqueTempName(dir.str() + platform::pathSeparator(), "MRVL");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    std::filesystem::path pa(a);
    EXPECT_EQ("MRV", pa.filename().string().substr(0, 3));
    EXPECT_NE('L', pa.filename().string()[3]);  // only three letters of the prefix
    EXPECT_EQ(".tmp", pa.extension().string());
    EXPECT_TRUE(std::filesystem::exists(pa));
    EXPECT_EQ("", platform::uniqueTempName((dir / "missing").string(), "MRV"));

    std::string fresh = (dir / "new.exe").string();
    EXPECT_TRUE(platform::createNewFile(fresh));
    EXPECT_FALSE(platform::createNewFile(fresh));
}

}  // namespace
