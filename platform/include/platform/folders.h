#pragma once
// The user's folders and unique temporary names, as 8-bit paths in the process's code page.

#include <string>

namespace platform {

// The separator of path components on this platform ('\' on Windows, '/' on POSIX).
char pathSeparator();

// The user's application-data folder without a trailing separator; empty when unknown.
// Windows: the CSIDL_APPDATA special folder. POSIX: $XDG_DATA_HOME, else $HOME/.local/share,
// made when missing.
std::string appDataFolder();

// The user's configuration folder without a trailing separator; empty when unknown.
// Windows: the application-data folder. POSIX: $XDG_CONFIG_HOME, else $HOME/.config.
std::string configFolder();

// The temporary folder, as the system gives it (GetTempPathA; POSIX: $TMPDIR, else /tmp,
// with a trailing separator). Empty when unknown.
std::string tempFolder();

// Like GetTempFileNameA(folder, prefix, 0): creates an empty file named after the first three
// characters of prefix and a new hexadecimal number, extension ".tmp", in folder (which ends
// in a separator or not) and returns its full path; empty when no file could be made.
std::string uniqueTempName(const std::string& folder, const char* prefix);

// Creates an empty file that must not exist yet (O_EXCL / CREATE_NEW). False when the name
// is taken or the file cannot be made.
bool createNewFile(const std::string& path);

// Whether path names a plain file itself: not a link or other reparse point, not a folder
// (POSIX: nor a file with a second, hard-linked name).
bool isPlainFile(const std::string& path);

// Creates the last level of path as a directory. True when it exists afterwards.
bool createDirectory(const std::string& path);

// Makes every missing level of path (tests and the file-backed registry).
bool createDirectories(const std::string& path);

}  // namespace platform
