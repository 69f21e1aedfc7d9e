// The POSIX services under the Linux installer's shell: the single-instance lock and socket,
// and stop requests delivered through the loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/loop.h"
#include "platform/signals.h"
#include "platform/single_instance.h"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
    TempFolder() {
        char tmpl[] = "/tmp/zenk-run-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempFolder() { fs::remove_all(path); }
    std::string path;
};

TEST(SingleInstance, SecondStartAsksTheFirstToShowAndAThirdMayRunAfterIt) {
    TempFolder dir;
    auto first = std::make_unique<platform::SingleInstance>();
    ASSERT_EQ(first->acquire("zenk-installer", dir.path), platform::SingleInstance::Outcome::First);
    ASSERT_GE(first->listenHandle(), 0);
    EXPECT_FALSE(first->takeShowRequest());  // nobody asked yet

    platform::SingleInstance second;
    EXPECT_EQ(second.acquire("zenk-installer", dir.path),
              platform::SingleInstance::Outcome::Notified);
    EXPECT_EQ(second.listenHandle(), -1);
    EXPECT_TRUE(first->takeShowRequest());

    first.reset();
    EXPECT_FALSE(fs::exists(dir.path + "/zenk-installer.sock"));
    platform::SingleInstance third;
    EXPECT_EQ(third.acquire("zenk-installer", dir.path), platform::SingleInstance::Outcome::First);
}

TEST(SingleInstance, AStaleSocketDoesNotStopAStartAndOtherTalkIsNoShowRequest) {
    TempFolder dir;
    std::string sockPath = dir.path + "/zenk-installer.sock";
    {
        // What a killed instance leaves: a bound socket file that nobody listens on.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sockPath.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    platform::SingleInstance one;
    ASSERT_EQ(one.acquire("zenk-installer", dir.path), platform::SingleInstance::Outcome::First);

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(fd, "hello\n", 6, 0), 6);
    close(fd);
    EXPECT_FALSE(one.takeShowRequest());
}

TEST(SingleInstance, RuntimeFolderComesFromTheEnvironmentOrIsPrivate) {
    TempFolder dir;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string keep = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    EXPECT_EQ(platform::userRuntimeFolder(), dir.path);

    unsetenv("XDG_RUNTIME_DIR");
    std::string fallback = platform::userRuntimeFolder();
    ASSERT_FALSE(fallback.empty());
    struct stat st {};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, geteuid());
    if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(StopRequests, ASignalReachesTheLoopAsAReadableHandle) {
    int handle = platform::watchStopRequests();
    ASSERT_GE(handle, 0);
    EXPECT_EQ(platform::watchStopRequests(), handle);
    auto loop = platform::makeSystemLoop();
    platform::StopRequest got = platform::kNoStopRequest;
    loop->watchInput(handle, [&] {
        got = platform::takeStopRequest();
        loop->quit();
    });
    raise(SIGTERM);
    raise(SIGINT);
    loop->run();
    // The first request counts; both were taken together.
    EXPECT_EQ(got, platform::kTerminateRequest);
    EXPECT_EQ(platform::takeStopRequest(), platform::kNoStopRequest);
    platform::restoreStopRequests();
}

}  // namespace
