#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "env_home.h"
#include "install/events.h"
#include "install/install_controller.h"
#include "install/install_settings.h"
#include "install/installer_context.h"
#include "install_doubles.h"
#include "platform/registry.h"
#include "platform/testing/virtual_loop.h"
#include "temp_folder.h"

namespace {

using namespace install;
using testutil::DownloadStep;
namespace fs = std::filesystem;

const std::string kAction = "record stat.user.action ";

struct Run : ::testing::Test {
    platform::testing::ScopedVirtualLoop loop;
    testutil::TempFolder appData;
    testutil::TempFolder temp;
    testutil::Journal journal;
    testutil::RecordingView view{journal};
    testutil::ScriptedDownloader downloader;
    InstallSettings settings;
    std::atomic<int> clientsAlive{0};
    std::atomic<int> liveSpans{0};
    testutil::RecordingClient* client = nullptr;
    std::vector<std::string> launches;
    std::vector<int> launchResults{33};
    bool trusted = false;
    bool sse2 = true;
    // Unset: a build that names no publisher. Set: what the publisher's signature check says.
    std::optional<bool> publisherSigned;
    std::unique_ptr<InstallerContext> context;

    std::unique_ptr<InstallerParts> parts() {
        auto p = std::make_unique<InstallerParts>();
        auto c = std::make_unique<testutil::RecordingClient>(journal, clientsAlive, liveSpans);
        client = c.get();
        p->client = std::move(c);
        p->settings = &settings;
        p->runDownload = downloader.runner();
        p->launch = [this](const std::string& path) {
            std::size_t i = launches.size();
            launches.push_back(path);
            return launchResults[std::min(i, launchResults.size() - 1)];
        };
        p->trusted = [this](const std::string&) { return trusted; };
        if (publisherSigned)
            p->publisherSigned = [this](const std::string&) { return *publisherSigned; };
        p->hasSse2 = [this] { return sse2; };
        // Pauses are recorded, not taken: the launch pause and the shutdown pause.
        p->sleep = [this](std::uint32_t ms) { journal.add("sleep " + std::to_string(ms)); };
        p->osName = "Windows XP ";
        p->appData = appData.str();
        p->tempFolder = temp.str();
        p->statHost = "stats.test";
        p->downloadHost = "download.test";
        return p;
    }

    void startContext() { context = std::make_unique<InstallerContext>(&view, parts()); }

    InstallController& controller() {
        EXPECT_NE(nullptr, context->controller());
        return *context->controller();
    }

    // Lets the download thread post its result, then the 1000 ms poll take it.
    void finishDownload() {
        ASSERT_TRUE(testutil::eventually([&] { return controller().pendingResults() > 0; }));
        loop->advance(1000);
    }
    void finishLaunch() {
        ASSERT_TRUE(testutil::eventually([&] { return controller().launchFinished(); }));
        loop->advance(300);
    }

    // The window's part of closing, then the window object going away.
    void destroyWindow() {
        context->onWindowDestroying(view.failed, view.succeeded);
        context.reset();
    }

