// Finding and ending the installer's peers by name on the target this binary was built for
// (natively and under Wine).
#include <gtest/gtest.h>

#include "app/running_app.h"

namespace {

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
