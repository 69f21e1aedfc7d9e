#include "app/running_app.h"

#include <cstring>

#include "platform/process.h"

namespace app {

namespace {

// The first process of the snapshot whose name equals exeName; the walk stops there.
bool findFirst(const char* exeName, platform::ProcessId& found) {
    // Wine lists processes that are still starting with an empty name; no name names nothing.
    if (!exeName || !*exeName) return false;
    bool hit = false;
    platform::walkProcesses([&](platform::ProcessId id, const char* name) {
        if (std::strcmp(name, exeName) != 0) return true;
        found = id;
        hit = true;
        return false;
    });
    return hit;
}

}  // namespace

bool isProcessRunning(const char* exeName) {
    platform::ProcessId id = 0;
    return findFirst(exeName, id);
}

bool killProcessByName(const char* exeName) {
    platform::ProcessId id = 0;
    if (!findFirst(exeName, id)) return false;
    return terminateProcessById(id);
}

bool terminateProcessById(std::uint32_t id) {
    std::uint32_t error = platform::terminateProcess(id, 0xFFFFFFFFu);
    platform::setLastError(error);
    return error == 0;
}

void closeRunningMessenger(
    const std::function<void(const char* text, const char* caption)>& showMessage,
    const char* exeName) {
    if (isProcessRunning(exeName) && !killProcessByName(exeName))
        showMessage(kCloseMessengerText, kCloseMessengerCaption);
}

}  // namespace app
