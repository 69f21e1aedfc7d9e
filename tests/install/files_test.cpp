#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/installer_files.h"
#include "platform/folders.h"
#include "temp_folder.h"

namespace {

using namespace install;
namespace fs = std::filesystem;

struct Files : ::testing::Test {
    testutil::TempFolder appData;
    testutil::TempFolder temp;
    fs::path folder() const { return appData / "Zenk"; }
};

TEST_F(Files, FirstRunCreatesTheFolderAndBothCountersHoldOne) {
    InstallerFolder installerFolder(appData.str());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(folder().string(), installerFolder.folderPath());
    EXPECT_EQ("1", installerFolder.runCount());
    EXPECT_EQ("1", testutil::readAll(folder() / "CountRun.dat"));

    std::string failCount = failCountPathOf(installerFolder.folderPath());
    EXPECT_EQ((folder() / "setuprunfail.dat").string(), failCount);
    countUnfinishedRun(failCount);
    EXPECT_EQ("1", testutil::readAll(folder() / "setuprunfail.dat"));
}

TEST_F(Files, RunCounterRewrittenFromItsLeadingNumber) {
    struct Row {
        const char* before;
        const char* after;
    };
    const Row rows[] = {{"41\n", "42"},    {"", "1"},    {"letters", "1"},
                        {"  7 runs", "8"}, {"-3", "-2"}, {"0", "1"}};
    fs::create_directory(folder());
    for (const Row& r : rows) {
        testutil::writeAll(folder() / "CountRun.dat", r.before);
        InstallerFolder installerFolder(appData.str());
        EXPECT_EQ(r.after, installerFolder.runCount()) << r.before;
        EXPECT_EQ(r.after, testutil::readAll(folder() / "CountRun.dat")) << r.before;
    }
}

TEST_F(Files, FailureCounterReadsOnlyItsFirstFourCharacters) {
    const std::pair<const char*, const char*> rows[] = {
        {"1", "2"}, {"41", "42"}, {"12345", "1235"}, {"x", "1"}, {"9999", "10000"}};
    fs::create_directory(folder());
    std::string path = (folder() / "setuprunfail.dat").string();
    for (const auto& [before, after] : rows) {
        testutil::writeAll(path, before);
        countUnfinishedRun(path);
        EXPECT_EQ(after, testutil::readAll(path)) << before;
    }
}

TEST_F(Files, RememberedPartialFileOfOursIsReusedUnchanged) {
    fs::create_directory(folder());
    const std::string remembered = (temp / "MRV12.exe").string();
    testutil::writeAll(remembered, "partial");
    testutil::writeAll(folder() / "instPath.dat", remembered + "\nsecond line");
    EXPECT_EQ(remembered, loadTargetPath(appData.str(), temp.str()));
    EXPECT_EQ("partial", testutil::readAll(remembered));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(temp.str()), fs::directory_iterator()))
        << "no new name was drawn";
}

// A remembered path that is not a partial file of ours is never written, truncated, deleted
// or started: the download begins at once in a fresh file.
TEST_F(Files, RememberedPathThatIsNotOursGetsAFreshFileAndStaysUntouched) {
    testutil::TempFolder elsewhere;
    const fs::path precious = elsewhere / "MRV12.exe";
    testutil::writeAll(precious, "someone else's");
    fs::create_directory(temp / "MRV77.exe");
    testutil::writeAll(temp / "notes.txt", "notes");
    struct Row {
        const char* what;
        std::string remembered;
    };
    std::vector<Row> rows = {
        {"outside the temporary folder", precious.string()},
        {"a folder", (temp / "MRV77.exe").string()},
        // Number 0 is never drawn, so the fresh name cannot be this one.
        {"missing (a cleaned temporary folder)", (temp / "MRV0.exe").string()},
        {"not a name the installer makes", (temp / "notes.txt").string()},
        {"a way out of the folder",
         temp.str() + "/../" + precious.parent_path().filename().string() + "/MRV12.exe"},
        {"empty", ""},
    };
#ifndef _WIN32
    fs::create_symlink(precious, temp / "MRV55.exe");
    rows.push_back({"a link in the temporary folder", (temp / "MRV55.exe").string()});
    fs::create_hard_link(precious, temp / "MRV56.exe");
    rows.push_back({"a second name of another file", (temp / "MRV56.exe").string()});
#endif
    fs::create_directory(folder());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testutil::writeAll(folder() / "instPath.dat", row.remembered);
        std::string path = loadTargetPath(appData.str(), temp.str());
        EXPECT_NE(row.remembered, path);
        EXPECT_TRUE(isOwnPartialFile(path, temp.str())) << path;
        EXPECT_EQ(0u, fs::file_size(path));
        EXPECT_EQ(path, testutil::readAll(folder() / "instPath.dat"))
            << "the fresh name is remembered";
        fs::remove(path);
    }
    EXPECT_EQ("someone else's", testutil::readAll(precious));
    EXPECT_EQ("notes", testutil::readAll(temp / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(temp / "MRV77.exe"));
}

TEST_F(Files, ATemporaryFolderThatTakesNoFileGivesNoTarget) {
    const std::string gone = (temp / "removed").string();
    EXPECT_EQ("", loadTargetPath(appData.str(), gone));
    EXPECT_EQ("", makeTempSetupName(gone));
    EXPECT_FALSE(fs::exists(folder() / "instPath.dat")) << "nothing to remember";
}

TEST_F(Files, NewTargetIsAnEmptyMrvExeRememberedUntilTheRunEnds) {
    std::string path = loadTargetPath(appData.str(), temp.str());
    fs::path target(path);
    EXPECT_EQ(fs::path(temp.str()), target.parent_path());
    EXPECT_EQ("MRV", target.filename().string().substr(0, 3));
    EXPECT_EQ(".exe", target.extension().string());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(0u, fs::file_size(target));
    EXPECT_EQ(path, testutil::readAll(folder() / "instPath.dat"));  // no line end

    deleteInstPathFile(appData.str());
    EXPECT_FALSE(fs::exists(folder() / "instPath.dat"));
    deleteInstPathFile(appData.str());  // a missing file is no error

    std::string next = loadTargetPath(appData.str(), temp.str());
    EXPECT_NE(path, next);
}

TEST_F(Files, TempNameGetsASeparatorAndNeverTruncatesAnExistingExe) {
    std::string folderText = temp.str();
    while (!folderText.empty() && folderText.back() == platform::pathSeparator()) {
        folderText.pop_back();
    }
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) names.push_back(makeTempSetupName(folderText));
    // The system's ".tmp" names only reserved the numbers: none is left behind.
    for (const auto& entry : fs::directory_iterator(temp.str()))
        EXPECT_EQ(".exe", entry.path().extension().string()) << entry.path();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(fs::path(temp.str()), fs::path(names[i]).parent_path()) << names[i];
        for (std::size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
    }
    // Someone's file with a name the system might hand out again keeps its bytes.
    testutil::writeAll(names[0], "keep");
    fs::remove(fs::path(names[0]).replace_extension(".tmp"));
    for (int i = 0; i < 5; ++i) makeTempSetupName(folderText);
    EXPECT_EQ("keep", testutil::readAll(names[0]));
}

TEST_F(Files, EmptyRememberedPathDrawsAFreshName) {
    fs::create_directory(folder());
    testutil::writeAll(folder() / "instPath.dat", "");
    std::string path = loadTargetPath(appData.str(), temp.str());
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(Files, AccessorsWithoutAnObject) {
    EXPECT_EQ("", folderPathOf(nullptr));
    EXPECT_EQ("1", runCountOf(nullptr));
}

}  // namespace
