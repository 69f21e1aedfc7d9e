#pragma once
// Processes of the machine: a listing by executable file name and termination, shaped like a
// Toolhelp process snapshot and TerminateProcess.

#include <cstdint>
#include <functional>

namespace platform {

using ProcessId = std::uint32_t;

// Calls visit(id, exeName) for each process of a snapshot, in the system's listing order,
// until visit returns false. exeName is the executable's file name without folder (the Toolhelp
// szExeFile; on POSIX the name the program was started under, see the backend). Returns false
// when no snapshot could be taken (visit is then never called).
bool walkProcesses(const std::function<bool(ProcessId id, const char* exeName)>& visit);

// Ends the process at once with exitCode where the system lets the caller choose one (POSIX:
// SIGKILL, which has no exit code). Returns 0 on success, else a Windows error code
// (5 access denied, 87 no such process).
std::uint32_t terminateProcess(ProcessId id, std::uint32_t exitCode);

// The calling thread's last-error slot (GetLastError / SetLastError on Win32).
std::uint32_t lastError();
void setLastError(std::uint32_t code);

}  // namespace platform
