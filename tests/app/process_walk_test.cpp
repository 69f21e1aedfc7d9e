// The process listing on the target this binary was built for (natively and under Wine).
#include <gtest/gtest.h>

#include <string>

#include "app/running_app.h"
#include "platform/process.h"

namespace {

TEST(ProcessWalk, ListsProcessesAndStopsWhenTold) {
    int seen = 0;
    ASSERT_TRUE(platform::walkProcesses([&](platform::ProcessId, const char* name) {
        EXPECT_NE(name, nullptr);
        return ++seen < 2;
    }));
    EXPECT_EQ(seen, 2);  // this test and at least one other process exist
}

TEST(ProcessWalk, AnEmptyOrUnknownNameIsNotRunning) {
    EXPECT_FALSE(app::isProcessRunning(""));
    EXPECT_FALSE(app::isProcessRunning("no-such-program-4f1c.exe"));
    EXPECT_FALSE(app::killProcessByName("no-such-program-4f1c.exe"));
}

TEST(ProcessWalk, NoBoxWhenNoMessengerRuns) {
    if (app::isProcessRunning(app::kMessengerExe)) GTEST_SKIP() << "a messenger runs here";
    int boxes = 0;
    app::closeRunningMessenger([&](const char*, const char*) { ++boxes; });
    EXPECT_EQ(boxes, 0);
}

}  // namespace
