#pragma once
// What the downloader needs from the layers above it, as small interfaces that the installer
// implements: the retry limits of the installer settings and the reporting sink (the
// statistics client's queue and the installation event helpers).

#include <cstdint>
#include <functional>
#include <string>

namespace platform {
class LocalFileService;
namespace http {
class HttpService;
}
}  // namespace platform

namespace download {

// Current values of the server-steerable limits; each call reads the value in force now.
class DownloadSettings {
  public:
    virtual ~DownloadSettings() = default;
    virtual std::int32_t tryConnectCount() = 0;      // "installer.tryConnectCount", default 100
    virtual std::int32_t trySendRequestCount() = 0;  // "installer.trySendRequestCount", 500
    virtual std::int32_t tryReadCount() = 0;         // "install.tryReadCount", default 1000
    // "installer.maxFileSize": the largest file accepted, in bytes; 0 or less means
    // kDefaultMaxFileSize.
    virtual std::int32_t maxFileSize() = 0;
};

// 512 MiB: far above any setup program, far below what fills a disk unnoticed.
inline constexpr std::int32_t kDefaultMaxFileSize = 512 * 1024 * 1024;

// Bounds of one run that no server setting steers; tests shorten them.
struct DownloadBounds {
    // A body that brings fewer than slowFloorBytes within slowWindowMs is a failed read (the
    // next attempt resumes it); nothing at all for that long fails the read as timed out.
    std::uint32_t slowWindowMs = 60000;
    std::uint32_t slowFloorBytes = 60 * 1024;  // 1 KiB a second
    // The whole run, waits and retries included.
    std::uint32_t runLimitMs = 60 * 60 * 1000;
    // Body reads in a row that leave the file no longer than it already was in this run.
    std::int32_t stalledReads = 10;
};

// The statistic the downloader's records go to (the installer's records share it).
inline constexpr const char* kUserAction = "stat.user.action";

// The commands a download failure pushes (request 117, word 0); the codes reach the server.
enum class DownloadCommand : std::int32_t {
    ConnectGaveUp = 4,
    OpenFileFailed = 5,
    InternetOpenFailed = 6,
    SendRequestFailed = 7,
    ReadFailed = 8,
    WriteFailed = 9,
    OpenRequestFailed = 14,
    Unauthorized = 15,       // status 401
    Forbidden = 16,          // status 403
    NotFound = 17,           // status 404
    RequestRefused = 18,     // any other 4xx
    ServerError = 19,        // 5xx
    ProxyAuthRequired = 20,  // status 407
};

// Where the downloader's statistics records and commands go. Called on the download thread.
class DownloadReporter {
  public:
    virtual ~DownloadReporter() = default;
    virtual void pushRecord(const std::string& name, const std::string& value) = 0;
    virtual void pushCommand(std::int32_t code, std::int32_t word) = 0;
    // "install." followed by text.
    virtual std::string installPrefixed(const std::string& text) = 0;
    // format with n (260-character buffer), pushed as ("stat.user.action", result).
    virtual void pushActionInt(const char* format, std::int32_t n) = 0;
    // format with n and then t, pushed as ("stat.user.action", result).
    virtual void pushActionIntText(const char* format, std::int32_t n, const char* t) = 0;
    // "AppData", "System32", "syswow64" or "Other".
    virtual std::string classifyPath(const char* path) = 0;

    // Pushes the command with the word 0.
    void pushCommand(DownloadCommand command) {
        pushCommand(static_cast<std::int32_t>(command), 0);
    }
};

// Everything one download run uses besides its three texts. settings and reporter are
// required; a null http or files means the system's, an empty sleep means a real sleep, an
// empty clock the system's monotonic milliseconds.
struct DownloadServices {
    DownloadSettings* settings = nullptr;
    DownloadReporter* reporter = nullptr;
    platform::http::HttpService* http = nullptr;
    platform::LocalFileService* files = nullptr;
    std::function<void(std::uint32_t ms)> sleep;
    std::function<std::uint64_t()> clock;
    DownloadBounds bounds;
};

}  // namespace download
