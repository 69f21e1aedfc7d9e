#pragma once
// Starting the downloaded setup program.

#include <string>

namespace platform {

// Results in ShellExecuteA's convention: above 32 the program was started.
constexpr int kShellFileNotFound = 2;
constexpr int kShellAccessDenied = 5;
constexpr int kShellBadFormat = 11;
constexpr int kShellNoAssociation = 31;
constexpr int kShellStarted = 33;

// Windows: ShellExecuteA(no window, "open", path, no parameters, no directory, SW_HIDE).
// POSIX: the file is made executable for the user and started with posix_spawn; errors map
// to the codes above (missing file 2, refused 5, not a program 11, anything else 31).
// Both refuse (5) a path that is a link or another reparse point rather than the file itself.
int shellOpen(const std::string& path);

}  // namespace platform
