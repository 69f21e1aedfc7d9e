#include <windows.h>
// windows.h first: the snapshot header relies on its types.
#include <tlhelp32.h>

#include "platform/process.h"

namespace platform {

bool walkProcesses(const std::function<bool(ProcessId, const char*)>& visit) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (!visit(entry.th32ProcessID, entry.szExeFile)) break;
    }
    CloseHandle(snapshot);
    return true;
}

std::uint32_t terminateProcess(ProcessId id, std::uint32_t exitCode) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
    if (!process) return GetLastError();
    DWORD error = TerminateProcess(process, exitCode) ? 0 : GetLastError();
    CloseHandle(process);
    return error;
}

std::uint32_t lastError() {
    return GetLastError();
}

void setLastError(std::uint32_t code) {
    SetLastError(code);
}

}  // namespace platform
