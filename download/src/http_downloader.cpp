#include "download/http_downloader.h"

#include <algorithm>
#include <cinttypes>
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

// First byte of a Content-Range value such as "bytes 100-199/1000".
bool contentRangeStart(const char* text, std::uint64_t& first) {
    if (std::strncmp(text, "bytes", 5) != 0) return false;
    const char* p = text + 5;
    while (*p == ' ' || *p == '=') ++p;
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    first = std::strtoull(p, &end, 10);
    return *end == '-';
}

// A decimal length that fits in 64 bits, nothing else around it but blanks.
bool decimalLength(const char* text, std::uint64_t& value) {
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return false;
    value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value > (~std::uint64_t{0} - 9) / 10) return false;
        value = value * 10 + static_cast<std::uint64_t>(*text - '0');
    }
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    return *text == '\0';
}

}  // namespace

HttpDownloader::HttpDownloader(const char* hostText, const char* urlPathText,
                               const char* localPathText, const DownloadServices& services)
    : settings_(*services.settings),
      reporter_(*services.reporter),
      http_(services.http ? *services.http : platform::http::systemHttp()),
      files_(services.files ? *services.files : platform::systemFiles()),
      sleep_(services.sleep),
      clock_(services.clock),
      bounds_(services.bounds) {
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

std::uint64_t HttpDownloader::now() {
    return clock_ ? clock_() : platform::systemMonotonicMs();
}

std::uint64_t HttpDownloader::maxSize() {
    std::int32_t limit = settings_.maxFileSize();
    return static_cast<std::uint64_t>(limit > 0 ? limit : kDefaultMaxFileSize);
}

bool HttpDownloader::pastDeadline() {
    if (now() < deadline_) return false;
    state = GaveUp;
    report("error.timelimit");
    return true;
}

void HttpDownloader::reportTooLarge() {
    state = GaveUp;
    report("error.toolarge");
}

void HttpDownloader::report(const char* eventText) {
    reporter_.pushRecord(kUserAction, reporter_.installPrefixed(eventText));
}

DownloadState HttpDownloader::run() {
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
    deadline_ = now() + bounds_.runLimitMs;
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
        if (pastDeadline()) break;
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
    std::uint64_t size = files_.size(file);
    if (size > maxSize()) {
        // More than any file this run accepts (and maybe more than 32 bits hold): it cannot be
        // the start of the file on the server, so the download starts over.
        files_.truncate(file);
        size = 0;
    }
    files_.seek(file, static_cast<std::uint32_t>(size));
    offset = static_cast<std::uint32_t>(size);
    longestHeld_ = offset;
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
        reporter_.pushCommand(DownloadCommand::ConnectGaveUp);
    }
}

bool HttpDownloader::unansweredAttempt() {
    ++unansweredCount_;
    if (unansweredCount_ < attemptBound()) return false;
    state = GaveUp;
    report("error.connect");
    reporter_.pushCommand(DownloadCommand::ConnectGaveUp);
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
            reporter_.pushCommand(DownloadCommand::OpenRequestFailed);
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
    int length = std::snprintf(header, sizeof header, "Range: bytes=%" PRIu32 "-", offset);
    http_.addRequestHeaders(request, header, static_cast<std::uint32_t>(length),
                            platform::http::kAddHeaderIfNew);
}

