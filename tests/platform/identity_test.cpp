#include <gtest/gtest.h>

#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/identity.h"

namespace {

// Scripted token steps: which step fails, and what was called.
struct FakeSteps : platform::TokenUserSteps {
    int failAt = 0;  // 1 open, 2 size, 3 query, 4 valid, 5 convert; 0 none
    bool closed = false;
    unsigned long askedSize = 0;

    bool openToken() override { return failAt != 1; }
    unsigned long queryUserSize() override { return failAt == 2 ? 0 : 44; }
    bool queryUser(unsigned long size) override {
        askedSize = size;
        return failAt != 3;
    }
    bool userSidValid() override { return failAt != 4; }
    bool convertUserSid(std::string& text) override {
        if (failAt == 5) return false;
        text = "S-1-5-21-1-2-3-1001";
        return true;
    }
    void closeToken() override { closed = true; }
};

TEST(TokenUserText, EachFailingStepGivesItsNameAndClosesAnOpenToken) {
    struct Case {
        int failAt;
        const char* expected;
        bool closes;
    };
    const Case cases[] = {
        {0, "S-1-5-21-1-2-3-1001", true},
        {1, "OpenProcessToken_failed", false},
        {2, "GetTokenInformation_failed", true},
        {3, "GetTokenInformation_failed2", true},
        {4, "SID_invalid", true},
        {5, "error_convert_SID", true},
    };
    for (const Case& c : cases) {
        FakeSteps steps;
        steps.failAt = c.failAt;
        EXPECT_EQ(platform::tokenUserText(steps), c.expected) << "fail at " << c.failAt;
        EXPECT_EQ(steps.closed, c.closes) << "fail at " << c.failAt;
        if (c.failAt == 0 || c.failAt > 2) {
            EXPECT_EQ(steps.askedSize, 44u);
        }
    }
}

TEST(ProcessUserSid, IsASidTextOfThisSystem) {
    std::string sid = platform::processUserSid();
#ifdef _WIN32
    // Wine and Windows both give the account a SID of the NT authority.
    EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
#else
    EXPECT_EQ(sid, "S-1-22-1-" + std::to_string(getuid()));
#endif
    EXPECT_EQ(platform::processUserSid(), sid);
}

}  // namespace
