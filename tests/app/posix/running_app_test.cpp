// The running-messenger check against real processes: copies of sleep started under chosen
// names, so the kernel lists them exactly as it would list the messenger.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/running_app.h"
#include "platform/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class NamedSleeps : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zenk-proc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Names unique to this test process, so parallel runs never see each other's.
        tag_ = std::to_string(getpid());
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    std::string name(const std::string& stem) const { return stem + tag_ + ".exe"; }

    pid_t start(const std::string& exeName) {
        fs::path exe = fs::path(dir_) / exeName;
        if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
        std::string path = exe.string();
        std::string seconds = "60";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        children_.push_back(pid);
        // The name is the exec'd file's once the child has passed exec.
        for (int i = 0; i < 200 && !listed(pid, exeName); ++i) usleep(5000);
        return pid;
    }

    static bool listed(pid_t pid, const std::string& exeName) {
        bool found = false;
        platform::walkProcesses([&](platform::ProcessId id, const char* n) {
            if (id == static_cast<platform::ProcessId>(pid) && exeName == n) found = true;
            return !found;
        });
        return found;
    }

    // Reaps a child that was killed; true when SIGKILL ended it.
    bool killedBySigkill(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return false;
        std::erase(children_, pid);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Running, not a zombie waiting to be reaped (which the listing leaves out).
    static bool stillRunning(pid_t pid) {
        bool running = false;
        platform::walkProcesses([&](platform::ProcessId id, const char*) {
            running = id == static_cast<platform::ProcessId>(pid);
            return !running;
        });
        return running;
    }

    std::string dir_;
    std::string tag_;
    std::vector<pid_t> children_;
};

TEST_F(NamedSleeps, FindsAProcessByItsExactNameOnly) {
    std::string exe = name("zk");
    pid_t pid = start(exe);
    ASSERT_TRUE(listed(pid, exe));
    EXPECT_TRUE(app::isProcessRunning(exe.c_str()));

    std::string upper = exe;
    upper[0] = 'Z';
    const std::string misses[] = {upper, exe.substr(1), exe + "x", exe.substr(0, exe.size() - 1)};
    for (const auto& miss : misses) {
        EXPECT_FALSE(app::isProcessRunning(miss.c_str())) << miss;
        EXPECT_FALSE(app::killProcessByName(miss.c_str())) << miss;
    }
    EXPECT_TRUE(stillRunning(pid));
}

TEST_F(NamedSleeps, NamesLongerThanTheKernelsCommandNameAreMatchedWhole) {
    std::string exe = name("zenk-messenger-long-");
    ASSERT_GT(exe.size(), 15u);
    pid_t pid = start(exe);
    EXPECT_TRUE(app::isProcessRunning(exe.c_str()));
    // The cut command name alone is not the executable's name.
    EXPECT_FALSE(app::isProcessRunning(exe.substr(0, 15).c_str()));
    EXPECT_TRUE(app::killProcessByName(exe.c_str()));
    EXPECT_TRUE(killedBySigkill(pid));
}

TEST_F(NamedSleeps, KillsOnlyTheFirstOfTwoAndClearsTheLastError) {
    std::string exe = name("zk");
    pid_t a = start(exe);
    pid_t b = start(exe);
    platform::setLastError(1234);
    ASSERT_TRUE(app::killProcessByName(exe.c_str()));
    EXPECT_EQ(platform::lastError(), 0u);
    for (int i = 0; i < 200 && stillRunning(a) && stillRunning(b); ++i) usleep(5000);
    int alive = int(stillRunning(a)) + int(stillRunning(b));
    EXPECT_EQ(alive, 1);
    // One is left, so the name is still found, and a second call ends it too.
    EXPECT_TRUE(app::isProcessRunning(exe.c_str()));
    EXPECT_TRUE(app::killProcessByName(exe.c_str()));
    EXPECT_TRUE(killedBySigkill(a));
    EXPECT_TRUE(killedBySigkill(b));
    EXPECT_FALSE(app::isProcessRunning(exe.c_str()));
}

TEST_F(NamedSleeps, ARefusedTerminationLeavesAccessDeniedAndAsksTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
    std::string exe = name("zk");
    pid_t target = start(exe);
    // The check runs in a child that has given up root, so it may not kill the target.
    pid_t checker = fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        if (!app::isProcessRunning(exe.c_str())) _exit(11);
        if (app::killProcessByName(exe.c_str())) _exit(12);
        if (platform::lastError() != 5) _exit(13);
        std::string box;
        app::closeRunningMessenger(
            [&](const char* text, const char* caption) {
                box += std::string(caption) + "/" + text;
            },
            exe.c_str());
        if (box != "Attention/Close Zenk") _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(stillRunning(target));
}

TEST_F(NamedSleeps, TheStartUpCheckEndsAMessengerWithoutAsking) {
    std::string exe = name("zk");
    pid_t pid = start(exe);
    int boxes = 0;
    app::closeRunningMessenger([&](const char*, const char*) { ++boxes; }, exe.c_str());
    EXPECT_EQ(boxes, 0);
    EXPECT_TRUE(killedBySigkill(pid));
}

TEST(Terminate, UnknownAndUnsafeIdsAreRefused) {
    // 0 and ids beyond a pid would reach process groups or every process through kill().
    for (platform::ProcessId id : {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        platform::setLastError(0);
        EXPECT_FALSE(app::terminateProcessById(id)) << id;
        EXPECT_EQ(platform::lastError(), 87u) << id;
    }
}

}  // namespace