    std::vector<std::string> since(const std::string& first) const {
        auto lines = journal.lines();
        auto it = std::find(lines.begin(), lines.end(), first);
        return std::vector<std::string>(it, lines.end());
    }
};

TEST_F(Run, NormalRunReportsEveryEventInOrder) {
    sse2 = false;
    startContext();
    context->onSettingsReceived();
    client->stopWatchdog();
    finishDownload();
    ASSERT_EQ(1u, client->checks.size());
    client->answer([](FileCheckTarget* t) { t->onCheckVerdict(true); });
    finishLaunch();
    destroyWindow();

    const std::string hash = "da552dbd3d0c7d38670073adac746774";  // md5("setup program")
    const std::vector<std::string> want = {
        "configure 296 stats.test 9080 245 name",
        "start",
        "settings receiver",
        kAction + "install.run",
        "command 0 0",
        "begin timing stat.user.action",
        "command 23 0",
        "record stat.session.info install.sse2supported.false",
        "command 130 0",
        "check [" + hash + "] zenk_setup.exe",
        kAction + "install.resultMD5.1",
        "view succeeded",
        "end timing fileLoadedTime",
        kAction + "install.downloadOk",
        "command 1 0",
        "sleep 200",
        "view launched",
        kAction + "install.runBigInstaller",
        "command 10 0",
        "view close",
        "shutdown",
        "sleep 1000",
        "client deleted",
    };
    EXPECT_EQ(want, journal.lines());
    EXPECT_EQ(100, view.lastPercent);
    ASSERT_EQ(1u, launches.size());
    EXPECT_EQ(downloader.jobs().at(0).localPath, launches[0]);
    // The good download removed the unfinished-run counter and the remembered path.
    EXPECT_FALSE(fs::exists(appData / "Zenk" / "setuprunfail.dat"));
    EXPECT_FALSE(fs::exists(appData / "Zenk" / "instPath.dat"));
    EXPECT_EQ("1", testutil::readAll(appData / "Zenk" / "CountRun.dat"));
    EXPECT_EQ(0, clientsAlive.load());
    EXPECT_EQ(0, liveSpans.load());
}

TEST_F(Run, UnreachableServerStartsTheDownloadAtTheFirstWatchdogTickWithDefaults) {
    startContext();
    loop->advance(11999);
    EXPECT_EQ(nullptr, context->controller());
    EXPECT_TRUE(downloader.jobs().empty());
    loop->advance(1);
    ASSERT_NE(nullptr, context->controller());
    ASSERT_TRUE(downloader.waitFinished(1));
    auto job = downloader.jobs().at(0);
    EXPECT_EQ("download.test", job.host);
    EXPECT_EQ("/bt/_win_int/zenk_setup.exe", job.urlPath);
    EXPECT_EQ(0, journal.count(kAction + "install.run"));
    // The remembered path is the download's file while the run goes on.
    EXPECT_EQ("1", testutil::readAll(appData / "Zenk" / "setuprunfail.dat"));
}

TEST_F(Run, FirstSettingsServeTheFirstDownloadAndLaterOnesTheNextRun) {
    settings.onSetting("installer.serverName", "first.test");
    settings.onSetting("installer.fileUrl", "/first.exe");
    DownloadStep bad;
    bad.content = "tampered";
    downloader.add(bad);
    startContext();
    context->onSettingsReceived();
    ASSERT_TRUE(downloader.waitFinished(1));
    settings.onSetting("installer.serverName", "second.test");
    settings.onSetting("installer.fileUrl", "/second.exe");
    finishDownload();
    client->answer([](FileCheckTarget* t) { t->onCheckVerdict(false); });
    ASSERT_TRUE(downloader.waitFinished(2));
    auto jobs = downloader.jobs();
    EXPECT_EQ("first.test", jobs[0].host);
    EXPECT_EQ("/first.exe", jobs[0].urlPath);
    EXPECT_EQ("second.test", jobs[1].host);
    EXPECT_EQ("/second.exe", jobs[1].urlPath);
}

TEST_F(Run, LateSettingsRecordTheRunButMakeNoSecondController) {
    startContext();
    loop->advance(12000);
    InstallController* first = context->controller();
    ASSERT_NE(nullptr, first);
    context->onSettingsReceived();
    context->onReconnect();
    EXPECT_EQ(first, context->controller());
    EXPECT_EQ(1, journal.count(kAction + "install.run"));
    EXPECT_EQ(1, journal.count("command 0 0"));
    EXPECT_EQ(1, journal.count("command 23 0"));
    ASSERT_TRUE(downloader.waitFinished(1));
    EXPECT_EQ(1u, downloader.jobs().size());
}

TEST_F(Run, RejectedFilesAreDownloadedAgainToFreshNamesAndNeverLaunched) {
    struct Row {
        const char* reloadCount;
        std::size_t downloads;
    };
    for (const Row& row : {Row{"3", 3}, Row{"1", 1}, Row{"0", 1}, Row{"-4", 1}}) {
        SCOPED_TRACE(row.reloadCount);
        journal.clear();
        launches.clear();
        settings.onSetting("install.reloadCount", row.reloadCount);
        sse2 = false;  // asked again by every run
        startContext();
        context->onSettingsReceived();
        client->stopWatchdog();
        for (std::size_t i = 0; i < row.downloads; ++i) {
            finishDownload();
            client->answer([](FileCheckTarget* t) { t->onCheckVerdict(false); });
        }
        EXPECT_EQ(0u, loop->activeTimers());
        auto jobs = downloader.jobs();
        ASSERT_EQ(row.downloads, jobs.size());
        std::set<std::string> names;
        for (auto& j : jobs) names.insert(j.localPath);
        EXPECT_EQ(row.downloads, names.size());
        for (auto& name : names) EXPECT_FALSE(fs::exists(name)) << "a rejected file goes";
        EXPECT_EQ(static_cast<int>(row.downloads), journal.count(kAction + "install.resultMD5.0"));
        EXPECT_EQ(static_cast<int>(row.downloads),
                  journal.count("record stat.session.info install.sse2supported.false"));
        EXPECT_EQ(static_cast<int>(row.downloads), journal.count("command 130 0"));
        EXPECT_TRUE(launches.empty());
        const std::vector<std::string> tail = {
            "view failed",
            "fail timing fileLoadedTime",
            kAction + "install.error_getexe.Windows XP ",
            "command 3 0",
            std::string("message Error: ") + kTextServerUnavailable,
            "dismissed",
            "view close",
        };
        EXPECT_EQ(tail, since("view failed"));
        EXPECT_EQ(0, journal.count(kAction + "install.downloadOk"));
        destroyWindow();
        EXPECT_EQ(0, journal.count("command 2 0"));
        // Start the next row from a clean slate.
        downloader = testutil::ScriptedDownloader();
    }
}

TEST_F(Run, FailedDownloadsShowTheirMessages) {
    struct Row {
        std::int32_t result;
        bool noInternet;
        std::vector<std::string> messages;
    };
    const std::string unavailable = std::string("message Error: ") + kTextServerUnavailable;
    const std::vector<Row> rows = {
        {8, true, {std::string("message Error: ") + kTextNoInternet, unavailable}},
        {25, false, {std::string("message Error: ") + kTextDiskFull}},
        {18, false, {unavailable}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        journal.clear();
        downloader = testutil::ScriptedDownloader();
        DownloadStep step;
        step.result = row.result;
        step.noInternet = row.noInternet;
        step.percent = 0;
        downloader.add(step);
        startContext();
        context->onSettingsReceived();
        client->stopWatchdog();
        finishDownload();
        std::vector<std::string> messages;
        for (auto& l : journal.lines()) {
            if (l == "dismissed") continue;
            if (l.rfind("message ", 0) == 0) messages.push_back(l);
        }
        EXPECT_EQ(row.messages, messages);
        EXPECT_EQ(1, journal.count("command 3 0"));
        EXPECT_EQ(1, journal.count("view close"));
        EXPECT_TRUE(client->checks.empty());
        // The failed run stays counted.
        EXPECT_TRUE(fs::exists(appData / "Zenk" / "setuprunfail.dat"));
        destroyWindow();
    }
}

TEST_F(Run, TicksInsideTheNoInternetBoxWaitUntilItIsDismissed) {
    DownloadStep step;
    step.result = 8;
    step.noInternet = true;
    step.holdUntilReleased = true;
    downloader.add(step);
    startContext();
    context->onSettingsReceived();
    client->stopWatchdog();
    // The notice is up before the result arrives; the result lands while the box is open.
    bool nested = false;
    view.whileShown = [&] {
        if (nested) return;
        nested = true;
        downloader.release();
        ASSERT_TRUE(testutil::eventually([&] { return controller().pendingResults() > 0; }));
        loop->advance(3000);
        EXPECT_EQ(0, journal.count("view close"));
    };
    ASSERT_TRUE(testutil::eventually([&] { return downloader.jobs().size() == 1; }));
    // The downloader has not returned yet, but has said there is no Internet.
    loop->advance(1000);
    EXPECT_TRUE(nested);
    loop->advance(1000);
    const std::vector<std::string> want = {
        std::string("message Error: ") + kTextNoInternet,
        "dismissed",
        std::string("message Error: ") + kTextNoInternet,
        "dismissed",
        "view failed",
        "fail timing fileLoadedTime",
        kAction + "install.error_getexe.Windows XP ",
        "command 3 0",
        std::string("message Error: ") + kTextServerUnavailable,
        "dismissed",
        "view close",
    };
    EXPECT_EQ(want, since(want.front()));
}

TEST_F(Run, LaunchResultsAroundThirtyTwo) {
    struct Row {
        std::vector<int> results;
        std::size_t tries;
        bool started;
    };
    const std::vector<Row> rows = {
        {{33}, 1, true},
        {{32}, 1, false},
        {{2, 5, 40}, 3, true},
        {{2}, 50, false},  // bounded: the last answer is reported after 50 tries
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.results.front());
        journal.clear();
        launches.clear();
        launchResults = row.results;
        downloader = testutil::ScriptedDownloader();
        startContext();
        context->onSettingsReceived();
        client->stopWatchdog();
        finishDownload();
        client->answer([](FileCheckTarget* t) { t->onCheckVerdict(true); });
        finishLaunch();
        EXPECT_EQ(row.tries, launches.size());
        EXPECT_EQ(row.started ? 1 : 0, journal.count("view launched"));
        // A started program runs from its file; one that never started leaves nothing.
        EXPECT_EQ(row.started, fs::exists(downloader.jobs().at(0).localPath));
        if (row.started) {
            EXPECT_EQ(1, journal.count(kAction + "install.runBigInstaller"));
            EXPECT_EQ(1, journal.count("command 10 0"));
            EXPECT_EQ(0, journal.count("command 11 0"));
        } else {
            EXPECT_EQ(1, journal.count(kAction + "install.runBigInstallerErr"));
            EXPECT_EQ(1, journal.count("command 11 0"));
            EXPECT_EQ(1, journal.count(std::string("message ") + kCaptionLaunchFailed + ": " +
                                       kTextLaunchFailed));
        }
        EXPECT_EQ("view close", journal.lines().back());
        EXPECT_EQ(0u, loop->activeTimers());
        destroyWindow();
        EXPECT_EQ(0, journal.count("command 2 0"));
    }
}

TEST_F(Run, UncheckableFileStartsOnlyWhenSigned) {
    for (bool signedFile : {true, false}) {
        SCOPED_TRACE(signedFile);
        journal.clear();
        launches.clear();
        trusted = signedFile;
        downloader = testutil::ScriptedDownloader();
        startContext();
        context->onSettingsReceived();
        client->stopWatchdog();
        // No session: the client fails the check at once.
        client->answerAtOnce = [](FileCheckTarget* t) {
            t->onCheckImpossible(NoVerdict::NotGiven);
        };
        finishDownload();
        EXPECT_EQ(0, journal.count(kAction + "install.resultMD5.1"));
        EXPECT_EQ(1, journal.count(kAction + "install.downloadOk"));
        EXPECT_EQ(signedFile, fs::exists(downloader.jobs().at(0).localPath))
            << "a refused program is not left in the temporary folder";
        if (signedFile) {
            finishLaunch();
            EXPECT_EQ(1u, launches.size());
            EXPECT_EQ(1, journal.count(kAction + "install.runBigInstaller"));
        } else {
            EXPECT_TRUE(launches.empty());
            EXPECT_EQ(1, journal.count(kAction + "install.runBigInstallerErr"));
            EXPECT_EQ(1, journal.count("command 11 0"));
            EXPECT_TRUE(view.failed);  // a run whose program was not started did not succeed
        }
        EXPECT_EQ("view close", journal.lines().back());
        destroyWindow();
    }
}

TEST_F(Run, ATemporaryFolderThatTakesNoFileSaysSoAtOnce) {
    auto p = parts();
    p->tempFolder = (temp / "removed").string();  // as a cleaned-up temporary folder can be
    context = std::make_unique<InstallerContext>(&view, std::move(p));
    context->onSettingsReceived();
    client->stopWatchdog();
    loop->advance(1000);
    EXPECT_TRUE(downloader.jobs().empty()) << "no download without a file to put it in";
    const std::vector<std::string> tail = {
        "view failed",
        "fail timing fileLoadedTime",
        kAction + "install.error_getexe.Windows XP ",
        "command 3 0",
        std::string("message Error: ") + kTextTempFolder,
        "dismissed",
        "view close",
    };
    EXPECT_EQ(tail, since("view failed"));
    destroyWindow();
}

// The server restarted for a moment around the check: the check is sent again every second
// while the client reconnects, and the verdict that comes once the session is back decides.
// A server that stays away past the retry window leaves the file unchecked after all.
TEST_F(Run, ACheckWhileTheServerIsAwayIsSentAgainUntilTheSessionIsBack) {
    for (bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack);
        journal.clear();
        launches.clear();
        downloader = testutil::ScriptedDownloader();
        startContext();
        context->onSettingsReceived();
        client->stopWatchdog();
        client->answerAtOnce = [](FileCheckTarget* t) {
            t->onCheckImpossible(NoVerdict::ServerAway);
        };
        finishDownload();
        const std::string check = "check [da552dbd3d0c7d38670073adac746774] zenk_setup.exe";
        EXPECT_EQ(1, journal.count(check));
        EXPECT_TRUE(controller().retryingCheck());
        loop->advance(InstallController::kCheckRetryPeriodMs - 1);
        EXPECT_EQ(1, journal.count(check));
        loop->advance(1);
        EXPECT_EQ(2, journal.count(check));
        if (comesBack) {
            // Some seconds later the session is back and the next send gets its answer.
            loop->advance(InstallController::kCheckRetryPeriodMs * 10);
            EXPECT_EQ(12, journal.count(check));
            client->answerAtOnce = nullptr;
            client->checks.clear();
            loop->advance(InstallController::kCheckRetryPeriodMs);
            EXPECT_EQ(13, journal.count(check));
            EXPECT_FALSE(controller().retryingCheck());
            client->answer([](FileCheckTarget* t) { t->onCheckVerdict(true); });
            EXPECT_EQ(1, journal.count(kAction + "install.resultMD5.1"));
            finishLaunch();
            EXPECT_EQ(1u, launches.size());
            EXPECT_FALSE(view.failed);
        } else {
            loop->advance(InstallController::kCheckRetryWindowMs);
            EXPECT_FALSE(controller().retryingCheck());
            const int sent = journal.count(check);
            // The first send, then one a second until the window has passed.
            const int perWindow = static_cast<int>(InstallController::kCheckRetryWindowMs /
                                                   InstallController::kCheckRetryPeriodMs);
            EXPECT_EQ(sent, 1 + perWindow);
            EXPECT_TRUE(launches.empty());  // unchecked and unsigned: refused
            EXPECT_EQ(1, journal.count(kAction + "install.runBigInstallerErr"));
            EXPECT_TRUE(view.failed);
            loop->advance(InstallController::kCheckRetryWindowMs);
            EXPECT_EQ(sent, journal.count(check));
        }
        destroyWindow();
        view.failed = view.succeeded = false;
    }
}

