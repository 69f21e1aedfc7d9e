#pragma once
// The messenger must not run while its setup program replaces its files: the installer window
// terminates a running copy at start and asks the user only when that fails.

#include <cstdint>
#include <functional>

namespace app {

inline constexpr const char* kMessengerExe = "zenk.exe";
inline constexpr const char* kCloseMessengerText = "Close Zenk";
inline constexpr const char* kCloseMessengerCaption = "Attention";

// True when a process with exactly this executable file name exists (byte for byte, letter
// case included).
bool isProcessRunning(const char* exeName);

// Terminates the first process found with exactly this executable file name; false when there
// is none or it could not be terminated.
bool killProcessByName(const char* exeName);

// Terminates the process with exit code 0xFFFFFFFF; false when it could not be done. Either
// way the thread's last error holds the termination's error code (0 on success).
bool terminateProcessById(std::uint32_t id);

// The window's start-up check: a running messenger is terminated without asking; when it
// cannot be, showMessage(text, caption) asks the user to close it (an MB_OK box owned by
// the installer window). The installation goes on either way. exeName is for tests.
void closeRunningMessenger(
    const std::function<void(const char* text, const char* caption)>& showMessage,
    const char* exeName = kMessengerExe);

}  // namespace app
