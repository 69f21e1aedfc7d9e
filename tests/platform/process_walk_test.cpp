// The process listing on the target this binary was built for (natively and under Wine).
#include <gtest/gtest.h>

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

}  // namespace
