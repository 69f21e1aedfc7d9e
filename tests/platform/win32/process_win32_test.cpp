// The Toolhelp listing names each process by its executable's file name.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/process.h"

namespace {

std::string ownExeName() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

TEST(ProcessWin32, FindsThisProcessUnderItsFileName) {
    std::string name = ownExeName();
    bool found = false;
    platform::walkProcesses([&](platform::ProcessId id, const char* exe) {
        if (id == GetCurrentProcessId()) found = name == exe;
        return !found;
    });
    EXPECT_TRUE(found) << name;
}

}  // namespace