// A build that names a publisher starts a program only with that publisher's signature,
// whatever the server said: a confirmed file without it is refused, and so is an unchecked
// one that carries some other trusted signature.
TEST_F(Run, ANamedPublisherHasTheLastWordOverEveryLaunch) {
    const struct {
        const char* label;
        bool confirmed;  // the server's verdict (else the check could not be made)
        bool trustedSignature;
        bool publisher;
        bool started;
    } cases[] = {
        {"confirmed, publisher's", true, true, true, true},
        {"confirmed, not the publisher's", true, true, false, false},
        {"unchecked, publisher's", false, true, true, true},
        {"unchecked, other trusted signer", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        journal.clear();
        launches.clear();
        view.failed = view.succeeded = false;
        trusted = c.trustedSignature;
        publisherSigned = c.publisher;
        downloader = testutil::ScriptedDownloader();
        startContext();
        context->onSettingsReceived();
        client->stopWatchdog();
        const bool confirmed = c.confirmed;
        client->answerAtOnce = [confirmed](FileCheckTarget* t) {
            if (confirmed)
                t->onCheckVerdict(true);
            else
                t->onCheckImpossible(NoVerdict::NotGiven);
        };
        finishDownload();
        if (c.started) {
            finishLaunch();
            EXPECT_EQ(1u, launches.size());
            EXPECT_EQ(1, journal.count(kAction + "install.runBigInstaller"));
            EXPECT_FALSE(view.failed);
        } else {
            EXPECT_TRUE(launches.empty());
            EXPECT_EQ(1, journal.count(kAction + "install.runBigInstallerErr"));
            EXPECT_TRUE(view.failed);
        }
        destroyWindow();
    }
}

TEST_F(Run, UnreadableDownloadIsSentWithAnEmptyHash) {
    DownloadStep step;
    step.result = 0;
    downloader.add(step);
    startContext();
    context->onSettingsReceived();
    client->stopWatchdog();
    ASSERT_TRUE(downloader.waitFinished(1));
    fs::remove(downloader.jobs().at(0).localPath);
    finishDownload();
    EXPECT_EQ(1, journal.count("check [] zenk_setup.exe"));
}

TEST_F(Run, CommandTwoOnlyWhenTheWindowDiesWithoutAnOutcome) {
    DownloadStep slow;
    slow.holdUntilReleased = true;
    downloader.add(slow);
    startContext();
    context->onSettingsReceived();
    client->stopWatchdog();
    loop->advance(3000);
    EXPECT_EQ(0, journal.count("command 2 0"));
    context->onWindowDestroying(view.failed, view.succeeded);
    EXPECT_EQ(1, journal.count("command 2 0"));
    downloader.release();
    context.reset();
    EXPECT_EQ(1, downloader.finished());
}

TEST_F(Run, DownloadThreadOutlivingTheShutdownWaitTouchesNothingFreed) {
    DownloadStep stuck;
    stuck.holdUntilReleased = true;
    stuck.records = {{"stat.user.action", "install.error.late"}};
    downloader.add(stuck);
    auto p = parts();
    p->downloadWaitMs = 20;
    context = std::make_unique<InstallerContext>(&view, std::move(p));
    context->onSettingsReceived();
    client->stopWatchdog();
    context->onWindowDestroying(false, false);
    context.reset();  // waits 20 ms, then lets the thread go on by itself
    EXPECT_EQ(0, clientsAlive.load());
    downloader.release();
    ASSERT_TRUE(downloader.waitFinished(1));
    // The late record went nowhere: the client was gone.
    EXPECT_EQ(0, journal.count(kAction + "install.error.late"));
    ASSERT_TRUE(
        testutil::eventually([&] { return !fs::exists(appData / "Zenk" / "instPath.dat"); }));
}

TEST_F(Run, PollsTakeTheirResultsOnlyWhenTheirPeriodIsUp) {
    startContext();
    context->onSettingsReceived();
    client->stopWatchdog();
    ASSERT_TRUE(testutil::eventually([&] { return controller().pendingResults() > 0; }));
    loop->advance(999);
    EXPECT_TRUE(client->checks.empty());
    loop->advance(1);
    ASSERT_EQ(1u, client->checks.size());
    client->answer([](FileCheckTarget* t) { t->onCheckVerdict(true); });
    ASSERT_TRUE(testutil::eventually([&] { return controller().launchFinished(); }));
    loop->advance(299);
    EXPECT_EQ(0, journal.count(kAction + "install.runBigInstaller"));
    loop->advance(1);
    EXPECT_EQ(1, journal.count(kAction + "install.runBigInstaller"));
}

TEST_F(Run, ClosingBoxIsShownOnceWhileTimersTickInsideIt) {
    struct Row {
        std::int32_t downloadResult;
        int launchResult;
        const char* command;
        std::string box;
    };
    const std::vector<Row> rows = {
        {18, 33, "command 3 0", std::string("message Error: ") + kTextServerUnavailable},
        {0, 32, "command 11 0",
         std::string("message ") + kCaptionLaunchFailed + ": " + kTextLaunchFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        journal.clear();
        downloader = testutil::ScriptedDownloader();
        DownloadStep step;
        step.result = row.downloadResult;
        downloader.add(step);
        launchResults = {row.launchResult};
        // The user leaves the first box open for a while; the polls keep ticking in its loop.
        bool open = false;
        view.whileShown = [&] {
            if (open) return;
            open = true;
            loop->advance(3000);
        };
        startContext();
        context->onSettingsReceived();
        client->stopWatchdog();
        finishDownload();
        if (row.downloadResult == 0) {
            client->answer([](FileCheckTarget* t) { t->onCheckVerdict(true); });
            finishLaunch();
        }
        EXPECT_EQ(1, journal.count(row.command));
        EXPECT_EQ(1, journal.count(row.box));
        EXPECT_EQ(1, journal.count("view close"));
        view.whileShown = nullptr;
        destroyWindow();
    }
}

TEST_F(Run, OverwriteIsReportedBetweenTheRunAndTheLoadTiming) {
    const char* const appPaths =
        "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zenk.exe";
    testutil::ScopedEnv env;
#ifndef _WIN32
    testutil::TempFolder config;
    env.set("XDG_CONFIG_HOME", config.str());
#endif
    ASSERT_NE(nullptr,
              platform::RegistryKey::create(platform::RegistryRoot::LocalMachine, appPaths));
    startContext();
    context->onSettingsReceived();
    client->stopWatchdog();
    const std::vector<std::string> want = {
        kAction + "install.run",         "command 0 0",  kAction + "install.overwrite",
        "begin timing stat.user.action", "command 23 0",
    };
    auto lines = since(want.front());
    lines.resize(std::min(lines.size(), want.size()));
    EXPECT_EQ(want, lines);
    destroyWindow();
    platform::RegistryKey::removeKey(platform::RegistryRoot::LocalMachine, appPaths);
}

TEST_F(Run, ShutdownDeletesTheClientBeforeTheControllerWaitsForTheDownload) {
    DownloadStep slow;
    slow.holdUntilReleased = true;
    downloader.add(slow);
    auto p = parts();
    p->downloadWaitMs = 5000;
    context = std::make_unique<InstallerContext>(&view, std::move(p));
    context->onSettingsReceived();
    client->stopWatchdog();
    context->onWindowDestroying(false, false);
    // The download ends only once the client is gone: a controller deleted first would have
    // to give up on its wait and leave the thread running.
    std::thread releaser([&] {
        testutil::eventually([&] { return clientsAlive.load() == 0; });
        downloader.release();
    });
    context.reset();
    releaser.join();
    EXPECT_EQ(1, downloader.finished());
    const std::vector<std::string> want = {"command 2 0", "shutdown", "sleep 1000",
                                           "client deleted"};
    EXPECT_EQ(want, since("command 2 0"));
}

}  // namespace
