// Toolhelp listing and TerminateProcess as the installer uses them, on a suspended copy of
// this test program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "app/running_app.h"

namespace {

std::string ownExeName() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

// The listing itself is tested with the platform's cases; this is the installer's look-up on it.
TEST(ProcessWin32, FindsThisProcessUnderItsFileName) {
    std::string name = ownExeName();
    EXPECT_TRUE(app::isProcessRunning(name.c_str()));
}

TEST(ProcessWin32, TerminatesWithExitCodeAllOnes) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    char cmd[] = "child --gtest_list_tests";
    ASSERT_TRUE(CreateProcessA(path, cmd, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &si, &pi));
    EXPECT_TRUE(app::terminateProcessById(pi.dwProcessId));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(ProcessWin32, AnUnknownIdLeavesTheErrorInTheSlot) {
    SetLastError(0);
    EXPECT_FALSE(app::terminateProcessById(0xFFFFFFF0u));
    EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
