#include "download/http_downloader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

namespace download {

namespace {

using platform::http::Handle;

constexpr const char* kAgent = "NSIS_InetLoad (Mozilla)";
constexpr const char* kActionName = "stat.user.action";
constexpr std::uint32_t kOpenWaitMs = 300;
constexpr int kOpenTries = 120;
constexpr std::uint32_t kRetryWaitMs = 1000;
constexpr std::uint32_t kConnectRetryWaitMs = 3000;
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;
// Bound for the retries that no server-tunable limit ends, when the connect limit is unset.
constexpr std::int32_t kDefaultAttemptBound = 100;

void copyText(char (&to)[260], const char* from) {
    std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// "host:port" -> host and port; anything else is a plain host name on port 80.
void splitHostPort(const char* text, char (&name)[260], std::uint16_t& port) {
    copyText(name, text);
    port = platform::http::kDefaultHttpPort;
    char* colon = std::strrchr(name, ':');
    if (!colon || std::strchr(name, ':') != colon) return;  // none, or an IPv6 literal
    const char* digits = colon + 1;
    std::size_t n = std::strlen(digits);
    if (n == 0 || n > 5 || std::strspn(digits, "0123456789") != n) return;
    unsigned long value = std::strtoul(digits, nullptr, 10);
    if (value == 0 || value > 65535) return;
    port = static_cast<std::uint16_t>(value);
    *colon = '\0';
}

std::uint32_t tickCount() {
    return static_cast<std::uint32_t>(platform::systemMonotonicMs());
}

// Total length from a Content-Range value such as "bytes */1234" or "bytes 0-9/1234".
bool contentRangeTotal(const char* text, std::uint32_t& total) {
    const char* slash = std::strrchr(text, '/');
    if (!slash || slash[1] < '0' || slash[1] > '9') return false;
    char* end = nullptr;
    unsigned long long value = std::strtoull(slash + 1, &end, 10);
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end != '\0' || value > 0xFFFFFFFFull) return false;
    total = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

HttpDownloader::HttpDownloader(const char* hostText, const char* urlPathText,
                               const char* localPathText, const DownloadServices& services)
    : settings_(*services.settings),
      reporter_(*services.reporter),
      http_(services.http ? *services.http : platform::http::systemHttp()),
      files_(services.files ? *services.files : platform::systemFiles()),
      sleep_(services.sleep) {
    copyText(host, hostText);
    copyText(urlPath, urlPathText);
    copyText(localPath, localPathText);
    splitHostPort(host, hostName_, port_);
}

HttpDownloader::~HttpDownloader() = default;

void HttpDownloader::sleep(std::uint32_t ms) {
    if (sleep_)
        sleep_(ms);
    else
        platform::sleepMs(ms);
}

void HttpDownloader::report(const char* eventText) {
    reporter_.pushRecord(kActionName, reporter_.installPrefixed(eventText));
}

std::int32_t HttpDownloader::run() {
    // Zero-filled, so a failed canonicalization leaves an empty text.
    std::vector<char> canonicalHost(bufferSize, '\0');
    std::vector<char> canonicalPath(bufferSize, '\0');

    Handle internet = http_.open(kAgent, accessType, proxyName, nullptr, 0);
    if (!internet) {
        reportInternetOpenFailed();
        return state;
    }
    applySessionOptions(internet);

    state = Starting;
    offset = 0;
    totalSize = 0;
    canonicalHost[0] = '\0';
    canonicalPath[0] = '\0';

    file_ = openLocalFile();
    if (!file_) {
        http_.closeHandle(internet);
        return state;
    }
    prepareResume(file_, canonicalHost.data(), canonicalPath.data());

    std::int32_t connectFailures = 0;
    for (;;) {
        state = Starting;
        Handle connection = http_.connect(internet, canonicalHost.data(), port_, nullptr, nullptr,
                                          platform::http::kServiceHttp, 0, 0);
        if (connection) {
            Handle request = requestFile(connection, canonicalPath.data());
            if (request) {
                readBody(file_, request);
                http_.closeHandle(request);
            }
            http_.closeHandle(connection);
        } else {
            reportConnectFailed(connectFailures);
        }
        if (state != Retry) break;
        sleep(kRetryWaitMs);
    }

    files_.close(file_);
    file_ = nullptr;
    if (state != Ok) files_.remove(localPath);
    http_.closeHandle(internet);
    return state;
}

void HttpDownloader::applySessionOptions(Handle internet) {
    std::uint32_t connected = 0;
    std::uint32_t length = sizeof connected;
    if (http_.queryOption(internet, platform::http::kOptionConnectedState, &connected, &length) &&
        (connected & platform::http::kStateDisconnectedByUser)) {
        // Leave the user's offline mode: {state, flags}.
        std::uint32_t info[2] = {platform::http::kStateConnected, 0};
        http_.setOption(internet, platform::http::kOptionConnectedState, info, sizeof info);
    }
    if (connectTimeoutMs != 0)
        http_.setOption(internet, platform::http::kOptionConnectTimeout, &connectTimeoutMs,
                        sizeof connectTimeoutMs);
}

platform::LocalFileHandle HttpDownloader::openLocalFile() {
    std::uint32_t code = 0;
    for (int tryNumber = 1; tryNumber <= kOpenTries; ++tryNumber) {
        sleep(kOpenWaitMs);
        platform::LocalFileHandle file = files_.openExistingForWrite(localPath);
        // Taken at once: the record below must not change the code that is reported.
        if (!file) code = files_.lastError();
        if (tryNumber % 10 == 0)
            reporter_.pushActionInt(reporter_.installPrefixed("tryOpenFile.%d").c_str(), tryNumber);
        if (file) return file;
    }
    reportOpenFileFailed(code);
    return nullptr;
}

void HttpDownloader::prepareResume(platform::LocalFileHandle file, char* canonicalHost,
                                   char* canonicalPath) {
    std::uint32_t size = files_.size(file);
    files_.seek(file, size);
    offset = size;
    std::uint32_t length = bufferSize;
    if (!http_.canonicalizeUrl(hostName_, canonicalHost, &length,
                               platform::http::kCanonicalizeBrowserMode))
        canonicalHost[0] = '\0';
    length = bufferSize;
    if (!http_.canonicalizeUrl(urlPath, canonicalPath, &length,
                               platform::http::kCanonicalizeBrowserMode))
        canonicalPath[0] = '\0';
}

std::int32_t HttpDownloader::attemptBound() {
    std::int32_t limit = settings_.tryConnectCount();
    return limit > 0 ? limit : kDefaultAttemptBound;
}

void HttpDownloader::reportConnectFailed(std::int32_t& connectFailures) {
    if (connectFailures != 0) sleep(kConnectRetryWaitMs);
    ++connectFailures;
    state = Retry;
    // Equal to the limit in the normal course; "at least" also ends a run whose limit was
    // lowered below the count, or is 0 or less, instead of retrying for ever.
    if (connectFailures >= attemptBound()) {
        state = GaveUp;
        report("error.connect");
        reporter_.pushCommand(4, 0);
    }
}

bool HttpDownloader::unansweredAttempt() {
    ++unansweredCount_;
    if (unansweredCount_ < attemptBound()) return false;
    state = GaveUp;
    report("error.connect");
    reporter_.pushCommand(4, 0);
    return true;
}

Handle HttpDownloader::requestFile(Handle connection, const char* canonicalPath) {
    if (refusalCount > settings_.trySendRequestCount()) {
        state = GaveUp;
        report("error.HttpQueryInfo.500");
        return nullptr;
    }
    state = Requesting;
    Handle request =
        http_.openRequest(connection, nullptr, canonicalPath, nullptr, nullptr, nullptr,
                          platform::http::kFlagReload | platform::http::kFlagKeepConnection, 0);
    if (!request) {
        state = Retry;
        if (!openRequestReported) {
            openRequestReported = true;
            report("error.openrequest");
            reporter_.pushCommand(14, 0);
        }
        unansweredAttempt();
        return nullptr;
    }
    addRangeHeader(request);
    if (!http_.sendRequest(request, nullptr, 0, nullptr, 0)) {
        reportSendFailed(http_.lastError());
        http_.closeHandle(request);
        return nullptr;
    }
    checkStatus(request);
    if (state == Requesting) return request;
    http_.closeHandle(request);
    return nullptr;
}

void HttpDownloader::addRangeHeader(Handle request) {
    if (offset == 0) return;
    char header[256];
    int length = std::snprintf(header, sizeof header, "Range: bytes=%d-", static_cast<int>(offset));
    http_.addRequestHeaders(request, header, static_cast<std::uint32_t>(length),
                            platform::http::kAddHeaderIfNew);
}

void HttpDownloader::reportSendFailed(std::uint32_t code) {
    state = Retry;
    if (!sendErrorReported) {
        sendErrorReported = true;
        reporter_.pushActionInt(reporter_.installPrefixed("error.sendrequest%d").c_str(),
                                static_cast<std::int32_t>(code));
        reporter_.pushCommand(7, 0);
    }
    unansweredAttempt();
}

void HttpDownloader::checkStatus(Handle request) {
    char status[256] = {};
    std::uint32_t length = sizeof status;
    if (!http_.queryInfo(request, platform::http::kQueryStatusCode, status, &length, nullptr))
        return;
    status[sizeof status - 1] = '\0';
    if (classifyStatus(request, status)) return;

    // A success other than 206 to a ranged request carries the whole file: start the local
    // file over instead of appending the file after the bytes already held.
    if (offset != 0 && state == Requesting && status[0] == '2' &&
        std::strncmp(status, "206", 3) != 0) {
        if (files_.truncate(file_)) {
            offset = 0;
        } else {
            state = Retry;
            unansweredAttempt();
        }
    }
    readExpectedSize(request);
}

// Sets the state of the failing statuses and reports them. True when the answer showed the
// file to be complete already (nothing else is to be read from it).
bool HttpDownloader::classifyStatus(Handle request, const char* status) {
    auto is = [status](const char* code) { return std::strncmp(status, code, 3) == 0; };
    if (is("401")) {
        state = Unauthorized;
        report("error.auth");
        reporter_.pushCommand(15, 0);
    } else if (is("403")) {
        state = Retry;
        report("error.forbidden");
        reporter_.pushCommand(16, 0);
        ++refusalCount;
    } else if (is("404")) {
        state = NotFound;
        report("error.notfound");
        reporter_.pushCommand(17, 0);
    } else if (is("407")) {
        state = ProxyAuthRequired;
        report("error.proxy");
        reporter_.pushCommand(20, 0);
    } else if (is("416")) {
        // The range starts at the end of the file: when the server's total is what we
        // hold, the file is complete and stays.
        if (offset != 0 && heldIsComplete(request)) {
            state = Ok;
            totalSize = offset;
            onProgress(0);
            return true;
        }
        state = Retry;
        report("error.range416");
        unansweredAttempt();
    } else if (status[0] == '4') {
        state = Retry;
        report("error.request");
        reporter_.pushCommand(18, 0);
        ++refusalCount;
    } else if (status[0] == '5') {
        state = GaveUp;
        report("error.server");
        reporter_.pushCommand(19, 0);
    }
    return false;
}

bool HttpDownloader::heldIsComplete(Handle request) {
    char range[256] = {};
    std::uint32_t length = sizeof range;
    if (!http_.queryInfo(request, platform::http::kQueryContentRange, range, &length, nullptr))
        return false;
    range[sizeof range - 1] = '\0';
    std::uint32_t total = 0;
    return contentRangeTotal(range, total) && total == offset;
}

void HttpDownloader::readExpectedSize(Handle request) {
    char text[256] = {};
    std::uint32_t length = sizeof text;
    if (http_.queryInfo(request, platform::http::kQueryContentLength, text, &length, nullptr)) {
        text[sizeof text - 1] = '\0';
        totalSize = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0)) + offset;
    } else {
        totalSize = kUnknownSize;
    }
}

void HttpDownloader::readBody(platform::LocalFileHandle file, Handle request) {
    ++readAttempts;
    if (readAttempts > settings_.tryReadCount()) {
        state = GaveUp;
        report("error.ReadFile.1000");
        return;
    }
    state = Reading;
    const std::uint32_t start = tickCount();
    std::uint8_t block[platform::http::kReadBlock];
    for (;;) {
        std::uint32_t got = 0;
        bool ok = http_.readFile(request, block, sizeof block, &got);
        std::uint32_t code = ok ? 0 : http_.lastError();
        std::uint32_t elapsed = tickCount() - start;
        if (!ok) {
            reportReadFailed(code);
            break;
        }
        if (got == 0) {
            // A body that ends before its announced length was cut off: the file is not
            // complete, so this is a failed read, not the end of the download.
            if (totalSize != kUnknownSize && offset < totalSize) {
                reportReadFailed(platform::http::kErrorConnectionAborted);
                break;
            }
            state = Ok;
            break;
        }
        if (!writeBlock(file, block, got)) return;
        if (state == WriteFailed) {
            // Part of the block may be on disk: resume from what the file really holds.
            std::uint32_t size = files_.size(file);
            files_.seek(file, size);
            offset = size;
            break;
        }
        offset += got;
        onProgress(elapsed);
    }
    if (state != Ok) state = Retry;
}

bool HttpDownloader::writeBlock(platform::LocalFileHandle file, const std::uint8_t* data,
                                std::uint32_t n) {
    std::uint32_t done = 0;
    while (done < n) {
        std::uint32_t written = 0;
        if (!files_.write(file, data + done, n - done, &written)) {
            std::uint32_t code = files_.lastError();
            state = WriteFailed;
            if (writeErrorReported) return true;
            reporter_.pushActionInt(reporter_.installPrefixed("error.writefile%d").c_str(),
                                    static_cast<std::int32_t>(code));
            reporter_.pushCommand(9, 0);
            writeErrorReported = true;
            if (code == platform::kErrorDiskFull) {
                state = DiskFull;
                return false;
            }
            return true;
        }
        done += written;
    }
    return true;
}

void HttpDownloader::reportReadFailed(std::uint32_t code) {
    if (readErrorReported) return;
    readErrorReported = true;
    reporter_.pushActionInt(reporter_.installPrefixed("error.readfile%d").c_str(),
                            static_cast<std::int32_t>(code));
    reporter_.pushCommand(8, 0);
}

void HttpDownloader::reportInternetOpenFailed() {
    state = InternetOpenFailed;
    report("error.inetopen");
    reporter_.pushCommand(6, 0);
    onInternetOpenFailed();
}

void HttpDownloader::reportOpenFileFailed(std::uint32_t code) {
    state = OpenFileFailed;
    reporter_.pushActionInt(reporter_.installPrefixed("error.openfile%d").c_str(),
                            static_cast<std::int32_t>(code));
    reporter_.pushActionIntText("errInst.%d.%s", static_cast<std::int32_t>(code),
                                reporter_.classifyPath(localPath).c_str());
    reporter_.pushCommand(5, 0);
}

}  // namespace download