void HttpDownloader::reportSendFailed(std::uint32_t code) {
    state = Retry;
    if (!sendErrorReported) {
        sendErrorReported = true;
        reporter_.pushActionInt(reporter_.installPrefixed("error.sendrequest%d").c_str(),
                                static_cast<std::int32_t>(code));
        reporter_.pushCommand(DownloadCommand::SendRequestFailed);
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
    const bool partial = std::strncmp(status, "206", 3) == 0;
    if (offset != 0 && state == Requesting && status[0] == '2' && !partial) {
        if (files_.truncate(file_)) {
            offset = 0;
        } else {
            state = Retry;
            unansweredAttempt();
        }
    }
    // A part that starts elsewhere than the local file's end would be appended in the wrong
    // place: the file starts over. A part from byte 0 is the file's start and is read as such;
    // any other asks again, now without a range.
    if (state == Requesting && partial && !partStartsAtOffset(request)) {
        std::uint64_t first = 1;
        char range[256] = {};
        std::uint32_t length = sizeof range;
        if (http_.queryInfo(request, platform::http::kQueryContentRange, range, &length, nullptr))
            contentRangeStart(range, first);
        if (files_.truncate(file_)) {
            offset = 0;
        } else {
            first = 1;  // the held bytes stay, and so does the place the next part goes
        }
        if (first != 0) {
            state = Retry;
            unansweredAttempt();
        }
    }
    if (state == Requesting) readExpectedSize(request);
}

bool HttpDownloader::partStartsAtOffset(Handle request) {
    char range[256] = {};
    std::uint32_t length = sizeof range;
    if (!http_.queryInfo(request, platform::http::kQueryContentRange, range, &length, nullptr))
        return false;
    range[sizeof range - 1] = '\0';
    std::uint64_t first = 0;
    return contentRangeStart(range, first) && first == offset;
}

// Sets the state of the failing statuses and reports them. True when the answer showed the
// file to be complete already (nothing else is to be read from it).
bool HttpDownloader::classifyStatus(Handle request, const char* status) {
    auto is = [status](const char* code) { return std::strncmp(status, code, 3) == 0; };
    if (is("401")) {
        state = Unauthorized;
        report("error.auth");
        reporter_.pushCommand(DownloadCommand::Unauthorized);
    } else if (is("403")) {
        state = Retry;
        report("error.forbidden");
        reporter_.pushCommand(DownloadCommand::Forbidden);
        ++refusalCount;
    } else if (is("404")) {
        state = NotFound;
        report("error.notfound");
        reporter_.pushCommand(DownloadCommand::NotFound);
    } else if (is("407")) {
        state = ProxyAuthRequired;
        report("error.proxy");
        reporter_.pushCommand(DownloadCommand::ProxyAuthRequired);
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
        reporter_.pushCommand(DownloadCommand::RequestRefused);
        ++refusalCount;
    } else if (status[0] == '5') {
        state = GaveUp;
        report("error.server");
        reporter_.pushCommand(DownloadCommand::ServerError);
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
        std::uint64_t announced = 0;
        // A length that does not parse or does not fit is refused, never wrapped: the file
        // would be taken as complete (or as 200000 % done) at the wrong byte.
        if (!decimalLength(text, announced)) {
            totalSize = kUnknownSize;
        } else if (announced > maxSize() || announced + offset > maxSize()) {
            reportTooLarge();
        } else {
            totalSize = static_cast<std::uint32_t>(announced + offset);
        }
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
    // Nothing at all for a whole window is a failed read as well.
    http_.setOption(request, platform::http::kOptionReceiveTimeout, &bounds_.slowWindowMs,
                    sizeof bounds_.slowWindowMs);
    const std::uint64_t start = now();
    std::uint64_t windowStart = start;
    std::uint64_t windowBytes = 0;
    const std::uint64_t limit = maxSize();
    std::uint8_t block[platform::http::kReadBlock];
    for (;;) {
        // Never past the announced length, whatever else the connection brings.
        std::uint32_t want = sizeof block;
        if (totalSize != kUnknownSize) {
            if (offset >= totalSize) {
                state = Ok;
                break;
            }
            want = std::min(want, totalSize - offset);
        }
        // The block is filled a piece at a time, so a trickling body is seen as such.
        std::uint32_t got = 0;
        std::uint32_t failure = 0;
        bool ended = false;
        bool late = false;
        while (got < want) {
            if (now() >= deadline_) {
                late = true;
                break;
            }
            std::uint32_t ready = 0;
            if (!http_.queryDataAvailable(request, &ready)) {
                failure = http_.lastError();
                break;
            }
            std::uint32_t n = 0;
            // Nothing ready is the end; the read confirms it.
            std::uint32_t ask = ready == 0 ? want - got : std::min(ready, want - got);
            if (!http_.readFile(request, block + got, ask, &n)) {
                failure = http_.lastError();
                break;
            }
            if (n == 0) {
                ended = true;
                break;
            }
            got += n;
            windowBytes += n;
            std::uint64_t t = now();
            if (t - windowStart >= bounds_.slowWindowMs) {
                if (windowBytes < bounds_.slowFloorBytes) {
                    failure = platform::http::kErrorTimeout;
                    break;
                }
                windowStart = t;
                windowBytes = 0;
            }
        }
        std::uint32_t elapsed = static_cast<std::uint32_t>(now() - start);
        if (got > 0) {
            // A body without a length still ends at the size limit: it is refused there.
            if (offset + static_cast<std::uint64_t>(got) > limit) {
                reportTooLarge();
                return;
            }
            if (!writeBlock(file, block, got)) return;
            if (state == WriteFailed) {
                // Part of the block may be on disk: resume from what the file really holds.
                std::uint64_t size = files_.size(file);
                offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, limit));
                files_.seek(file, offset);
                break;
            }
            offset += got;
            onProgress(elapsed);
        }
        if (late) {
            pastDeadline();
            return;
        }
        if (failure != 0) {
            reportReadFailed(failure);
            break;
        }
        if (ended) {
            // A body that ends before its announced length was cut off: the file is not
            // complete, so this is a failed read, not the end of the download.
            if (totalSize != kUnknownSize && offset < totalSize) {
                reportReadFailed(platform::http::kErrorConnectionAborted);
                break;
            }
            state = Ok;
            break;
        }
    }
    if (state != Ok) {
        state = Retry;
        countStalledRead();
    }
}

void HttpDownloader::countStalledRead() {
    // A host that cuts every answer at the same byte (or sends the file again from its start)
    // would keep the run busy until the read limit: attempts that bring nothing new end it.
    if (offset > longestHeld_) {
        longestHeld_ = offset;
        stalledReads_ = 0;
        return;
    }
    if (++stalledReads_ < bounds_.stalledReads) return;
    state = GaveUp;
    report("error.ReadFile.1000");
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
            reporter_.pushCommand(DownloadCommand::WriteFailed);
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
    reporter_.pushCommand(DownloadCommand::ReadFailed);
}

void HttpDownloader::reportInternetOpenFailed() {
    state = InternetOpenFailed;
    report("error.inetopen");
    reporter_.pushCommand(DownloadCommand::InternetOpenFailed);
    onInternetOpenFailed();
}

void HttpDownloader::reportOpenFileFailed(std::uint32_t code) {
    state = OpenFileFailed;
    reporter_.pushActionInt(reporter_.installPrefixed("error.openfile%d").c_str(),
                            static_cast<std::int32_t>(code));
    reporter_.pushActionIntText("errInst.%d.%s", static_cast<std::int32_t>(code),
                                reporter_.classifyPath(localPath).c_str());
    reporter_.pushCommand(DownloadCommand::OpenFileFailed);
}

}  // namespace download
