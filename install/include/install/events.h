#pragma once
// The vocabulary of the installer's statistics reports and the helpers that build the values.

#include <cstdint>
#include <string>

#include "download/download_services.h"
#include "install/stat_port.h"
#include "platform/md5.h"
#include "platform/sysinfo.h"

namespace install {

// Name of almost every installer record (the downloader's statistic); the value says what
// happened.
inline constexpr const char* kUserAction = download::kUserAction;
inline constexpr const char* kSessionInfo = "stat.session.info";

// The commands of the installation workflow (request 117, always with the word 0); the codes
// are what the server counts.
enum class Command : std::int32_t {
    Run = 0,                 // the server's first settings arrived
    DownloadOk = 1,          // the file was accepted, or could not be checked
    NoOutcome = 2,           // the window closed with neither success nor failure
    DownloadFailed = 3,      // the download failed or every try was rejected
    SetupStarted = 10,       // the setup program was started
    SetupNotStarted = 11,    // it was refused or could not be started
    ControllerStarted = 23,  // the download is about to begin
    NoSse2 = 130,            // the processor lacks SSE2
};

// Pushes the command with the word 0.
void pushCommand(RecordSink& sink, Command command);

// "install." followed by text.
std::string installPrefixed(const std::string& text);

// Formats format with n (and then t) into 259 characters at most, cut there, and pushes
// ("stat.user.action", the result).
void pushActionInt(RecordSink& sink, const char* format, std::int32_t n);
void pushActionIntText(RecordSink& sink, const char* format, std::int32_t n, const char* t);

// The Windows version name reported with failures (trailing blanks included).
std::string osVersionName();
std::string osVersionName(const platform::OsVersionFacts& facts);

// "AppData", "System32", "syswow64" or "Other", tested in that order on a lower-case copy.
const char* classifyPath(const std::string& path);

// 32 lower-case hex digits of the file's MD5; empty when the file cannot be read or hashed.
std::string md5File(const std::string& path);
std::string md5Hex(const platform::Md5Digest& digest);

}  // namespace install
